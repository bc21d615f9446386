// The bodies of the draft commands.
#include "commands/recording/drafts.hpp"

namespace mk::commands::recording {

nlohmann::ordered_json drafts_list(const Env&) { return nlohmann::ordered_json::array(); }
Status drafts_submit(const Env&, const std::string&, const audio::SaveOptions&) {
  return AppError::internal("not built yet");
}
Status drafts_delete(const Env&, const std::string&) { return AppError::internal("not built yet"); }
Status drafts_force_delete(const Env&, const std::string&) {
  return AppError::internal("not built yet");
}
Status drafts_set_topic_for_conference(const Env&, const std::string&, const std::string&) {
  return AppError::internal("not built yet");
}
Status drafts_link_conference(const Env&, const std::string&, const std::string&, std::int32_t,
                              const std::optional<std::string>&,
                              const std::optional<std::string>&) {
  return AppError::internal("not built yet");
}
Status drafts_export_copy(const Env&, const std::string&, const std::string&) {
  return AppError::internal("not built yet");
}
nlohmann::ordered_json conference_local_recording(const Env&, const std::string&) {
  return nullptr;
}
std::string recording_get_user_path(const Env&) { return {}; }
Status drafts_retry_upload(const Env&, const std::string&, const std::optional<std::string>&,
                           const std::optional<std::string>&) {
  return AppError::internal("not built yet");
}
void drafts_fail_stalled_upload(const Env&, const std::string&) {}

}  // namespace mk::commands::recording

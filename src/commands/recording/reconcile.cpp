// The reconciliation of pending drafts and the look-up of a draft's recording on the service.
#include "commands/recording/reconcile.hpp"

namespace mk::commands::recording {

std::uint32_t resolve_pending_drafts(const Env&) { return 0; }
bool apply_stuck_verdict(const Env&, const std::string&, const std::string&,
                         const upload::StuckVerdict&) {
  return false;
}
Result<std::string> org_guid_for_draft(const Env&, const storage::drafts::Draft&) {
  return AppError::api(ApiErrorCode("no_own_workspace"));
}
std::optional<api::models::ConferenceListItem> find_conference_for_stuck_draft(
    const Env&, const storage::drafts::Draft&) {
  return std::nullopt;
}
Status update_draft_from_conference(const Env&, const std::string&,
                                    const api::models::ConferenceListItem&) {
  return AppError::internal("not built yet");
}
void apply_server_name(const Env&, const std::string&, const std::optional<std::string>&) {}
Result<nlohmann::ordered_json> drafts_check_stale(const Env&) {
  return nlohmann::ordered_json::array();
}
Status resolve_processing_draft(const Env&, const storage::drafts::Draft&) {
  return AppError::internal("not built yet");
}

}  // namespace mk::commands::recording

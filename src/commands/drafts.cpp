// The page's commands over the local drafts: each decodes its arguments and calls the body in
// commands/recording/drafts.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "audio/options.hpp"
#include "commands/recording/drafts.hpp"
#include "commands/recording/env.hpp"
#include "commands/table.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

namespace rec = recording;

rec::Env env_of(Call& call) { return rec::env_for(call.app(), call.executor()); }

Answer null_answer(Status status) {
  if (!status.ok()) return std::move(status).error();
  return nullptr;
}

Answer drafts_list(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return rec::drafts_list(env_of(call));
}

Answer drafts_submit(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto save, call.arg<audio::SaveOptions>("saveOpts"));
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_submit(env_of(call), id, save));
}

Answer drafts_delete(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_delete(env_of(call), id));
}

Answer drafts_force_delete(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_force_delete(env_of(call), id));
}

Answer drafts_set_topic_for_conference(Call& call) {
  MK_TRY(auto conference_id, call.arg<std::string>("conferenceId"));
  MK_TRY(auto topic, call.arg<std::string>("topic"));
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_set_topic_for_conference(env_of(call), conference_id, topic));
}

Answer drafts_link_conference(Call& call) {
  MK_TRY(auto draft_id, call.arg<std::string>("draftId"));
  MK_TRY(auto conference_guid, call.arg<std::string>("conferenceGuid"));
  MK_TRY(auto conference_status, call.arg<std::int32_t>("conferenceStatus"));
  MK_TRY(auto declining_reason_code, call.arg<std::optional<std::string>>("decliningReasonCode"));
  MK_TRY(auto topic, call.arg<std::optional<std::string>>("topic"));
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_link_conference(env_of(call), draft_id, conference_guid,
                                                 conference_status, declining_reason_code, topic));
}

Answer drafts_export_copy(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto dest_path, call.arg<std::string>("destPath"));
  MK_TRY(auto state, call.state());
  return null_answer(rec::drafts_export_copy(rec::Env{.state = state}, id, dest_path));
}

Answer conference_local_recording(Call& call) {
  MK_TRY(auto conference_id, call.arg<std::string>("conferenceId"));
  MK_TRY(auto state, call.state());
  (void)state;
  return rec::conference_local_recording(env_of(call), conference_id);
}

Answer recording_get_user_path(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return nlohmann::ordered_json(rec::recording_get_user_path(env_of(call)));
}

Answer drafts_retry_upload(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto target_org_guid, call.arg<std::optional<std::string>>("targetOrgGuid"));
  MK_TRY(auto target_folder_guid, call.arg<std::optional<std::string>>("targetFolderGuid"));
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(
      rec::drafts_retry_upload(env_of(call), id, target_org_guid, target_folder_guid));
}

Answer drafts_fail_stalled_upload(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  (void)state;
  rec::drafts_fail_stalled_upload(env_of(call), id);
  return nullptr;
}

const CommandRow kDraftRows[] = {
    {.name = "drafts_list", .mode = Mode::Task, .handler = drafts_list},
    {.name = "drafts_submit", .mode = Mode::Task, .handler = drafts_submit},
    {.name = "drafts_delete", .mode = Mode::Task, .handler = drafts_delete},
    {.name = "drafts_force_delete", .mode = Mode::Task, .handler = drafts_force_delete},
    {.name = "drafts_set_topic_for_conference",
     .mode = Mode::Task,
     .handler = drafts_set_topic_for_conference},
    {.name = "drafts_link_conference", .mode = Mode::Task, .handler = drafts_link_conference},
    {.name = "drafts_export_copy", .mode = Mode::Task, .handler = drafts_export_copy},
    {.name = "conference_local_recording",
     .mode = Mode::Task,
     .handler = conference_local_recording},
    {.name = "recording_get_user_path", .mode = Mode::Task, .handler = recording_get_user_path},
    {.name = "drafts_retry_upload", .mode = Mode::Task, .handler = drafts_retry_upload},
    {.name = "drafts_fail_stalled_upload",
     .mode = Mode::Task,
     .handler = drafts_fail_stalled_upload},
};

}  // namespace

std::span<const CommandRow> draft_rows() { return kDraftRows; }

}  // namespace mk::commands

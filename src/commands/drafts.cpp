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

// Builds the Env from the call's application and executor; every handler here except
// drafts_export_copy uses it.
rec::Env env_of(Call& call) { return rec::env_for(call.app(), call.executor()); }

// Turns a Status into an answer: a failure passes its error to the page, and success answers null.
Answer null_answer(Status status) {
  if (!status.ok()) return std::move(status).error();
  return nullptr;
}

// Each handler here asks for the state first and then discards it, so a call whose state cannot be
// had is refused before any draft body runs.
Answer drafts_list(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return rec::drafts_list(env_of(call));
}

// The save options come from the page key "saveOpts" and go to the body as decoded.
Answer drafts_submit(Call& call, std::string id, audio::SaveOptions save) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_submit(env_of(call), id, save));
}

Answer drafts_delete(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_delete(env_of(call), id));
}

Answer drafts_force_delete(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_force_delete(env_of(call), id));
}

Answer drafts_set_topic_for_conference(Call& call, std::string conference_id, std::string topic) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_set_topic_for_conference(env_of(call), conference_id, topic));
}

// conferenceStatus and the two optional strings go to the body unchanged; the table binds them in
// this order from the page's keys.
Answer drafts_link_conference(Call& call, std::string draft_id, std::string conference_guid,
                              std::int32_t conference_status,
                              std::optional<std::string> declining_reason_code,
                              std::optional<std::string> topic) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::drafts_link_conference(env_of(call), draft_id, conference_guid,
                                                 conference_status, declining_reason_code, topic));
}

// Unlike the others, builds its Env with only the state given, not the application or the
// executor.
Answer drafts_export_copy(Call& call, std::string id, std::string dest_path) {
  MK_TRY(auto state, call.state());
  return null_answer(rec::drafts_export_copy(rec::Env{.state = state}, id, dest_path));
}

// The body already gives an Answer, so it is returned as is.
Answer conference_local_recording(Call& call, std::string conference_id) {
  MK_TRY(auto state, call.state());
  (void)state;
  return rec::conference_local_recording(env_of(call), conference_id);
}

// The path is answered as a plain JSON string.
Answer recording_get_user_path(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return nlohmann::ordered_json(rec::recording_get_user_path(env_of(call)));
}

// The target workspace and folder are both optional and are passed through as given.
Answer drafts_retry_upload(Call& call, std::string id, std::optional<std::string> target_org_guid,
                           std::optional<std::string> target_folder_guid) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(
      rec::drafts_retry_upload(env_of(call), id, target_org_guid, target_folder_guid));
}

// Whatever the body does, the page gets null once the state is had.
Answer drafts_fail_stalled_upload(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  (void)state;
  rec::drafts_fail_stalled_upload(env_of(call), id);
  return nullptr;
}

// All rows are Task, so the draft bodies run on the blocking pool and not on the main thread.
const CommandRow kDraftRows[] = {
    {.name = "drafts_list", .mode = Mode::Task, .handler = bind<drafts_list>},
    {.name = "drafts_submit", .mode = Mode::Task, .handler = bind<drafts_submit, "id", "saveOpts">},
    {.name = "drafts_delete", .mode = Mode::Task, .handler = bind<drafts_delete, "id">},
    {.name = "drafts_force_delete", .mode = Mode::Task, .handler = bind<drafts_force_delete, "id">},
    {.name = "drafts_set_topic_for_conference",
     .mode = Mode::Task,
     .handler = bind<drafts_set_topic_for_conference, "conferenceId", "topic">},
    {.name = "drafts_link_conference",
     .mode = Mode::Task,
     .handler = bind<drafts_link_conference, "draftId", "conferenceGuid", "conferenceStatus",
                     "decliningReasonCode", "topic">},
    {.name = "drafts_export_copy",
     .mode = Mode::Task,
     .handler = bind<drafts_export_copy, "id", "destPath">},
    {.name = "conference_local_recording",
     .mode = Mode::Task,
     .handler = bind<conference_local_recording, "conferenceId">},
    {.name = "recording_get_user_path",
     .mode = Mode::Task,
     .handler = bind<recording_get_user_path>},
    {.name = "drafts_retry_upload",
     .mode = Mode::Task,
     .handler = bind<drafts_retry_upload, "id", "targetOrgGuid", "targetFolderGuid">},
    {.name = "drafts_fail_stalled_upload",
     .mode = Mode::Task,
     .handler = bind<drafts_fail_stalled_upload, "id">},
};

}  // namespace

// A view over the static table, alive for the program's whole run.
std::span<const CommandRow> draft_rows() { return kDraftRows; }

}  // namespace mk::commands

// The bodies of the draft commands.
#include "commands/recording/drafts.hpp"

#include <string_view>
#include <utility>

#include "commands/recording/reconcile.hpp"
#include "commands/recording/session.hpp"
#include "core/fs.hpp"
#include "core/granted_paths.hpp"
#include "core/inflight.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "rt/clock.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "storage/paths.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

using storage::drafts::Draft;
using storage::drafts::DraftIntegrity;
using storage::drafts::DraftStatus;
using storage::drafts::status_log_text;

// Sends "drafts-changed" with a null payload. Does nothing when the environment has no `emit`, as
// a test environment may leave it unset.
void drafts_changed(const Env& env) {
  if (env.emit) env.emit("drafts-changed", nullptr);
}

// Uploading and Processing are the statuses in which a pipeline works on the draft. Submit and
// force delete refuse a draft in either one.
bool in_flight(DraftStatus s) {
  return s == DraftStatus::Uploading || s == DraftStatus::Processing;
}

// The reprocess road is for drafts whose order is young enough to be submitted again. A wall clock
// before 1970, or a draft stamped in the future, counts as young.
bool reprocess_road(const Env& env, const Draft& draft) {
  // Without an order code there is nothing to resubmit, so the caller takes the full upload road.
  if (!draft.order_code) return false;
  const std::optional<std::uint64_t> now = rt::unix_seconds(env.executor->clock());
  if (!now) return true;
  // A future stamp gives age 0 rather than wrapping around. For example, now 100000 and created_at
  // 56800 give age 43200, which equals the limit and still reprocesses. One more second of age
  // sends the draft to a full upload.
  const std::uint64_t age = *now > draft.created_at ? *now - draft.created_at : 0;
  return age <= kReprocessMaxAgeSecs;
}

}  // namespace

// The store reports itself inactive while nobody is signed in; the page then gets an empty array
// rather than an error.
nlohmann::ordered_json drafts_list(const Env& env) {
  storage::DraftStore& store = *env.state->draft_store;
  if (!store.is_active()) return nlohmann::ordered_json::array();
  return json::write_record(store.list());
}

Status drafts_submit(const Env& env, const std::string& id, const audio::SaveOptions& save) {
  storage::DraftStore& store = *env.state->draft_store;
  const std::optional<Draft> draft = store.get(id);
  if (!draft) return AppError::api(ApiErrorCode("recording.draft_not_found"));
  // Only these three statuses are refused, so a draft in any other status gets its options
  // rewritten and an upload started.
  if (in_flight(draft->status) || draft->status == DraftStatus::Completed) {
    MK_LOG_WARN(kLog, "drafts_submit: draft {} is {} — repeated submit rejected", id,
                status_log_text(draft->status));
    return AppError::api(ApiErrorCode("recording.draft_already_submitted"));
  }
  // Clearing both error fields keeps a resubmitted failed draft from still showing its old error.
  // If the store write fails, its error returns here and no upload starts.
  MK_TRY_STATUS(store.update(id, [&save](Draft& d) {
    d.topic = save.topic;
    d.language = save.language;
    d.speakers_count = save.speakers_count;
    d.denoiser = save.denoiser;
    d.error.reset();
    d.error_code.reset();
  }));
  // The pipeline claims the draft itself and drops a duplicate start.
  if (env.start_upload) env.start_upload(id);
  return ok_status();
}

// An unknown id still succeeds and still emits "drafts-changed". For a completed draft, a failed
// folder delete returns before the event.
Status drafts_delete(const Env& env, const std::string& id) {
  storage::DraftStore& store = *env.state->draft_store;
  const std::optional<Draft> draft = store.get(id);
  if (draft && draft->status == DraftStatus::Completed) {
    // Refuses any folder that is not this draft's own folder of the signed-in user.
    MK_TRY_STATUS(store.delete_draft_dir(id));
  } else if (draft) {
    // Its files stay: the next load of the store lists it again.
    (void)store.remove(id);
  }
  drafts_changed(env);
  return ok_status();
}

Status drafts_force_delete(const Env& env, const std::string& id) {
  storage::DraftStore& store = *env.state->draft_store;
  // A missing draft is not refused here; `delete_draft_dir` decides what an unknown id yields.
  if (const std::optional<Draft> draft = store.get(id); draft && in_flight(draft->status)) {
    MK_LOG_WARN(kLog, "drafts_force_delete: draft {} is {} — delete rejected", id,
                status_log_text(draft->status));
    return AppError::api(ApiErrorCode("recording.draft_in_flight"));
  }
  MK_TRY_STATUS(store.delete_draft_dir(id));
  drafts_changed(env);
  return ok_status();
}

Status drafts_set_topic_for_conference(const Env& env, const std::string& conference_id,
                                       const std::string& topic) {
  // The store reports whether any draft took the topic, so the page hears the event only when
  // something changed.
  MK_TRY(const bool changed,
         env.state->draft_store->set_topic_for_conference(conference_id, topic));
  if (changed) drafts_changed(env);
  return ok_status();
}

Status drafts_link_conference(const Env& env, const std::string& draft_id,
                              const std::string& conference_guid, std::int32_t conference_status,
                              const std::optional<std::string>& declining_reason_code,
                              const std::optional<std::string>& topic) {
  MK_TRY_STATUS(env.state->draft_store->update(draft_id, [&](Draft& d) {
    d.conference_id = conference_guid;
    // Every status links the conference id. Status 3 sets Failed and stores the reason code, 2
    // sets Completed, and any other value sets Processing. A reason code is written only for 3.
    if (conference_status == 3) {
      d.status = DraftStatus::Failed;
      d.declining_reason_code = declining_reason_code;
    } else if (conference_status == 2) {
      d.status = DraftStatus::Completed;
    } else {
      d.status = DraftStatus::Processing;
    }
  }));
  // This runs only after the update above succeeded, and only for status 2.
  if (conference_status == 2) apply_server_name(env, draft_id, topic);
  return ok_status();
}

Status drafts_export_copy(const Env& env, const std::string& id, const std::string& dest_path) {
  // The page may only name a file the user chose in the program's own save dialog: anything else
  // could overwrite any file the user can write.
  const std::filesystem::path dest = granted_paths::normal_form(dest_path);
  if (!granted_paths::is_granted(dest, granted_paths::Kind::Saved)) {
    MK_LOG_WARN(kLog, "drafts_export_copy: {} was not chosen in the save dialog — refused",
                fs::path_text_lossy(dest));
    return AppError::api(ApiErrorCode("recording.export_path_not_granted"));
  }
  return env.state->draft_store->export_copy(id, dest);
}

nlohmann::ordered_json conference_local_recording(const Env& env,
                                                  const std::string& conference_id) {
  const std::optional<storage::drafts::LocalRecording> found =
      env.state->draft_store->local_recording_for_conference(conference_id);
  if (!found) return nullptr;
  return json::write_record(*found);
}

std::string recording_get_user_path(const Env& env) {
  // The conversion is lossy, so characters the text form cannot hold are altered in the returned
  // string.
  return fs::path_text_lossy(env.state->paths_history->current());
}

Status drafts_retry_upload(const Env& env, const std::string& id,
                           const std::optional<std::string>& target_org_guid,
                           const std::optional<std::string>& target_folder_guid) {
  // This returns success without starting a second pipeline, so a repeated retry while one runs is
  // harmless.
  if (inflight::is_alive(id)) {
    MK_LOG_INFO(kLog, "drafts_retry_upload: pipeline for {} still running — ignored", id);
    return ok_status();
  }
  storage::DraftStore& store = *env.state->draft_store;
  const std::optional<Draft> draft = store.get(id);
  if (!draft) return AppError::api(ApiErrorCode("recording.draft_not_found"));
  // The road is chosen from the snapshot read before the update. The draft's order code and age
  // decide it, not the status.
  const bool reprocess = reprocess_road(env, *draft);

  bool made = false;
  MK_TRY_STATUS(store.update(id, [&](Draft& d) {
    // A draft in any other status is left untouched. `made` stays false, so nothing is emitted or
    // started.
    if (d.status != DraftStatus::Recorded && d.status != DraftStatus::Failed) return;
    d.status = reprocess ? DraftStatus::Processing : DraftStatus::Uploading;
    d.error.reset();
    d.error_code.reset();
    // The reset drops the old conference link, any decline reason and the integrity verdict on
    // both roads, and the new target is applied before the pipeline reads the draft.
    d.conference_id.reset();
    d.declining_reason_code.reset();
    d.integrity = DraftIntegrity::Ok;
    apply_target(d, target_org_guid, target_folder_guid);
    made = true;
  }));
  if (!made) return ok_status();

  drafts_changed(env);
  // A missing starter member leaves the draft in its new status with no pipeline started.
  if (reprocess) {
    if (env.start_reprocess) env.start_reprocess(id);
  } else if (env.start_upload) {
    env.start_upload(id);
  }
  return ok_status();
}

void drafts_fail_stalled_upload(const Env& env, const std::string& id) {
  // The alive check comes first, so a slow but still-running upload is never marked failed.
  if (inflight::is_alive(id)) {
    MK_LOG_INFO(kLog, "fail_stalled: pipeline for {} is alive — not marking failed", id);
    return;
  }
  // No such draft or a failed write: nothing to tell the page.
  (void)env.state->draft_store->update(id, [&id](Draft& d) {
    // Only a draft still in Uploading changes, so a draft that finished or failed meanwhile keeps
    // its own result.
    if (d.status != DraftStatus::Uploading) return;
    MK_LOG_INFO(kLog, "Marking stalled upload draft {} as failed", id);
    d.status = DraftStatus::Failed;
    d.error = "Upload stalled";
    d.error_code = "upload_stalled";
  });
}

}  // namespace mk::commands::recording

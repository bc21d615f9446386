// commands/recording/drafts.hpp: the page's commands over the signed-in user's local drafts —
// list, send, retry, delete, link to a recording on the service, export a copy — and their
// bodies, which the rows in commands/drafts.cpp call.
//
// Every change goes through the drafts store; sending starts the upload pipeline (or the
// reprocessing of an existing order) detached through the environment. Blocking: run as tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/options.hpp"
#include "commands/recording/env.hpp"
#include "core/error.hpp"
#include "storage/draft.hpp"

namespace mk::commands::recording {

// Every cached draft, in the compact draft form; [] with nobody signed in.
nlohmann::ordered_json drafts_list(const Env& env);

// Saves the page's options into a recorded or failed draft and starts its upload.
// "recording.draft_not_found", "recording.draft_already_submitted".
Status drafts_submit(const Env& env, const std::string& id, const audio::SaveOptions& save);

// Soft delete: a completed draft loses its folder, any other only leaves the cache.
// Emits "drafts-changed".
Status drafts_delete(const Env& env, const std::string& id);

// Deletes the draft's folder unless it is uploading or processing ("recording.draft_in_flight").
Status drafts_force_delete(const Env& env, const std::string& id);

Status drafts_set_topic_for_conference(const Env& env, const std::string& conference_id,
                                       const std::string& topic);

Status drafts_link_conference(const Env& env, const std::string& draft_id,
                              const std::string& conference_guid, std::int32_t conference_status,
                              const std::optional<std::string>& declining_reason_code,
                              const std::optional<std::string>& topic);

// Copies the draft's recording to `dest_path`, which must be a path the program's own save dialog
// returned in this session (any other: "recording.export_path_not_granted"); written through a
// temporary file and a rename. "recording.missing" when the recording is gone.
Status drafts_export_copy(const Env& env, const std::string& id, const std::string& dest_path);

// {"draft_id", "file_path"} of the first draft linked to the recording whose file exists, or null.
nlohmann::ordered_json conference_local_recording(const Env& env, const std::string& conference_id);

// The current recordings root as text.
std::string recording_get_user_path(const Env& env);

// Retry of a recorded or failed draft: through its order when it has one and is at most 12 hours
// old, else a full upload. "recording.draft_not_found".
Status drafts_retry_upload(const Env& env, const std::string& id,
                           const std::optional<std::string>& target_org_guid,
                           const std::optional<std::string>& target_folder_guid);

// Fails an uploading draft whose pipeline is not running ("Upload stalled", "upload_stalled").
void drafts_fail_stalled_upload(const Env& env, const std::string& id);

// Draft age limit of the reprocess road, in seconds.
inline constexpr std::uint64_t kReprocessMaxAgeSecs = 43200;

}  // namespace mk::commands::recording

// upload/pipeline.hpp: the road of a finished draft to the backend — its chunks, the close of
// its backend recording session, the order — and the close of a backend recording session.
//
// `upload_and_process` is started detached by the stop of a recording and by the draft commands;
// nobody waits for it. At most one pipeline works on a draft at a time: it claims the draft's id
// in the process-wide in-flight set and a second start for the same draft ends at once. Every
// outcome ends in the draft (through the drafts store), the log and the events "upload-progress",
// "billing-source-fallback" and "processing-status".
//
// Both functions block their thread (the blocking pool).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "upload/outcome.hpp"

namespace mk::api {
class ApiClient;
}
namespace mk::storage::drafts {
class DraftStore;
}
namespace mk::busy {
class BusyRegistry;
}

namespace mk::upload {

// The longest recording the backend takes, accepted when equal.
inline constexpr std::uint64_t kMaxDraftDurationMs = 18'000'000;

// Payload of "upload-progress".
struct UploadProgressPayload {
  std::string draft_id;
  std::uint32_t chunks_uploaded = 0;
  std::uint32_t total_chunks = 0;
  std::uint64_t bytes_uploaded = 0;
};
nlohmann::ordered_json to_json(const UploadProgressPayload& payload);

// The whole upload of draft `draft_id`. Logs "Upload pipeline for draft {} already running —
// duplicate start ignored" when another pipeline holds the draft.
void upload_and_process(std::shared_ptr<api::ApiClient> api,
                        std::shared_ptr<storage::drafts::DraftStore> store,
                        std::shared_ptr<busy::BusyRegistry> busy, const std::string& draft_id,
                        const Emit& emit);

// The steps of one run, for `upload_and_process`; the error goes to the outer report.
Status upload_and_process_inner(const api::ApiClient& api, storage::drafts::DraftStore& store,
                                const std::shared_ptr<busy::BusyRegistry>& busy,
                                const std::string& draft_id, const Emit& emit);

// Stops backend recording session `session_id` with one retry; a session the backend no longer
// knows counts as closed. Nothing is logged; the caller reports.
Status close_recording_session(const api::ApiClient& api, std::string_view session_id);

// `close_recording_session` at most once per session in this process: a close that already
// succeeded is not repeated, and a close under way on another thread is waited for and its
// outcome taken. The stop of a recording and the pipeline both close through it, so the backend
// hears one stop per recording.
Status close_recording_session_once(const api::ApiClient& api, std::string_view session_id);

}  // namespace mk::upload

#include "upload/pipeline.hpp"

#include <utility>

#include "api/recording_sessions.hpp"
#include "core/inflight.hpp"
#include "core/logging.hpp"

namespace mk::upload {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::upload";

}  // namespace

void upload_and_process(std::shared_ptr<api::ApiClient> api,
                        std::shared_ptr<storage::drafts::DraftStore> store,
                        std::shared_ptr<busy::BusyRegistry> busy, const std::string& draft_id,
                        const Emit& emit) {
  (void)api;
  (void)store;
  (void)busy;
  (void)emit;
  std::optional<inflight::InflightGuard> claim = inflight::claim(draft_id);
  if (!claim) {
    MK_LOG_INFO(kLog, "Upload pipeline for draft {} already running — duplicate start ignored",
                draft_id);
    return;
  }
  MK_LOG_INFO(kLog,
              "Upload pipeline for draft {}: sending is not available in this build, "
              "the draft stays recorded",
              draft_id);
}

Status close_recording_session(const api::ApiClient& api, std::string_view session_id) {
  return api::recording_session_stop(api, session_id);
}

Status close_recording_session_once(const api::ApiClient& api, std::string_view session_id) {
  return close_recording_session(api, session_id);
}

nlohmann::ordered_json to_json(const UploadProgressPayload&) { return nullptr; }

Status upload_and_process_inner(const api::ApiClient&, storage::drafts::DraftStore&,
                                const std::shared_ptr<busy::BusyRegistry>&, const std::string&,
                                const Emit&) {
  return AppError::internal("sending is not built yet");
}

}  // namespace mk::upload

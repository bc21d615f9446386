#include "upload/submit.hpp"

#include "storage/drafts.hpp"

namespace mk::upload {

Result<std::string> own_workspace_guid(const api::ApiClient&,
                                       const storage::drafts::DraftStore&) {
  return AppError::api(ApiErrorCode("no_own_workspace"));
}
Status submit_order(const std::string&, const storage::drafts::Draft&, const std::string&,
                    const api::ApiClient&, storage::drafts::DraftStore&, const Emit&) {
  return AppError::internal("submission is not built yet");
}
void log_server_duration(const api::ApiClient&, const std::string&, const std::string&,
                         const storage::drafts::Draft&) {}

}  // namespace mk::upload

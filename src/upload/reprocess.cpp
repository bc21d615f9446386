#include "upload/reprocess.hpp"

#include "storage/drafts.hpp"

namespace mk::upload {

void reprocess(std::shared_ptr<api::ApiClient>, std::shared_ptr<storage::drafts::DraftStore>,
               std::shared_ptr<busy::BusyRegistry>, const std::string&, const Emit&) {}

Result<ReprocessOutcome> reprocess_inner(const storage::drafts::Draft&, const std::string&,
                                         const api::ApiClient&, storage::drafts::DraftStore&,
                                         busy::BusyRegistry&, const Emit&) {
  return AppError::internal("reprocessing is not built yet");
}

}  // namespace mk::upload

/*
 * Resubmits the existing order of a draft, falling back to a full upload when the backend no
 * longer has that order. `reprocess` claims the draft and loads it, then `reprocess_inner` reads
 * the order's status and lets `retry_plan` choose: adopt an order that is already processed, treat
 * a closed order as gone, or mark the draft processing and call `submit_order`. A submission
 * refused as unknown triggers a second status read before it counts as a failure. Outside the
 * claim, a failure goes to `report_failure`, and OrderGone clears the draft's order code and
 * starts `upload_and_process`.
 */
#include "upload/reprocess.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "api/orders.hpp"
#include "core/inflight.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "rt/busy.hpp"
#include "storage/drafts.hpp"
#include "upload/pipeline.hpp"
#include "upload/submit.hpp"

namespace mk::upload {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::upload";
constexpr auto kOrderSubmitTtl = std::chrono::seconds(60);

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

// Ends the registry entry on every road out of the step.
class EntryScope {
 public:
  // Takes an entry id that is already inserted and ends it in its destructor. Because it cannot be
  // copied, the id is ended exactly once.
  EntryScope(busy::BusyRegistry& registry, std::uint64_t id) : registry_(registry), id_(id) {}
  ~EntryScope() { registry_.end(id_); }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  busy::BusyRegistry& registry_;
  std::uint64_t id_;
};

}  // namespace

Result<ReprocessOutcome> reprocess_inner(const Draft& draft, const std::string& draft_id,
                                         const api::ApiClient& api,
                                         storage::drafts::DraftStore& store,
                                         busy::BusyRegistry& busy, const Emit& emit) {
  // Checked before the busy entry is inserted, so a draft with no order registers nothing.
  if (!draft.order_code) return AppError::internal("Draft has no order to reprocess");
  const std::string& order_code = *draft.order_code;
  // Inserted without a cancellation token, so the registry cannot stop this step.
  EntryScope entry(busy, busy.insert(busy::BusyKind::OrderSubmit, kOrderSubmitTtl));

  auto status = api::get_order_processing_status(api, order_code);
  if (!status.ok()) {
    // An unknown order while reading its status counts as gone, which leads to the full upload
    // fallback.
    if (order_gone(status.error())) return ReprocessOutcome::OrderGone;
    return std::move(status).error();
  }

  switch (retry_plan(status->order_status)) {
    case RetryPlan::AlreadyProcessed: {
      MK_LOG_INFO(kLog, "Draft {}: order {} already processed ({}) — not resubmitting", draft_id,
                  order_code, json::debug_text(status->order_status));
      MK_TRY_STATUS(mark_already_processed(draft_id, order_code, *status, store, emit));
      return ReprocessOutcome::AlreadyProcessed;
    }
    // A denied or cancelled order counts as gone, so the draft is uploaded again from the start.
    case RetryPlan::StartOver:
      return ReprocessOutcome::OrderGone;
    case RetryPlan::Resubmit:
      break;
  }

  // Only the status and the two error fields are touched here. The declining reason is left as it
  // was.
  MK_TRY_STATUS(store.update(draft_id, [](Draft& d) {
    d.status = DraftStatus::Processing;
    d.error.reset();
    d.error_code.reset();
  }));
  Status submitted = submit_order(draft_id, draft, order_code, api, store, emit);
  if (submitted.ok()) return ReprocessOutcome::Resubmitted;
  // Only a refusal that says the order is unknown gets the second look. Any other error is
  // returned as it is.
  if (!order_gone(submitted.error())) return std::move(submitted).error();

  // Refused as unknown: the order may have been processed meanwhile.
  auto second = api::get_order_processing_status(api, order_code);
  // An error from this second read is ignored, and like an order that is still not processed, it
  // ends in "target_not_found".
  if (second.ok() && retry_plan(second->order_status) == RetryPlan::AlreadyProcessed) {
    MK_TRY_STATUS(mark_already_processed(draft_id, order_code, *second, store, emit));
    return ReprocessOutcome::AlreadyProcessed;
  }
  return AppError::api(ApiErrorCode("target_not_found"));
}

void reprocess(std::shared_ptr<api::ApiClient> api,
               std::shared_ptr<storage::drafts::DraftStore> store,
               std::shared_ptr<busy::BusyRegistry> busy, const std::string& draft_id,
               const Emit& emit) {
  std::optional<ReprocessOutcome> outcome;
  std::optional<AppError> failure;
  {
    std::optional<inflight::InflightGuard> claim = inflight::claim(draft_id);
    if (!claim) {
      MK_LOG_WARN(kLog, "Reprocess for draft {} already running — duplicate start ignored",
                  draft_id);
      return;
    }
    // The draft is read inside the claim, so no other pipeline changes it between this read and
    // the resubmission.
    std::optional<Draft> draft = store->get(draft_id);
    if (!draft) {
      failure = AppError::internal(fmt::format("Draft {} not found", draft_id));
    } else {
      auto result = reprocess_inner(*draft, draft_id, *api, *store, *busy, emit);
      if (result.ok()) {
        outcome = *result;
      } else {
        failure = std::move(result).error();
      }
    }
  }  // the claim goes before the fallback upload, which claims the draft itself

  if (failure) {
    MK_LOG_ERROR(kLog, "Reprocess failed for draft {}: {}", draft_id, failure->message());
    report_failure(*store, emit, draft_id, *failure);
    return;
  }
  // Resubmitted and AlreadyProcessed need nothing more. The draft and the event were already
  // written inside.
  if (*outcome != ReprocessOutcome::OrderGone) return;
  MK_LOG_WARN(kLog, "Order for draft {} is gone server-side — falling back to full upload",
              draft_id);
  (void)store->update(draft_id, [](Draft& d) { d.order_code.reset(); });
  upload_and_process(std::move(api), std::move(store), std::move(busy), draft_id, emit);
}

}  // namespace mk::upload

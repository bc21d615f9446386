#include "upload/outcome.hpp"

#include "storage/drafts.hpp"

namespace mk::upload {

std::string debug_text(const OrderOutcome&) { return {}; }
const std::string& conference_guid_of(const OrderOutcome& outcome) {
  return std::visit([](const auto& o) -> const std::string& { return o.conference_guid; },
                    outcome);
}
std::string debug_text(const StuckVerdict&) { return {}; }
std::optional<OrderOutcome> order_outcome(const api::models::OrderProcessingStatus&) {
  return std::nullopt;
}
bool apply_outcome(storage::drafts::Draft&, const OrderOutcome&) { return false; }
RetryPlan retry_plan(const std::optional<std::string>&) { return RetryPlan::Resubmit; }
StuckVerdict verdict_on_status(const std::optional<std::string>&, bool) { return Keep{}; }
std::optional<std::string> extract_error_key(const AppError&) { return std::nullopt; }
std::optional<std::string> failure_key(const AppError&) { return std::nullopt; }
bool order_gone(const AppError&) { return false; }
ResolvedFields resolved_fields(const storage::drafts::Draft& d) {
  return {d.status, d.conference_id, d.error, d.error_code, d.declining_reason_code};
}
nlohmann::ordered_json to_json(const ProcessingStatusPayload&) { return nullptr; }
void report_failure(storage::drafts::DraftStore&, const Emit&, const std::string&,
                    const AppError&) {}
Status mark_already_processed(const std::string&, const std::string&,
                              const api::models::OrderProcessingStatus&,
                              storage::drafts::DraftStore&, const Emit&) {
  return ok_status();
}
Status mark_upload_interrupted(storage::drafts::DraftStore&, const storage::drafts::Draft&) {
  return ok_status();
}

}  // namespace mk::upload

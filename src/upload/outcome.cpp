/*
 * Turns an order's processing status into a draft's state and holds the draft changes that
 * submission, reprocessing and reconciliation share. `order_outcome` reads the status and
 * `apply_outcome` writes its guid and final state into a draft. `retry_plan` and
 * `verdict_on_status` sort the order's status word into what a caller does next.
 * `extract_error_key` and `failure_key` pull a stable key out of an `AppError` for the draft to
 * keep. The `report_failure` and `mark_*` functions write through the drafts store, and the first
 * two then send "processing-status" through `emit_quietly`, which swallows any exception the
 * emitter throws.
 */
#include "upload/outcome.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/overloaded.hpp"
#include "storage/drafts.hpp"

namespace mk::upload {
namespace {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

// Status words are compared byte for byte: "Completed" is not "completed".
bool is_processed_word(const std::string& word) {
  // Both classifiers test this set first, so a processed word decides before a closed one, and a
  // word in neither set, such as "Paid" or "completed ", falls through to the caller's default.
  return word == "paid" || word == "completed" || word == "failed" || word == "not_fully_completed";
}
bool is_closed_word(const std::string& word) { return word == "denied" || word == "cancelled"; }

// Every payload built in this file goes out under the one event name "processing-status".
void emit_payload(const Emit& emit, const ProcessingStatusPayload& payload) {
  emit_quietly(emit, "processing-status", to_json(payload));
}

}  // namespace

// With no emitter nothing happens. Any exception from the emitter is caught and dropped, so a
// failed page send cannot undo or interrupt the store write that came before it.
void emit_quietly(const Emit& emit, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (...) {
  }
}

// The doubled braces in the fmt patterns print literal braces. The guid goes through `debug_quote`
// and the optional reason through `json::debug_text`.
std::string debug_text(const OrderOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Pending& o) {
            return fmt::format("Pending {{ conference_guid: {} }}", debug_quote(o.conference_guid));
          },
          [](const Done& o) {
            return fmt::format("Done {{ conference_guid: {} }}", debug_quote(o.conference_guid));
          },
          [](const Declined& o) {
            return fmt::format("Declined {{ conference_guid: {}, reason: {} }}",
                               debug_quote(o.conference_guid), json::debug_text(o.reason));
          },
      },
      outcome);
}

// Every alternative has a `conference_guid`, so one generic lambda serves them all. The returned
// reference points into `outcome` and is valid only as long as `outcome` lives.
const std::string& conference_guid_of(const OrderOutcome& outcome) {
  return std::visit([](const auto& o) -> const std::string& { return o.conference_guid; }, outcome);
}

std::string debug_text(const StuckVerdict& verdict) {
  return std::visit(Overloaded{
                        [](const Keep&) { return std::string("Keep"); },
                        [](const SendInterrupted& v) {
                          return fmt::format("SendInterrupted {{ drop_order: {} }}", v.drop_order);
                        },
                        [](const RecordGone&) { return std::string("RecordGone"); },
                    },
                    verdict);
}

// Files with no guid or an empty guid are skipped, and the first file left decides even when later
// files differ. A reason code that is present but empty does not decline. For example, [{guid
// none}, {guid "g", reason "", processed}] gives Done{"g"}.
std::optional<OrderOutcome> order_outcome(const api::models::OrderProcessingStatus& status) {
  for (const auto& file : status.files) {
    if (!file.conference_guid || file.conference_guid->empty()) continue;
    const std::string& guid = *file.conference_guid;
    if (file.declining_reason_code && !file.declining_reason_code->empty()) {
      return Declined{guid, file.declining_reason_code};
    }
    if (file.is_processed) return Done{guid};
    return Pending{guid};
  }
  return std::nullopt;
}

// Every outcome overwrites `conference_id`. Declined keeps any existing error and error code and
// only adds the reason. Done clears all three.
bool apply_outcome(Draft& draft, const OrderOutcome& outcome) {
  draft.conference_id = conference_guid_of(outcome);
  return std::visit(Overloaded{
                        [&](const Declined& o) {
                          draft.status = DraftStatus::Failed;
                          draft.declining_reason_code = o.reason;
                          return true;
                        },
                        [&](const Done&) {
                          draft.status = DraftStatus::Completed;
                          draft.error.reset();
                          draft.error_code.reset();
                          draft.declining_reason_code.reset();
                          return true;
                        },
                        [&](const Pending&) {
                          // Pending touches only a Failed draft and moves it back to Processing.
                          // Any other status is left as it is, and false tells the caller the
                          // draft is not final.
                          if (draft.status == DraftStatus::Failed) {
                            draft.status = DraftStatus::Processing;
                            draft.error.reset();
                            draft.error_code.reset();
                            draft.declining_reason_code.reset();
                          }
                          return false;
                        },
                    },
                    outcome);
}

// An absent status and any unknown word both give Resubmit. For example, "denied" gives StartOver,
// "paid" gives AlreadyProcessed, and "Paid" gives Resubmit.
RetryPlan retry_plan(const std::optional<std::string>& order_status) {
  if (order_status && is_processed_word(*order_status)) return RetryPlan::AlreadyProcessed;
  if (order_status && is_closed_word(*order_status)) return RetryPlan::StartOver;
  return RetryPlan::Resubmit;
}

// Each branch returns Keep or SendInterrupted. A closed order asks for its order to be dropped.
// When the word is absent or unknown, a live pipeline keeps the draft, and otherwise the send
// counts as interrupted with the order kept.
StuckVerdict verdict_on_status(const std::optional<std::string>& order_status,
                               bool pipeline_alive) {
  if (order_status && is_processed_word(*order_status)) return Keep{};
  if (order_status && is_closed_word(*order_status)) return SendInterrupted{true};
  if (pipeline_alive) return Keep{};
  return SendInterrupted{false};
}

// Only Api errors carry a key.
std::optional<std::string> extract_error_key(const AppError& error) {
  if (error.kind() != AppError::Kind::Api) return std::nullopt;
  const ApiErrorCode& code = error.api_code();
  // When a "body" param exists, it alone decides. The parse does not throw and yields a discarded
  // value on bad JSON. Any step that does not match, such as no "detail", an empty array or a
  // non-string key, gives none and does not fall back to the code. For example,
  // {"detail":[{"key":"item_not_found"}]} gives "item_not_found".
  if (auto body = code.params().find("body"); body != code.params().end()) {
    const nlohmann::json parsed = nlohmann::json::parse(body->second, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto detail = parsed.find("detail");
    if (detail == parsed.end() || !detail->is_array() || detail->empty()) return std::nullopt;
    const nlohmann::json& first = detail->front();
    if (!first.is_object()) return std::nullopt;
    auto key = first.find("key");
    if (key == first.end() || !key->is_string()) return std::nullopt;
    return key->get<std::string>();
  }
  // With no body, the error's own code is the key, except the generic HTTP code, which says
  // nothing specific.
  if (code.code() == "api.http_error") return std::nullopt;
  return code.code();
}

std::optional<std::string> failure_key(const AppError& error) {
  if (auto key = extract_error_key(error)) return key;
  // "network" is used only when the error itself gives no key.
  if (is_network(error)) return std::string("network");
  return std::nullopt;
}

// An error with no key compares unequal to the literal, so it gives false.
bool order_gone(const AppError& error) { return extract_error_key(error) == "item_not_found"; }

ResolvedFields resolved_fields(const Draft& d) {
  return {d.status, d.conference_id, d.error, d.error_code, d.declining_reason_code};
}

// `ordered_json` keeps insertion order, so the keys go out in the order written here. Each
// optional is written as its text or as JSON null, so every key is always present.
nlohmann::ordered_json to_json(const ProcessingStatusPayload& payload) {
  auto text_or_null = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["draft_id"] = payload.draft_id;
  j["status"] = payload.status;
  j["conference_id"] = text_or_null(payload.conference_id);
  j["error"] = text_or_null(payload.error);
  j["error_code"] = text_or_null(payload.error_code);
  j["order_code"] = text_or_null(payload.order_code);
  return j;
}

void report_failure(storage::drafts::DraftStore& store, const Emit& emit,
                    const std::string& draft_id, const AppError& error) {
  // The text and the key are taken before the write, so the stored draft and the emitted event
  // hold the same values.
  const std::string text = error.message();
  const std::optional<std::string> key = failure_key(error);
  (void)store.update(draft_id, [&](Draft& d) {
    d.status = DraftStatus::Failed;
    d.error = text;
    d.error_code = key;
  });
  std::optional<std::string> order_code;
  // The order code is read back from the store after the write. A draft that no longer exists
  // yields a null order code.
  if (auto cached = store.get(draft_id)) order_code = cached->order_code;
  emit_payload(emit, {draft_id, "failed", std::nullopt, text, key, order_code});
}

Status mark_already_processed(const std::string& draft_id, const std::string& order_code,
                              const api::models::OrderProcessingStatus& status,
                              storage::drafts::DraftStore& store, const Emit& emit) {
  const std::optional<OrderOutcome> outcome = order_outcome(status);
  // Clearing to Processing comes before the outcome, so Done or Declined can then move the draft
  // to its final state. The declining reason is not cleared here, and only Done resets it.
  MK_TRY_STATUS(store.update(draft_id, [&](Draft& d) {
    d.status = DraftStatus::Processing;
    d.error.reset();
    d.error_code.reset();
    if (outcome) (void)apply_outcome(d, *outcome);
  }));
  std::optional<std::string> conference;
  if (outcome) conference = conference_guid_of(*outcome);
  // The event carries "processing" and the outcome's guid whatever final status the update wrote.
  // If there was no outcome, the guid is null.
  emit_payload(emit, {draft_id, "processing", conference, std::nullopt, std::nullopt, order_code});
  return ok_status();
}

Status mark_upload_interrupted(storage::drafts::DraftStore& store, const Draft& draft) {
  // The stored copy is preferred so that fields written since `draft` was read are kept, and the
  // given draft is used only when the store has none. The result is written with
  // `save_meta_direct` rather than `update`.
  Draft marked = store.get(draft.id).value_or(draft);
  marked.status = DraftStatus::Failed;
  marked.error = "Upload was interrupted";
  marked.error_code = "upload_interrupted";
  return store.save_meta_direct(marked);
}

}  // namespace mk::upload

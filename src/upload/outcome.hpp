// upload/outcome.hpp: how an order's state becomes a draft's state — the rules every flow shares
// (submission, reprocessing, reconciliation) — and the draft changes they have in common.
//
//   if (auto outcome = upload::order_outcome(status))
//     store.update(id, [&](Draft& d) { upload::apply_outcome(d, *outcome); });
//
// The rules are pure; the `mark_*` functions write through the drafts store and block their
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/models/orders.hpp"
#include "core/error.hpp"
#include "storage/draft.hpp"

namespace mk::storage::drafts {
class DraftStore;
}

namespace mk::upload {

// Sends an event to every page; failures are dropped.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Sends through `emit` when there is one; a page that cannot be reached changes nothing.
void emit_quietly(const Emit& emit, std::string_view event, const nlohmann::ordered_json& payload);

// What an order's status says about one draft's recording.
struct Pending {
  std::string conference_guid;
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Done {
  std::string conference_guid;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Declined {
  std::string conference_guid;
  std::optional<std::string> reason;
  friend bool operator==(const Declined&, const Declined&) = default;
};
using OrderOutcome = std::variant<Pending, Done, Declined>;

// "Done { conference_guid: \"g\" }", "Declined { conference_guid: \"g\", reason: Some(\"r\") }".
std::string debug_text(const OrderOutcome& outcome);
const std::string& conference_guid_of(const OrderOutcome& outcome);

// The verdict on a processing draft whose order shows no recording yet.
struct Keep {
  friend bool operator==(const Keep&, const Keep&) = default;
};
struct SendInterrupted {
  bool drop_order = false;
  friend bool operator==(const SendInterrupted&, const SendInterrupted&) = default;
};
struct RecordGone {
  friend bool operator==(const RecordGone&, const RecordGone&) = default;
};
using StuckVerdict = std::variant<Keep, SendInterrupted, RecordGone>;
// "Keep", "SendInterrupted { drop_order: true }", "RecordGone".
std::string debug_text(const StuckVerdict& verdict);

enum class RetryPlan { AlreadyProcessed, Resubmit, StartOver };

// The first file with a non-empty conference guid decides; none when no file has one.
std::optional<OrderOutcome> order_outcome(const api::models::OrderProcessingStatus& status);
// Writes the outcome into the draft; true for Done and Declined (a final state).
bool apply_outcome(storage::drafts::Draft& draft, const OrderOutcome& outcome);
RetryPlan retry_plan(const std::optional<std::string>& order_status);
StuckVerdict verdict_on_status(const std::optional<std::string>& order_status, bool pipeline_alive);

// The first "key" of the backend's error body when the error carries one; else the Api error's
// own code (never "api.http_error"); else none.
std::optional<std::string> extract_error_key(const AppError& error);
// The key a failed draft keeps: `extract_error_key`, else "network" for a Network error.
std::optional<std::string> failure_key(const AppError& error);
bool order_gone(const AppError& error);

// The fields whose change tells that a draft was settled differently.
struct ResolvedFields {
  storage::drafts::DraftStatus status;
  std::optional<std::string> conference_id;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> declining_reason_code;
  friend bool operator==(const ResolvedFields&, const ResolvedFields&) = default;
};
ResolvedFields resolved_fields(const storage::drafts::Draft& draft);

// Payload of "processing-status"; every key written, absent values as null.
struct ProcessingStatusPayload {
  std::string draft_id;
  std::string status;  // "processing" or "failed"
  std::optional<std::string> conference_id;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> order_code;
};
nlohmann::ordered_json to_json(const ProcessingStatusPayload& payload);

// The failure report of the pipeline and of reprocessing: the draft becomes failed with the
// error's text and key (a failed update is ignored), then "processing-status" "failed" with the
// cached draft's order code.
void report_failure(storage::drafts::DraftStore& store, const Emit& emit,
                    const std::string& draft_id, const AppError& error);

// Adopts an order that was already processed: processing, errors cleared, then the outcome;
// emits "processing-status" "processing". A write failure is returned and nothing is emitted.
Status mark_already_processed(const std::string& draft_id, const std::string& order_code,
                              const api::models::OrderProcessingStatus& status,
                              storage::drafts::DraftStore& store, const Emit& emit);

// failed, "Upload was interrupted", "upload_interrupted", written with `save_meta_direct`.
Status mark_upload_interrupted(storage::drafts::DraftStore& store,
                               const storage::drafts::Draft& draft);

}  // namespace mk::upload

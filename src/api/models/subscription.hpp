// api/models/subscription.hpp: the subscription state, plan and billing records.
//
// Read from the backend's replies with `json::read_record<T>` (or `read_value<T>` for the bare
// reader message) and written for the page with `json::write_record` / `json::to_json_text`:
// every key in declaration order, absent values as null. Plan lists are std::vector of
// `SubscriptionPlan`. The "billing" of a `SubscriptionState` is read tolerantly: a block that does
// not fit `Billing` becomes absent after a warning; only malformed JSON fails the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mk::api::models {

// Limits and features a subscription on a plan gets; every key may be missing.
struct PlanEntitlements {
  std::optional<std::uint32_t> max_recording_minutes;  // absent: no limit
  std::optional<std::uint32_t> quota_minutes;
  std::optional<std::uint32_t> monthly_quota_minutes;
  std::vector<std::string> features;
  std::optional<std::uint32_t> retention_days;
  std::optional<std::string> model_tier;
  std::optional<std::int64_t> queue_priority;
  std::optional<std::uint32_t> max_seats;
  std::optional<std::uint32_t> chat_questions_per_period;
  std::optional<std::uint32_t> mcp_tool_calls_per_period;
  std::optional<std::uint32_t> max_reports_per_conference;

  friend bool operator==(const PlanEntitlements&, const PlanEntitlements&) = default;
};

struct SubscriptionPlan {
  std::string code;  // "free" is the free plan
  std::string name;
  std::optional<double> price_rub;
  bool is_public = true;
  PlanEntitlements entitlements;

  friend bool operator==(const SubscriptionPlan&, const SubscriptionPlan&) = default;
};

// Stored card: last4 is never empty, the others are empty where the backend gave none.
struct Card {
  std::string first6;
  std::string last4;
  std::string card_type;
  std::string expiry_month;
  std::string expiry_year;

  friend bool operator==(const Card&, const Card&) = default;
};

// Stored payment method: type or title is non-empty, or the card is present.
struct PaymentMethod {
  std::string type;
  std::string title;
  std::optional<Card> card;

  friend bool operator==(const PaymentMethod&, const PaymentMethod&) = default;
};

// Payment method as read, before an empty one is dropped.
struct RawMethod {
  std::optional<std::string> type;
  std::optional<std::string> title;
  std::optional<Card> card;  // already passed through the card filter
};

// Card as read, before one without last4 is dropped.
struct RawCard {
  std::optional<std::string> first6;
  std::optional<std::string> last4;
  std::optional<std::string> card_type;
  std::optional<std::string> expiry_month;
  std::optional<std::string> expiry_year;
};

// Amounts, currencies and dates stay the backend's texts.
struct Billing {
  std::string status;
  std::string plan_code;
  std::string plan_name;
  std::string amount;
  std::string currency;
  std::optional<std::string> current_period_start;
  std::optional<std::string> current_period_end;
  std::optional<std::string> next_charge_at;
  std::optional<std::string> next_charge_amount;
  bool cancel_at_period_end = false;
  std::optional<std::string> pending_plan_code;
  std::optional<PaymentMethod> payment_method;
  std::optional<std::string> last_attach_error;

  friend bool operator==(const Billing&, const Billing&) = default;
};

struct SubscriptionQuota {
  std::optional<std::uint32_t> limit_minutes;
  std::int64_t used_minutes = 0;
  std::optional<std::uint32_t> remaining_minutes;

  friend bool operator==(const SubscriptionQuota&, const SubscriptionQuota&) = default;
};

struct ChatQuestions {
  std::uint32_t limit = 0;
  std::int64_t used = 0;
  std::uint32_t remaining = 0;

  friend bool operator==(const ChatQuestions&, const ChatQuestions&) = default;
};

struct McpToolCalls {
  std::uint32_t limit = 0;
  std::int64_t used = 0;
  std::uint32_t remaining = 0;

  friend bool operator==(const McpToolCalls&, const McpToolCalls&) = default;
};

struct SeatsSummary {
  std::uint32_t seats = 0;
  std::uint32_t assigned = 0;
  std::uint32_t free = 0;
  std::uint32_t members_without_seat = 0;

  friend bool operator==(const SeatsSummary&, const SeatsSummary&) = default;
};

struct Subscription {
  std::string plan_code;  // "free" is the free plan
  std::string status;
  std::string period_start;
  std::string period_end;
  SubscriptionQuota quota;
  bool cancelled = false;
  std::uint32_t seats = 1;
  std::optional<std::uint32_t> pending_seats;
  bool has_seat = true;
  std::optional<ChatQuestions> chat_questions;
  std::optional<McpToolCalls> mcp_tool_calls;
  std::optional<SubscriptionPlan> plan;  // when the backend embeds it
  bool granted = false;
  std::optional<std::string> granted_until;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct SubscriptionState {
  std::optional<Subscription> subscription;
  std::optional<Billing> billing;  // absent also when the block did not read
  std::optional<SeatsSummary> seats_summary;

  friend bool operator==(const SubscriptionState&, const SubscriptionState&) = default;
};

// The address of a page for the user to open: a purchase, a card update, a one-off payment.
struct RedirectUrl {
  std::string redirect_url;

  friend bool operator==(const RedirectUrl&, const RedirectUrl&) = default;
};

// How the amount charged at once for a plan change is made up.
struct ChargeNowBreakdown {
  std::string new_plan_amount;
  std::string current_plan_amount;
  std::uint32_t remaining_days = 0;
  std::uint32_t period_days = 0;
  std::optional<std::uint32_t> new_seats;
  std::optional<std::uint32_t> current_seats;

  friend bool operator==(const ChargeNowBreakdown&, const ChargeNowBreakdown&) = default;
};

// The priced preview of a plan change; the page sends `quote_id` back to confirm it.
struct ChangePlanPreview {
  std::string kind;
  std::string plan_code;
  std::string plan_name;
  std::string currency;
  std::optional<std::string> charge_now;
  std::optional<ChargeNowBreakdown> charge_now_breakdown;
  std::string effective_at;
  std::optional<std::string> next_charge_at;
  std::optional<std::string> next_charge_amount;
  std::optional<PaymentMethod> payment_method;
  std::string expires_at;
  std::string quote_id;

  friend bool operator==(const ChangePlanPreview&, const ChangePlanPreview&) = default;
};

// One entry of the payment history.
struct Payment {
  std::string payment_id;
  std::string kind;
  std::uint32_t attempt_number = 0;
  std::string amount;
  std::string status;
  std::optional<std::string> period_start;
  std::optional<std::string> period_end;
  std::optional<std::string> failure_reason;
  std::string created_at;

  friend bool operator==(const Payment&, const Payment&) = default;
};

// One seat of a team subscription.
struct Seat {
  std::uint64_t seat_id = 0;
  std::optional<std::uint64_t> user_id;  // the member holding it
  std::optional<std::string> email;
  std::int64_t used_minutes = 0;
  std::optional<std::string> assigned_at;

  friend bool operator==(const Seat&, const Seat&) = default;
};

// Tolerant field readers of the billing block.
// `billing_or_none`: null gives absent; a well-formed value that does not read as a `Billing`
// (read from its parsed form, so a repeated key keeps its last value) gives absent and logs
// "billing parse failed, treating as unavailable: {}; raw={}". Malformed JSON fails the read.
void billing_or_none(json::Reader& r, std::optional<Billing>& out);
// `payment_method_or_none`: null, or a method with empty type and title and no card, gives absent;
// a value that does not read as a `RawMethod` fails.
void payment_method_or_none(json::Reader& r, std::optional<PaymentMethod>& out);
// `card_or_none`: null, or a card whose "last4" is absent or empty, gives absent; a value that does
// not read as a `RawCard` fails.
void card_or_none(json::Reader& r, std::optional<Card>& out);

MK_RECORD(PlanEntitlements, MK_FIELD(max_recording_minutes), MK_FIELD(quota_minutes),
          MK_FIELD(monthly_quota_minutes), MK_DEFAULT(features), MK_FIELD(retention_days),
          MK_FIELD(model_tier), MK_FIELD(queue_priority), MK_FIELD(max_seats),
          MK_FIELD(chat_questions_per_period), MK_FIELD(mcp_tool_calls_per_period),
          MK_FIELD(max_reports_per_conference))

MK_RECORD(SubscriptionPlan, MK_FIELD(code), MK_FIELD(name), MK_FIELD(price_rub),
          MK_DEFAULT(is_public), MK_FIELD(entitlements))

MK_RECORD(Card, MK_FIELD(first6), MK_FIELD(last4), MK_FIELD(card_type), MK_FIELD(expiry_month),
          MK_FIELD(expiry_year))

MK_RECORD(PaymentMethod, MK_FIELD(type), MK_FIELD(title), MK_FIELD(card).read_with(card_or_none))

MK_RECORD(RawCard, MK_FIELD(first6), MK_FIELD(last4), MK_FIELD(card_type), MK_FIELD(expiry_month),
          MK_FIELD(expiry_year))

MK_RECORD(RawMethod, MK_FIELD(type), MK_FIELD(title), MK_FIELD(card).read_with(card_or_none))

MK_RECORD(Billing, MK_FIELD(status), MK_FIELD(plan_code), MK_FIELD(plan_name), MK_FIELD(amount),
          MK_FIELD(currency), MK_FIELD(current_period_start), MK_FIELD(current_period_end),
          MK_FIELD(next_charge_at), MK_FIELD(next_charge_amount), MK_DEFAULT(cancel_at_period_end),
          MK_FIELD(pending_plan_code), MK_FIELD(payment_method).read_with(payment_method_or_none),
          MK_FIELD(last_attach_error))

MK_RECORD(SubscriptionQuota, MK_FIELD(limit_minutes), MK_FIELD(used_minutes),
          MK_FIELD(remaining_minutes))

MK_RECORD(ChatQuestions, MK_FIELD(limit), MK_FIELD(used), MK_FIELD(remaining))

MK_RECORD(McpToolCalls, MK_FIELD(limit), MK_FIELD(used), MK_FIELD(remaining))

MK_RECORD(SeatsSummary, MK_FIELD(seats), MK_FIELD(assigned), MK_FIELD(free),
          MK_FIELD(members_without_seat))

MK_RECORD(Subscription, MK_FIELD(plan_code), MK_FIELD(status), MK_FIELD(period_start),
          MK_FIELD(period_end), MK_FIELD(quota), MK_FIELD(cancelled), MK_DEFAULT(seats),
          MK_FIELD(pending_seats), MK_DEFAULT(has_seat), MK_FIELD(chat_questions),
          MK_FIELD(mcp_tool_calls), MK_FIELD(plan), MK_DEFAULT(granted), MK_FIELD(granted_until))

// Only ever an object: with all three fields optional, a list would read as an empty state.
MK_RECORD(SubscriptionState, MK_FIELD(subscription), MK_FIELD(billing).read_with(billing_or_none),
          MK_FIELD(seats_summary))

MK_RECORD(RedirectUrl, MK_FIELD(redirect_url))

MK_RECORD(ChargeNowBreakdown, MK_FIELD(new_plan_amount), MK_FIELD(current_plan_amount),
          MK_FIELD(remaining_days), MK_FIELD(period_days), MK_FIELD(new_seats),
          MK_FIELD(current_seats))

MK_RECORD(ChangePlanPreview, MK_FIELD(kind), MK_FIELD(plan_code), MK_FIELD(plan_name),
          MK_FIELD(currency), MK_FIELD(charge_now), MK_FIELD(charge_now_breakdown),
          MK_FIELD(effective_at), MK_FIELD(next_charge_at), MK_FIELD(next_charge_amount),
          MK_FIELD(payment_method).read_with(payment_method_or_none), MK_FIELD(expires_at),
          MK_FIELD(quote_id))

MK_RECORD(Payment, MK_FIELD(payment_id), MK_FIELD(kind), MK_FIELD(attempt_number), MK_FIELD(amount),
          MK_FIELD(status), MK_FIELD(period_start), MK_FIELD(period_end), MK_FIELD(failure_reason),
          MK_FIELD(created_at))

MK_RECORD(Seat, MK_FIELD(seat_id), MK_FIELD(user_id), MK_FIELD(email), MK_DEFAULT(used_minutes),
          MK_FIELD(assigned_at))

}  // namespace mk::api::models

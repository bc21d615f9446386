// Subscription state, plan and billing records as the backend sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace mk::api::models

// The page's subscription commands: the state and the plans (which feed the recorder's limits),
// purchase, plan change, cancellation, card update, payment history and seats.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/subscription.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// The log target for every message of this file.
constexpr std::string_view kLog = "mirekoda_recorder::commands::subscription";

using api::models::Billing;
using api::models::ChangePlanPreview;
using api::models::Payment;
using api::models::RedirectUrl;
using api::models::Seat;
using api::models::SubscriptionPlan;
using api::models::SubscriptionState;

using OptText = std::optional<std::string>;

// A change of plan, seats or purchase may change what the recorder allows at once: read the
// workspace's state again and hand it to the limits. The change itself already succeeded, so a
// failed read only warns.
void refresh_limits(AppState& state, std::string_view command, const OptText& org) {
  // Reads the workspace's state for the same org the change used, so the limits follow that
  // workspace.
  auto fresh = api::subscription_state(*state.api_client, org);
  if (!fresh.ok()) {
    MK_LOG_WARN(kLog, "{}: limits refresh failed: {}", command, fresh.error().debug());
    return;
  }
  // Reached only on a successful read; a failed read leaves the limits as they were.
  state.subscription_limits.apply_state(org, *fresh);
}

// Reads the workspace's state, logs a one-line summary, hands it to the limits and answers it. A
// failed read is logged as a warning and then returned as the error.
Returns<SubscriptionState> subscription_get(Call& call, OptText org) {
  MK_TRY(auto state, call.state());
  auto got = api::subscription_state(*state->api_client, org);
  if (!got.ok()) {
    MK_LOG_WARN(kLog, "subscription_get failed: {}", got.error().debug());
    return std::move(got).error();
  }
  const SubscriptionState& s = *got;
  const auto& sub = s.subscription;
  // Each field goes through debug_text, so a state with no subscription logs its plan, status and
  // quota as absent rather than failing.
  MK_LOG_INFO(kLog, "subscription_get: plan={} status={} billing={} quota={}",
              json::debug_text(sub ? OptText(sub->plan_code) : std::nullopt),
              json::debug_text(sub ? OptText(sub->status) : std::nullopt),
              s.billing ? "present" : "null",
              json::debug_text(sub ? std::optional(sub->quota) : std::nullopt));
  // The workspace exactly as the page gave it: "" is not the personal workspace here.
  state->subscription_limits.apply_state(org, s);
  return answer_record(s);
}

// On success the plans go to the limits before the page gets them; a failure is logged and
// returned unchanged.
Returns<std::vector<SubscriptionPlan>> subscription_plans(Call& call) {
  MK_TRY(auto state, call.state());
  auto plans = api::subscription_plans(*state->api_client);
  if (!plans.ok()) {
    MK_LOG_WARN(kLog, "subscription_plans failed: {}", plans.error().debug());
    return std::move(plans).error();
  }
  MK_LOG_INFO(kLog, "subscription_plans: {} plans", plans->size());
  state->subscription_limits.apply_plans(*plans);
  return answer_record(*plans);
}

// The new state is applied with no workspace (std::nullopt), since this command takes no
// organizationGuid.
Returns<SubscriptionState> subscription_activate_free(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(SubscriptionState s, api::subscription_activate_free(*state->api_client));
  state->subscription_limits.apply_state(std::nullopt, s);
  return answer_record(s);
}

// Cancelling and resuming: the workspace's new state, applied with the workspace as given.
Returns<SubscriptionState> change_state(Call& call, const OptText& org,
                                        Result<SubscriptionState> (*change)(const api::ApiClient&,
                                                                            const OptText&)) {
  MK_TRY(auto state, call.state());
  MK_TRY(SubscriptionState s, change(*state->api_client, org));
  state->subscription_limits.apply_state(org, s);
  return answer_record(s);
}

Returns<SubscriptionState> subscription_cancel(Call& call, OptText org) {
  return change_state(call, org, api::subscription_cancel);
}
Returns<SubscriptionState> subscription_resume(Call& call, OptText org) {
  return change_state(call, org, api::subscription_resume);
}

// Only sets the limits' flag; no backend call is made.
Answer subscription_set_system_off(Call& call, bool off) {
  MK_TRY(auto state, call.state());
  state->subscription_limits.set_system_off(off);
  return nullptr;
}

// An absent seat count becomes 1. The limits are refreshed only after the backend accepted the
// purchase, and a failed refresh does not change the answer.
Returns<RedirectUrl> subscription_create(Call& call, std::string plan_code, OptText promo_code,
                                         std::optional<std::uint32_t> seats, OptText org,
                                         OptText billing_email) {
  MK_TRY(auto state, call.state());
  MK_TRY(RedirectUrl page,
         api::subscription_create(*state->api_client, plan_code, seats.value_or(1), promo_code, org,
                                  billing_email));
  refresh_limits(*state, "subscription_create", org);
  return answer_record(page);
}

// A preview changes nothing, so the limits are not refreshed.
Returns<ChangePlanPreview> subscription_change_plan_preview(Call& call, std::string plan_code,
                                                            std::optional<std::uint32_t> seats,
                                                            OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY(ChangePlanPreview preview, api::subscription_change_plan_preview(
                                        *state->api_client, plan_code, seats.value_or(1), org));
  return answer_record(preview);
}

// Here seats pass to the backend as an optional, absent or not, unlike create and the preview,
// where an absent count becomes 1.
Returns<Billing> subscription_change_plan(Call& call, std::string plan_code, OptText quote_id,
                                          std::optional<std::uint32_t> seats, OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY(Billing billing,
         api::subscription_change_plan(*state->api_client, plan_code, quote_id, seats, org));
  refresh_limits(*state, "subscription_change_plan", org);
  return answer_record(billing);
}

// Cancelling a pending plan change also refreshes the limits after it succeeds.
Returns<Billing> subscription_change_plan_cancel(Call& call, OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY(Billing billing, api::subscription_change_plan_cancel(*state->api_client, org));
  refresh_limits(*state, "subscription_change_plan_cancel", org);
  return answer_record(billing);
}

// Answers the page to open for a card update; the limits are left alone.
Returns<RedirectUrl> subscription_update_card(Call& call, OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY(RedirectUrl page, api::subscription_update_card(*state->api_client, org));
  return answer_record(page);
}

Returns<std::vector<Payment>> subscription_payments(Call& call, OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<Payment> payments, api::subscription_payments(*state->api_client, org));
  return answer_record(payments);
}

Returns<std::vector<Seat>> subscription_seats(Call& call, OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<Seat> seats, api::subscription_seats(*state->api_client, org));
  return answer_record(seats);
}

// Assigning a seat refreshes the limits after the backend accepts; a refresh failure only warns.
Answer subscription_seat_assign(Call& call, std::uint64_t user_id, OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::subscription_seat_assign(*state->api_client, user_id, org));
  refresh_limits(*state, "subscription_seat_assign", org);
  return nullptr;
}

// Same as subscription_seat_assign for releasing a seat.
Answer subscription_seat_release(Call& call, std::uint64_t user_id, OptText org) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::subscription_seat_release(*state->api_client, user_id, org));
  refresh_limits(*state, "subscription_seat_release", org);
  return nullptr;
}

// Every row runs as a Task; the workspace always comes from the key "organizationGuid".
const CommandRow kSubscriptionRows[] = {
    {.name = "subscription_get",
     .mode = Mode::Task,
     .handler = bind<subscription_get, "organizationGuid">},
    {.name = "subscription_plans", .mode = Mode::Task, .handler = bind<subscription_plans>},
    {.name = "subscription_activate_free",
     .mode = Mode::Task,
     .handler = bind<subscription_activate_free>},
    {.name = "subscription_cancel",
     .mode = Mode::Task,
     .handler = bind<subscription_cancel, "organizationGuid">},
    {.name = "subscription_resume",
     .mode = Mode::Task,
     .handler = bind<subscription_resume, "organizationGuid">},
    {.name = "subscription_set_system_off",
     .mode = Mode::Task,
     .handler = bind<subscription_set_system_off, "off">},
    {.name = "subscription_create",
     .mode = Mode::Task,
     .handler = bind<subscription_create, "planCode", "promoCode", "seats", "organizationGuid",
                     "billingEmail">},
    {.name = "subscription_change_plan_preview",
     .mode = Mode::Task,
     .handler = bind<subscription_change_plan_preview, "planCode", "seats", "organizationGuid">},
    {.name = "subscription_change_plan",
     .mode = Mode::Task,
     .handler = bind<subscription_change_plan, "planCode", "quoteId", "seats", "organizationGuid">},
    {.name = "subscription_change_plan_cancel",
     .mode = Mode::Task,
     .handler = bind<subscription_change_plan_cancel, "organizationGuid">},
    {.name = "subscription_update_card",
     .mode = Mode::Task,
     .handler = bind<subscription_update_card, "organizationGuid">},
    {.name = "subscription_payments",
     .mode = Mode::Task,
     .handler = bind<subscription_payments, "organizationGuid">},
    {.name = "subscription_seats",
     .mode = Mode::Task,
     .handler = bind<subscription_seats, "organizationGuid">},
    {.name = "subscription_seat_assign",
     .mode = Mode::Task,
     .handler = bind<subscription_seat_assign, "userId", "organizationGuid">},
    {.name = "subscription_seat_release",
     .mode = Mode::Task,
     .handler = bind<subscription_seat_release, "userId", "organizationGuid">},
};

}  // namespace

// The area's table, for all_rows to join.
std::span<const CommandRow> subscription_rows() { return kSubscriptionRows; }

}  // namespace mk::commands

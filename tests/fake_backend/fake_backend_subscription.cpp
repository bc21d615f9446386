// The backend test server's subscriptions: plans, each workspace's subscription and billing,
// purchases, plan changes, payments and seats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/emails.hpp"
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using ordered = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// One billing period of exactly 30 days. Every new subscription or billing record ends its period
// this far after `now`, and `period_end` defaults to it.
constexpr auto kPeriod = std::chrono::hours(24 * 30);
// The same period counted in days, used as the proration denominator. It must stay equal to
// kPeriod, or charges stop matching the period dates.
constexpr int kPeriodDays = 30;
// A quote from change-plan/preview can be spent only before preview time plus this; after that the
// change refuses it with quote_expired.
constexpr auto kQuoteLife = std::chrono::minutes(10);
constexpr std::string_view kPromo = "WELCOME";  // 10 % off the first payment
// With no organization_guid in the body or query, the caller's own workspace is this prefix plus
// the user id; user 7 gets "personal-7".
constexpr std::string_view kPersonalPrefix = "personal-";

// The catalog served until set_plans replaces it. "free" is never purchasable. "pro" has no
// monthly_quota_minutes and no chat_questions_per_period, so its subscriptions get a null quota
// limit and null chat_questions.
constexpr const char* kDefaultPlans = R"([
{"code":"free","name":"Бесплатный","price_rub":0,"is_public":true,
 "entitlements":{"max_recording_minutes":30,"features":[],"retention_days":30}},
{"code":"standard","name":"Стандарт","price_rub":990,"is_public":true,
 "entitlements":{"max_recording_minutes":240,"quota_minutes":600,"monthly_quota_minutes":600,
  "features":["reports","chat"],"retention_days":90,"max_seats":10,
  "chat_questions_per_period":50,"max_reports_per_conference":3}},
{"code":"pro","name":"Профи","price_rub":2490,"is_public":true,
 "entitlements":{"features":["reports","chat","mcp","api"],"max_seats":50,
  "max_reports_per_conference":10}}
])";

// Pairs an HTTP status with the error body that key_body builds from `key`.
std::pair<int, std::string> refusal(int status, std::string_view key) {
  return {status, key_body(key)};
}

// The backend's validation error on one body field, as its framework words it.
std::pair<int, std::string> invalid_field(std::string_view field) {
  // Only the field name in "loc" varies; the message and type are fixed to the email case.
  return {422,
          ordered{{"detail", ordered::array({ordered{{"loc", ordered::array({"body", field})},
                                                     {"msg", "value is not a valid email address"},
                                                     {"type", "value_error.email"}}})}}
              .dump()};
}

// Formats in UTC to whole seconds with no zone suffix, so the epoch gives "1970-01-01T00:00:00".
// The 32-byte buffer holds the 19 characters.
std::string iso_at(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Reads the iso_at format back as UTC through timegm. Text after the seconds is not checked, and
// any mismatch before them gives nullopt.
std::optional<Clock::time_point> parse_iso(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  return Clock::from_time_t(::timegm(&tm));
}

// Two decimals as text, as the backend sends amounts: 990 * 0.9 gives "891.00".
std::string money(double roubles) { return fmt::format("{:.2f}", roubles); }

// Returns the first plan whose "code" matches. When plans is not an array, as after set_plans gets
// unparsable text, every lookup yields nullptr.
const ordered* find_plan(const ordered& plans, const std::string& code) {
  if (!plans.is_array()) return nullptr;
  for (const auto& plan : plans) {
    if (plan.is_object() && plan.value("code", std::string()) == code) return &plan;
  }
  return nullptr;
}

// A missing or non-numeric "price_rub" counts as a free plan at 0.
double price_of(const ordered& plan) {
  const auto it = plan.find("price_rub");
  return it != plan.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Only non-negative integers count. A missing key, a negative or a fractional value gives nullopt,
// which callers read as "no limit".
std::optional<std::uint32_t> entitlement(const ordered& plan, const char* key) {
  const auto ent = plan.find("entitlements");
  if (ent == plan.end() || !ent->is_object()) return std::nullopt;
  const auto it = ent->find(key);
  if (it == ent->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint32_t>();
}

// A plan without "is_public" counts as public. Only the "free" code is excluded outright.
bool purchasable(const ordered& plan) {
  return plan.value("code", std::string()) != "free" && plan.value("is_public", true);
}

// Copies the member if present, so a present JSON null stays null, as does a missing key.
ordered text_or_null(const ordered& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() ? *it : ordered(nullptr);
}

// The card that a finished purchase (4242) or card update (4444) leaves on file.
ordered card_method(bool updated) {
  // The two cards differ in every card field, so a test can tell from payment_method whether a
  // card update went through.
  const char* last4 = updated ? "4444" : "4242";
  return ordered{{"type", "card"},
                 {"title", fmt::format("•• {}", last4)},
                 {"card",
                  {{"first6", updated ? "555555" : "424242"},
                   {"last4", last4},
                   {"card_type", updated ? "MasterCard" : "Visa"},
                   {"expiry_month", "12"},
                   {"expiry_year", "2030"}}}};
}

}  // namespace

// All subscription state of the fake server, reached only through subscriptions_locked while mu_
// is held. Workspaces, checkouts and quotes are keyed by their string ids.
struct FakeBackend::SubscriptionsState {
  // One taken seat: who holds it and when it was given, in iso_at form.
  struct Holder {
    std::int64_t user_id = 0;
    std::string assigned_at;
  };
  // The size of `seats` is the workspace's seat count. Each slot is either empty or held by one
  // user.
  struct Org {
    ordered subscription;                  // null: none
    ordered billing;                       // null: none
    // When set, it replaces the computed seats_summary in every state answer until the
    // subscription is replaced.
    std::optional<ordered> seats_summary;  // as a test set it
    std::vector<std::optional<Holder>> seats;
    std::vector<ordered> payments;  // newest first
    // Anchors proration and the period written into payments. It is kept apart from the JSON
    // strings so arithmetic needs no parsing.
    Clock::time_point period_end;
  };
  // Made by /subscription/create or /update-card. It stays pending until complete_checkout marks
  // it done, which happens at most once.
  struct Checkout {
    bool card = false;  // a card update, else a purchase
    std::string org;
    std::string plan_code;
    std::uint32_t seats = 1;
    bool promo = false;
    bool done = false;
  };
  // Recorded by change-plan/preview. A later change may present it only for the same workspace,
  // plan and seat count.
  struct Quote {
    std::string org;
    std::string plan_code;
    std::uint32_t seats = 1;
    Clock::time_point expires_at;
    bool spent = false;
  };

  // plans_text is what GET /subscription/plans returns verbatim. After set_plans it is the raw
  // text given, even if `plans` failed to parse.
  ordered plans = ordered::parse(kDefaultPlans);
  std::string plans_text = plans.dump();
  std::map<std::string, Org> orgs;
  std::map<std::string, Checkout> checkouts;
  std::map<std::string, Quote> quotes;
  // One counter for all three id kinds, so ids never repeat across kinds: a checkout, a preview
  // and a payment in turn get chk-1, q-2 and pay-3.
  std::uint64_t next_id = 1;

  // Creates an empty Org on first access, with null subscription and billing and no seats. Reading
  // an unknown workspace therefore adds it to the map.
  Org& org(const std::string& guid) { return orgs[guid]; }

  // Seats follow the subscription's count; holders past it lose theirs.
  void fit_seats(Org& o) {
    std::size_t count = 1;
    if (o.subscription.is_object()) {
      const auto it = o.subscription.find("seats");
      if (it != o.subscription.end() && it->is_number_unsigned()) count = it->get<std::size_t>();
    }
    o.seats.resize(count);
  }

  // True if any slot holds `user`; a user holds at most one slot because give checks this first.
  static bool holds(const Org& o, std::int64_t user) {
    return std::any_of(o.seats.begin(), o.seats.end(),
                       [user](const auto& h) { return h && h->user_id == user; });
  }
  // Counts held slots, so seats.size() minus this is the number of free seats.
  static std::uint32_t assigned(const Org& o) {
    return static_cast<std::uint32_t>(
        std::count_if(o.seats.begin(), o.seats.end(), [](const auto& h) { return h.has_value(); }));
  }
  // Returns true without change if the user already holds a seat. Otherwise it fills the lowest
  // empty slot, and returns false when every slot is taken.
  static bool give(Org& o, std::int64_t user, const std::string& now) {
    if (holds(o, user)) return true;
    for (auto& slot : o.seats) {
      if (!slot) {
        slot = Holder{user, now};
        return true;
      }
    }
    return false;
  }

  // A fresh active subscription on `plan` for `seats`, its period starting `now`.
  static ordered subscription_on(const ordered& plan, std::uint32_t seats, Clock::time_point now) {
    const auto quota = entitlement(plan, "monthly_quota_minutes");
    const auto chat = entitlement(plan, "chat_questions_per_period");
    const ordered limit = quota ? ordered(*quota) : ordered(nullptr);
    return ordered{
        {"plan_code", plan.value("code", std::string())},
        {"status", "active"},
        {"period_start", iso_at(now)},
        {"period_end", iso_at(now + kPeriod)},
        {"quota", {{"limit_minutes", limit}, {"used_minutes", 0}, {"remaining_minutes", limit}}},
        {"cancelled", false},
        {"seats", seats},
        {"pending_seats", nullptr},
        {"has_seat", true},
        {"chat_questions",
         chat ? ordered{{"limit", *chat}, {"used", 0}, {"remaining", *chat}} : ordered(nullptr)},
        {"mcp_tool_calls", nullptr},
        {"plan", nullptr},
        {"granted", false},
        {"granted_until", nullptr}};
  }

  // Amount is the plan price times seats: standard with 3 seats is "2970.00". The next charge
  // repeats it at period end.
  static ordered billing_on(const ordered& plan, std::uint32_t seats, Clock::time_point now,
                            ordered method) {
    const std::string amount = money(price_of(plan) * seats);
    return ordered{{"status", "active"},
                   {"plan_code", plan.value("code", std::string())},
                   {"plan_name", plan.value("name", std::string())},
                   {"amount", amount},
                   {"currency", "RUB"},
                   {"current_period_start", iso_at(now)},
                   {"current_period_end", iso_at(now + kPeriod)},
                   {"next_charge_at", iso_at(now + kPeriod)},
                   {"next_charge_amount", amount},
                   {"cancel_at_period_end", false},
                   {"pending_plan_code", nullptr},
                   {"payment_method", std::move(method)},
                   {"last_attach_error", nullptr}};
  }

  // Fills only the fields the payment lacks, so test-supplied ids and dates stay. Inserting at the
  // front keeps `payments` newest first.
  void add_payment(Org& o, ordered payment, Clock::time_point now) {
    if (!payment.contains("payment_id")) payment["payment_id"] = fmt::format("pay-{}", next_id++);
    if (!payment.contains("attempt_number")) payment["attempt_number"] = 1;
    if (!payment.contains("created_at")) payment["created_at"] = iso_at(now);
    o.payments.insert(o.payments.begin(), std::move(payment));
  }

  // The payment's period is read from o.period_end, so callers must set that first;
  // complete_checkout does this before calling.
  ordered payment(const char* kind, double amount, Clock::time_point now, const Org& o) {
    return ordered{{"payment_id", fmt::format("pay-{}", next_id++)},
                   {"kind", kind},
                   {"attempt_number", 1},
                   {"amount", money(amount)},
                   {"status", "succeeded"},
                   {"period_start", iso_at(o.period_end - kPeriod)},
                   {"period_end", iso_at(o.period_end)},
                   {"failure_reason", nullptr},
                   {"created_at", iso_at(now)}};
  }
};

// Creates the state lazily on first use. Callers must already hold mu_, since this neither locks
// nor is guarded itself.
FakeBackend::SubscriptionsState& FakeBackend::subscriptions_locked() const {
  if (!subscriptions_) subscriptions_ = std::make_shared<SubscriptionsState>();
  return *subscriptions_;
}

// --- Seeding and observations -------------------------------------------------------------------

void FakeBackend::set_plans(std::string json_array) {
  std::lock_guard lock(mu_);
  auto& st = subscriptions_locked();
  st.plans = ordered::parse(json_array, nullptr, false);
  st.plans_text = std::move(json_array);
}

// Parsing happens before the lock, and malformed JSON throws out of this call. A missing
// "subscription" or "billing" key sets that part to null. `period_end` is taken from the given
// subscription when it parses, else it is now plus one period. fit_seats keeps existing holders
// that still fit.
void FakeBackend::set_subscription(const std::string& org_guid, const std::string& state_json) {
  const ordered given = ordered::parse(state_json);
  std::lock_guard lock(mu_);
  auto& st = subscriptions_locked();
  auto& o = st.org(org_guid);
  o.subscription = given.value("subscription", ordered(nullptr));
  o.billing = given.value("billing", ordered(nullptr));
  o.seats_summary.reset();
  if (given.contains("seats_summary")) o.seats_summary = given["seats_summary"];
  const auto now = Clock::now() + clock_offset_;
  o.period_end = now + kPeriod;
  if (o.subscription.is_object() && o.subscription.contains("period_end") &&
      o.subscription["period_end"].is_string()) {
    if (const auto end = parse_iso(o.subscription["period_end"].get<std::string>())) {
      o.period_end = *end;
    }
  }
  st.fit_seats(o);
}

// Returns false only for an unknown plan code. Free plans get no billing record, and all seats
// start empty, with no seat given to the owner.
bool FakeBackend::start_subscription(const std::string& org_guid, const std::string& plan_code,
                                     std::uint32_t seats) {
  std::lock_guard lock(mu_);
  auto& st = subscriptions_locked();
  const ordered* plan = find_plan(st.plans, plan_code);
  if (plan == nullptr) return false;
  const auto now = Clock::now() + clock_offset_;
  auto& o = st.org(org_guid);
  o.subscription = SubscriptionsState::subscription_on(*plan, seats, now);
  o.billing = plan_code == "free"
                  ? ordered(nullptr)
                  : SubscriptionsState::billing_on(*plan, seats, now, card_method(false));
  o.seats_summary.reset();
  o.period_end = now + kPeriod;
  o.seats.assign(seats, std::nullopt);
  return true;
}

bool FakeBackend::give_seat(const std::string& org_guid, std::int64_t user_id) {
  std::lock_guard lock(mu_);
  auto& o = subscriptions_locked().org(org_guid);
  // Seats can only be handed out once the workspace has some subscription object.
  if (!o.subscription.is_object()) return false;
  return SubscriptionsState::give(o, user_id, iso_at(Clock::now() + clock_offset_));
}

// Unknown ids and completed checkouts both read as not pending.
bool FakeBackend::checkout_pending(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto& all = subscriptions_locked().checkouts;
  const auto it = all.find(id);
  return it != all.end() && !it->second.done;
}

bool FakeBackend::complete_checkout(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& st = subscriptions_locked();
  const auto it = st.checkouts.find(id);
  // A checkout completes at most once; an unknown id also gives false.
  if (it == st.checkouts.end() || it->second.done) return false;
  auto& c = it->second;
  // Marked done before the checks below, so a completion that then fails cannot be retried with
  // the same id.
  c.done = true;
  auto& o = st.org(c.org);
  const auto now = Clock::now() + clock_offset_;
  if (c.card) {
    // A card update needs the billing record to still exist when the test completes it.
    if (!o.billing.is_object()) return false;  // the subscription went away meanwhile
    o.billing["payment_method"] = card_method(true);
    o.billing["last_attach_error"] = nullptr;
    // A card update is recorded as a succeeded payment of 1.00 of kind "card_update".
    st.add_payment(o, st.payment("card_update", 1.0, now, o), now);
    return true;
  }
  const ordered* plan = find_plan(st.plans, c.plan_code);
  if (plan == nullptr) return false;
  o.subscription = SubscriptionsState::subscription_on(*plan, c.seats, now);
  o.billing = SubscriptionsState::billing_on(*plan, c.seats, now, card_method(false));
  o.seats_summary.reset();
  o.period_end = now + kPeriod;
  // A purchase replaces any earlier subscription outright, with every seat emptied first.
  o.seats.assign(c.seats, std::nullopt);
  const auto owner = workspace_owner_locked(c.org, std::nullopt);
  // In a workspace with a member list, the owner takes the first seat of the new subscription.
  if (team_members_locked(c.org) && owner) SubscriptionsState::give(o, *owner, iso_at(now));
  const double full = price_of(*plan) * c.seats;
  // The promo takes 10 % off this first payment only, while billing keeps the full amount:
  // standard with 1 seat and the promo pays "891.00" but bills "990.00".
  st.add_payment(o, st.payment("initial", c.promo ? full * 0.9 : full, now, o), now);
  return true;
}

void FakeBackend::expire_quotes() {
  std::lock_guard lock(mu_);
  // Sets every quote's expiry to the epoch, so any later change presenting one fails with
  // quote_expired.
  for (auto& [id, quote] : subscriptions_locked().quotes) quote.expires_at = Clock::time_point{};
}

void FakeBackend::add_payment(const std::string& org_guid, const std::string& payment_json) {
  ordered payment = ordered::parse(payment_json);
  std::lock_guard lock(mu_);
  auto& st = subscriptions_locked();
  // Missing payment_id, attempt_number and created_at are filled in, and the payment goes first in
  // the list.
  st.add_payment(st.org(org_guid), std::move(payment), Clock::now() + clock_offset_);
}

std::string FakeBackend::subscription(const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  const auto owner = workspace_owner_locked(org_guid, std::nullopt);
  // Answers as seen by the workspace owner, or by user 0 when the owner is unknown.
  return subscription_state_locked(org_guid, owner.value_or(0));
}

// Checks in a fixed order: no subscription, then a plan without "mcp" (an unknown plan code
// included), then no seat. Workspaces without a member list never reach the seat check.
std::optional<std::string> FakeBackend::mcp_refusal_locked(const std::string& org_guid,
                                                           std::int64_t viewer) const {
  auto& st = subscriptions_locked();
  const auto& o = st.org(org_guid);
  if (!o.subscription.is_object()) return "subscription_required";
  const ordered* plan = find_plan(st.plans, o.subscription.value("plan_code", std::string()));
  const auto has_mcp = [](const ordered& p) {
    const auto ent = p.find("entitlements");
    if (ent == p.end() || !ent->is_object()) return false;
    const auto features = ent->find("features");
    return features != ent->end() && features->is_array() &&
           std::find(features->begin(), features->end(), "mcp") != features->end();
  };
  if (plan == nullptr || !has_mcp(*plan)) return "plan_no_mcp";
  if (team_members_locked(org_guid) && !SubscriptionsState::holds(o, viewer)) return "no_seat";
  return std::nullopt;
}

std::string FakeBackend::subscription_state_locked(const std::string& org_guid,
                                                   std::int64_t viewer) const {
  auto& o = subscriptions_locked().org(org_guid);
  const auto members = team_members_locked(org_guid);
  // Works on a copy, so the per-viewer has_seat is never written back to the stored subscription.
  ordered sub = o.subscription;
  ordered summary = nullptr;
  if (sub.is_object() && members) {
    // has_seat is recomputed only in workspaces with a member list. Otherwise the stored value
    // stays, which is true from subscription_on.
    sub["has_seat"] = SubscriptionsState::holds(o, viewer);
    const auto seats = static_cast<std::uint32_t>(o.seats.size());
    const std::uint32_t given = SubscriptionsState::assigned(o);
    // The owner is counted with the members and a set removes duplicates. With 3 seats, owner 4
    // holding one and members {5, 6}, the summary is assigned 1, free 2 and members_without_seat
    // 2.
    std::set<std::int64_t> people(members->begin(), members->end());
    if (const auto owner = workspace_owner_locked(org_guid, std::nullopt)) people.insert(*owner);
    const auto without = static_cast<std::uint32_t>(
        std::count_if(people.begin(), people.end(),
                      [&o](std::int64_t id) { return !SubscriptionsState::holds(o, id); }));
    summary = ordered{{"seats", seats},
                      {"assigned", given},
                      {"free", seats - given},
                      {"members_without_seat", without}};
  }
  // A test-set summary wins even over a computed one, and even when there is no subscription.
  if (o.seats_summary) summary = *o.seats_summary;
  return ordered{{"subscription", sub}, {"billing", o.billing}, {"seats_summary", summary}}.dump();
}

// --- Route answers ------------------------------------------------------------------------------

std::pair<int, std::string> FakeBackend::subscription_answer(
    std::int64_t user_id, const std::string& method, const std::string& path,
    const std::optional<std::string>& org_query, const std::string& body) {
  // An empty body reads as an empty object. An unparsable body becomes a discarded value, which
  // fails the object check and gives 422.
  const ordered parsed = body.empty() ? ordered::object() : ordered::parse(body, nullptr, false);
  if (!parsed.is_object()) return refusal(422, "invalid_input_data");

  // The workspace: the body's, else the query's, else the caller's own.
  std::string org = fmt::format("{}{}", kPersonalPrefix, user_id);
  // A non-string organization_guid is refused rather than falling back to the query.
  if (const auto it = parsed.find("organization_guid"); it != parsed.end()) {
    if (!it->is_string()) return refusal(422, "invalid_input_data");
    org = it->get<std::string>();
  } else if (org_query) {
    org = *org_query;
  }

  std::lock_guard lock(mu_);
  auto& st = subscriptions_locked();
  const auto now = Clock::now() + clock_offset_;

  // The catalog is answered before any role check, so any caller may read it.
  if (method == "GET" && path == "/subscription/plans") return {200, st.plans_text};

  // POST "/subscription": the free plan, always for the caller's own workspace.
  if (method == "POST" && path == "/subscription") {
    // This route only ever starts the free plan; any other code, or none, is invalid input.
    if (!parsed.contains("plan_code") || parsed["plan_code"] != "free") {
      return refusal(422, "invalid_input_data");
    }
    // The body's or query's workspace is ignored here, and the free plan always lands in the
    // caller's personal workspace.
    org = fmt::format("{}{}", kPersonalPrefix, user_id);
    auto& o = st.org(org);
    // Only an active subscription blocks this, whatever its plan. After setup, control falls
    // through to the role check and the /subscription answer below.
    if (o.subscription.is_object() && o.subscription.value("status", "") == "active") {
      return refusal(400, "subscription_already_active");
    }
    const ordered* free = find_plan(st.plans, "free");
    if (free == nullptr) return refusal(404, "plan_not_found");
    o.subscription = SubscriptionsState::subscription_on(*free, 1, now);
    o.billing = nullptr;
    o.period_end = now + kPeriod;
    o.seats.assign(1, std::nullopt);
  }

  const auto role = role_of_locked(org, user_id);
  // A caller with no role in the workspace gets not-found, so the workspace's existence is not
  // revealed.
  if (!role) return refusal(404, "item_not_found");
  const auto members = team_members_locked(org);
  const bool team = members.has_value();
  const bool manages = *role == "owner" || *role == "admin";
  auto& o = st.org(org);
  // Any subscription whose plan code is not "free" counts as paid, whatever its status.
  const bool paid = o.subscription.is_object() && o.subscription.value("plan_code", "") != "free";

  // Any other method on /subscription, POST included, answers with the caller's view of the state.
  if (path == "/subscription") return {200, subscription_state_locked(org, user_id)};
  if (method == "GET" && path == "/subscription/seats") {
    // The seat list needs a workspace with a member list and some subscription. Any member may
    // read it, not only managers.
    if (!team || !o.subscription.is_object()) {
      return refusal(400, "organization_subscription_required");
    }
    auto list = ordered::array();
    for (std::size_t i = 0; i < o.seats.size(); ++i) {
      const auto& h = o.seats[i];
      // Empty slots and holders unknown to users_ both get a null email.
      const auto user = h ? users_.find(h->user_id) : users_.end();
      list.push_back(
          ordered{{"seat_id", i + 1},
                  {"user_id", h ? ordered(h->user_id) : ordered(nullptr)},
                  {"email", user != users_.end() ? ordered(user->second.email) : ordered(nullptr)},
                  {"used_minutes", 0},
                  {"assigned_at", h ? ordered(h->assigned_at) : ordered(nullptr)}});
    }
    return {200, list.dump()};
  }

  // Every route below is for owners and admins only.
  if (!manages) return refusal(403, "not_enough_access_rights");

  if (method == "GET" && path == "/subscription/payments") {
    auto list = ordered::array();
    for (const auto& p : o.payments) list.push_back(p);
    return {200, list.dump()};
  }

  if (path == "/subscription/cancel" || path == "/subscription/resume") {
    if (!o.subscription.is_object()) return refusal(404, "item_not_found");
    // Free subscriptions can be neither cancelled nor resumed.
    if (!paid) return refusal(400, "plan_not_cancellable");
    const bool cancel = path == "/subscription/cancel";
    const bool cancelled = o.subscription.value("cancelled", false);
    if (cancel && cancelled) return refusal(400, "subscription_canceled");
    if (!cancel && !cancelled) return refusal(400, "subscription_not_canceled");
    // Cancelling only flags the subscription and billing for the end of the period, and resuming
    // clears the flags; nothing else changes.
    o.subscription["cancelled"] = cancel;
    if (o.billing.is_object()) o.billing["cancel_at_period_end"] = cancel;
    return {200, subscription_state_locked(org, user_id)};
  }

  if (path == "/subscription/update-card") {
    // A card update needs a paid plan with a billing record; the card itself changes only when the
    // checkout completes.
    if (!paid || !o.billing.is_object()) return refusal(404, "item_not_found");
    const std::string id = fmt::format("chk-{}", st.next_id++);
    st.checkouts[id] = {.card = true, .org = org};
    return {200, ordered{{"redirect_url", fmt::format("{}/_test/pay/{}", url(), id)}}.dump()};
  }

  // The plan and seat count a purchase, preview or change asks for.
  const auto wanted_plan = [&]() -> std::pair<const ordered*, std::optional<std::string>> {
    if (!parsed.contains("plan_code") || !parsed["plan_code"].is_string()) {
      return {nullptr, "invalid_input_data"};
    }
    const ordered* plan = find_plan(st.plans, parsed["plan_code"].get<std::string>());
    if (plan == nullptr) return {nullptr, "plan_not_found"};
    if (!purchasable(*plan)) return {nullptr, "plan_not_purchasable"};
    return {plan, std::nullopt};
  };
  // A missing "seats" means 1. Otherwise it must be an unsigned integer from 1 to 100000.
  const auto wanted_seats = [&]() -> std::optional<std::uint32_t> {
    const auto it = parsed.find("seats");
    if (it == parsed.end()) return 1;
    if (!it->is_number_unsigned() || *it == 0 || it->get<std::uint64_t>() > 100000) {
      return std::nullopt;
    }
    return it->get<std::uint32_t>();
  };
  // Personal workspaces allow exactly one seat. Team workspaces allow up to the plan's max_seats,
  // or any count when the plan sets none.
  const auto seats_fit = [&](const ordered& plan, std::uint32_t seats) {
    if (!team) return seats == 1;
    const auto max = entitlement(plan, "max_seats");
    return !max || seats <= *max;
  };

  if (path == "/subscription/create") {
    const auto [plan, refused] = wanted_plan();
    if (refused) return refusal(*refused == "plan_not_found" ? 404 : 400, *refused);
    const auto seats = wanted_seats();
    if (!seats || !seats_fit(*plan, *seats)) return refusal(400, "invalid_input_data");
    // Only an active paid plan blocks a purchase, so a free subscription can be bought over.
    if (paid && o.subscription.value("status", "") == "active") {
      return refusal(400, "subscription_already_active");
    }
    bool promo = false;
    if (const auto it = parsed.find("promo_code"); it != parsed.end()) {
      // The promo code must match kPromo exactly, case included; any other value, or a non-string,
      // is refused.
      if (!it->is_string() || it->get<std::string>() != kPromo) {
        return refusal(400, "promo_not_found");
      }
      promo = true;
    }
    if (const auto it = parsed.find("billing_email"); it != parsed.end()) {
      // Only billing_email is checked, and plausible_email decides; the address is not stored.
      if (!it->is_string() || !plausible_email(it->get<std::string>())) {
        return invalid_field("billing_email");
      }
    }
    const std::string id = fmt::format("chk-{}", st.next_id++);
    // Nothing about the workspace changes until the checkout completes through its redirect.
    st.checkouts[id] = {.card = false,
                        .org = org,
                        .plan_code = plan->value("code", std::string()),
                        .seats = *seats,
                        .promo = promo};
    return {200, ordered{{"redirect_url", fmt::format("{}/_test/pay/{}", url(), id)}}.dump()};
  }

  if (path == "/subscription/change-plan/cancel") {
    if (!paid || !o.billing.is_object()) return refusal(404, "item_not_found");
    // A scheduled change is a pending plan code, a pending seat count, or both. Cancelling clears
    // both and puts the next charge back to the current amount.
    const bool pending = !o.billing.value("pending_plan_code", ordered(nullptr)).is_null() ||
                         !o.subscription.value("pending_seats", ordered(nullptr)).is_null();
    if (!pending) return refusal(400, "plan_not_cancellable");
    o.billing["pending_plan_code"] = nullptr;
    o.billing["next_charge_amount"] = o.billing.value("amount", ordered(nullptr));
    o.subscription["pending_seats"] = nullptr;
    return {200, o.billing.dump()};
  }

  if (path == "/subscription/change-plan/preview" || path == "/subscription/change-plan") {
    if (!paid || !o.billing.is_object()) return refusal(404, "item_not_found");
    const auto [plan, refused] = wanted_plan();
    if (refused) return refusal(*refused == "plan_not_found" ? 404 : 400, *refused);
    const auto seats = wanted_seats();
    // A new seat count may not drop below the seats already given out.
    if (!seats || !seats_fit(*plan, *seats) || *seats < SubscriptionsState::assigned(o)) {
      return refusal(400, "invalid_input_data");
    }
    const std::string code = plan->value("code", std::string());
    const std::string current_code = o.subscription.value("plan_code", "");
    const auto current_seats = static_cast<std::uint32_t>(o.seats.size());
    // Only the same plan with the same seat count is a non-change. A seat change alone on the same
    // plan is allowed.
    if (code == current_code && *seats == current_seats) return refusal(400, "plan_unchanged");
    const ordered* current = find_plan(st.plans, current_code);
    // The current cost uses today's catalog price times today's seat count, and counts as 0 if the
    // current plan is gone from the catalog.
    const double current_amount = current ? price_of(*current) * current_seats : 0.0;
    const double new_amount = price_of(*plan) * *seats;
    // Only a strictly higher total is an upgrade. An equal-priced switch is scheduled like a
    // downgrade.
    const bool upgrade = new_amount > current_amount;
    // Hours left are rounded up to whole days and clamped to 0..30: 100 hours give (100+23)/24 = 5
    // days, so standard to pro at 1 seat charges (2490-990)*5/30 = 250.00.
    const auto left = std::chrono::duration_cast<std::chrono::hours>(o.period_end - now).count();
    const int remaining_days =
        std::clamp(static_cast<int>((left + 23) / 24), 0, kPeriodDays);  // whole days, rounded up
    const double charge = (new_amount - current_amount) * remaining_days / kPeriodDays;

    if (path == "/subscription/change-plan/preview") {
      const std::string id = fmt::format("q-{}", st.next_id++);
      // Every preview records a new quote, upgrades and downgrades alike. The quote's expiry
      // matches the expires_at in the answer.
      st.quotes[id] = {
          .org = org, .plan_code = code, .seats = *seats, .expires_at = now + kQuoteLife};
      ordered breakdown = nullptr;
      // Only upgrades charge now, so only they carry a breakdown. A downgrade takes effect at
      // period end.
      if (upgrade) {
        breakdown = ordered{{"new_plan_amount", money(new_amount)},
                            {"current_plan_amount", money(current_amount)},
                            {"remaining_days", remaining_days},
                            {"period_days", kPeriodDays},
                            {"new_seats", *seats},
                            {"current_seats", current_seats}};
      }
      return {200, ordered{{"kind", upgrade ? "upgrade" : "downgrade"},
                           {"plan_code", code},
                           {"plan_name", plan->value("name", std::string())},
                           {"currency", "RUB"},
                           {"charge_now", upgrade ? ordered(money(charge)) : ordered(nullptr)},
                           {"charge_now_breakdown", breakdown},
                           {"effective_at", iso_at(upgrade ? now : o.period_end)},
                           {"next_charge_at", iso_at(o.period_end)},
                           {"next_charge_amount", money(new_amount)},
                           {"payment_method", text_or_null(o.billing, "payment_method")},
                           {"expires_at", iso_at(now + kQuoteLife)},
                           {"quote_id", id}}
                       .dump()};
    }

    // The change itself; a quote given must be this change's, unspent and in time.
    if (const auto it = parsed.find("quote_id"); it != parsed.end()) {
      // A non-string quote_id is treated like an unknown one. Expired, spent and foreign quotes
      // all give quote_expired.
      const auto q = it->is_string() ? st.quotes.find(it->get<std::string>()) : st.quotes.end();
      if (q == st.quotes.end() || q->second.spent || now >= q->second.expires_at ||
          q->second.org != org) {
        return refusal(400, "quote_expired");
      }
      if (q->second.plan_code != code || q->second.seats != *seats) {
        return refusal(400, "invalid_input_data");
      }
      // The quote is marked spent before the card check below, so a card_required refusal still
      // uses it up.
      q->second.spent = true;
    }
    // An upgrade applies at once and needs a card on file.
    if (upgrade) {
      if (text_or_null(o.billing, "payment_method").is_null()) {
        return refusal(400, "card_required");
      }
      o.subscription["plan_code"] = code;
      o.subscription["seats"] = *seats;
      o.subscription["pending_seats"] = nullptr;
      const auto quota = entitlement(*plan, "monthly_quota_minutes");
      // Limit and remaining are reset to the new plan's quota, while used_minutes keeps its value.
      o.subscription["quota"]["limit_minutes"] = quota ? ordered(*quota) : ordered(nullptr);
      o.subscription["quota"]["remaining_minutes"] = quota ? ordered(*quota) : ordered(nullptr);
      // fit_seats trims slots from the end, so when seats shrink, a holder in a dropped slot loses
      // the seat even if earlier slots are empty.
      st.fit_seats(o);
      o.billing["plan_code"] = code;
      o.billing["plan_name"] = plan->value("name", std::string());
      o.billing["amount"] = money(new_amount);
      o.billing["next_charge_amount"] = money(new_amount);
      o.billing["pending_plan_code"] = nullptr;
      // The prorated charge is recorded as a payment against the current period.
      st.add_payment(o, st.payment("upgrade", charge, now, o), now);
    } else {
      // A downgrade only records what is pending; the plan, amount and seat slots stay as they are
      // here.
      o.billing["pending_plan_code"] = code;
      o.billing["next_charge_amount"] = money(new_amount);
      // pending_seats is set only when the seat count actually changes.
      o.subscription["pending_seats"] =
          *seats != current_seats ? ordered(*seats) : ordered(nullptr);
    }
    return {200, o.billing.dump()};
  }

  if (path == "/subscription/seats/assign" || path == "/subscription/seats/release") {
    const auto it = parsed.find("user_id");
    // user_id must be a JSON integer; anything else is refused with 422 before the workspace
    // checks.
    if (it == parsed.end() || !it->is_number_integer()) return refusal(422, "invalid_input_data");
    if (!team || !o.subscription.is_object()) {
      return refusal(400, "organization_subscription_required");
    }
    const auto target = it->get<std::int64_t>();
    const auto owner = workspace_owner_locked(org, std::nullopt);
    // The owner may hold a seat even if absent from the member list.
    const bool member = (owner && *owner == target) ||
                        std::find(members->begin(), members->end(), target) != members->end();
    if (!member) return refusal(404, "item_not_found");
    if (path == "/subscription/seats/assign") {
      // Assigning to someone who already holds a seat succeeds without using another slot.
      if (!SubscriptionsState::give(o, target, iso_at(now))) return refusal(400, "no_free_seats");
    } else {
      const auto held = std::find_if(o.seats.begin(), o.seats.end(),
                                     [target](const auto& h) { return h && h->user_id == target; });
      if (held == o.seats.end()) return refusal(404, "item_not_found");
      // Release empties the slot in place, so other holders keep their positions and seat ids.
      held->reset();
    }
    return {204, ""};
  }

  // Any path or method not matched above, for a manager, is not found.
  return refusal(404, "item_not_found");
}

}  // namespace mk::testing

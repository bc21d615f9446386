/*
 * Implements SubscriptionLimits. Commands and the poller supply subscription states, and
 * `recompute` turns the current state and cached plans into the two shared cells. Per-workspace
 * states are kept only for cooldown decisions. Their keys come from the personal-space id learnt
 * by `note_workspaces`. While a recording runs, its workspace decides which applied states become
 * current.
 */
#include "state/subscription_limits.hpp"

#include <utility>

namespace mk {
namespace {

using api::models::SubscriptionPlan;
using api::models::SubscriptionState;

constexpr std::uint64_t kMsPerMinute = 60'000;
constexpr std::uint64_t kPollerGraceSecs = 10;  // a command's fresher state wins over the poller's
constexpr std::string_view kFreePlanCode = "free";
constexpr std::string_view kPersonalType = "personal";

// Converts whole minutes to milliseconds: 45 minutes gives 2,700,000 ms. A plan without a minute
// limit gives 0, which means no limit.
std::uint64_t plan_limit_ms(const SubscriptionPlan& plan) {
  const auto& minutes = plan.entitlements.max_recording_minutes;
  return minutes ? std::uint64_t{*minutes} * kMsPerMinute : 0;
}

// The order of sources is: no subscription gives the default; a plan embedded in the subscription
// comes next; then the cached list by code. An unknown code gets the default only when it is
// "free", otherwise 0 (no limit).
std::uint64_t compute_limit_ms(const std::optional<SubscriptionState>& state,
                               const std::optional<std::vector<SubscriptionPlan>>& plans) {
  if (!state || !state->subscription) return SubscriptionLimits::kDefaultMaxRecordingMs;
  const auto& sub = *state->subscription;
  if (sub.plan) return plan_limit_ms(*sub.plan);
  if (plans) {
    for (const auto& plan : *plans) {
      if (plan.code == sub.plan_code) return plan_limit_ms(plan);
    }
  }
  return sub.plan_code == kFreePlanCode ? SubscriptionLimits::kDefaultMaxRecordingMs : 0;
}

// No state or no subscription counts as the free plan.
bool compute_free_plan(const std::optional<SubscriptionState>& state) {
  if (!state || !state->subscription) return true;
  return state->subscription->plan_code == kFreePlanCode;
}

}  // namespace

SubscriptionLimits::SubscriptionLimits(const rt::Clock& clock) : clock_(clock) { recompute(); }

void SubscriptionLimits::recompute() {
  // Held over both reads and both stores, so the two cells always come from one snapshot.
  std::lock_guard serial(recompute_mu_);
  std::uint64_t limit_ms = 0;
  bool free_plan = false;
  const bool off = system_off_.load();
  state_.read([&](const std::optional<State>& state) {
    plans_.read([&](const std::optional<Plans>& plans) {
      // With limits off, the cells get 0 (no limit) and a non-free plan, whatever the state says.
      if (off) return;
      limit_ms = compute_limit_ms(state, plans);
      free_plan = compute_free_plan(state);
    });
  });
  max_recording_ms_->store(limit_ms);
  free_plan_->store(free_plan);
}

void SubscriptionLimits::apply_plans(const std::vector<api::models::SubscriptionPlan>& plans) {
  plans_.set(plans);
  recompute();
}

bool SubscriptionLimits::plans_cached() const {
  return plans_.read([](const std::optional<Plans>& plans) { return plans.has_value(); });
}

bool SubscriptionLimits::apply_state(const std::optional<std::string>& org,
                                     const api::models::SubscriptionState& state) {
  // Remembered even when it does not become current, so `cooldown_applies_for` still sees it.
  remember_org_state(org, state);
  const RecordingOrg rec = recording_org_.get();
  bool counts = true;
  switch (rec.kind) {
    case RecordingOrg::Kind::NotSet:
      break;
    case RecordingOrg::Kind::Personal:
      counts = is_personal(org);
      break;
    case RecordingOrg::Kind::Workspace:
      // If the recording targets the personal space's id, either name of that space counts.
      // Otherwise only an exact match does: recording in "w1", a state for none returns false.
      counts = is_personal(rec.workspace_id) ? is_personal(org)
                                             : org.has_value() && *org == rec.workspace_id;
      break;
  }
  if (!counts) return false;
  // Stamped before the state is set, so the poller's grace check covers this apply.
  state_applied_at_.store(rt::unix_seconds_or_zero(clock_));
  state_.set(state);
  recompute();
  return true;
}

bool SubscriptionLimits::apply_state_from_poller_at(const api::models::SubscriptionState& state,
                                                    std::uint64_t now_unix_secs) {
  const std::uint64_t applied_at = state_applied_at_.load();
  const std::uint64_t age = now_unix_secs > applied_at ? now_unix_secs - applied_at : 0;
  // Applied at 100 and now 105 gives age 5, so it is refused. A now of 0 gives age 0 and is also
  // refused.
  if (age < kPollerGraceSecs) return false;
  state_.set(state);
  recompute();
  return true;
}

void SubscriptionLimits::remember_org_state(const std::optional<std::string>& org,
                                            const api::models::SubscriptionState& state) {
  const std::string key = key_of(org);
  org_states_.write(
      [&](std::map<std::string, State>& states) { states.insert_or_assign(key, state); });
}

void SubscriptionLimits::note_workspaces(const std::vector<api::models::Organization>& workspaces,
                                         std::optional<std::int64_t> user_id) {
  std::string personal;
  if (user_id) {
    for (const auto& w : workspaces) {
      // The first match wins. A workspace with an empty guid is skipped, since an empty id marks
      // the personal space as unknown.
      if (w.type == kPersonalType && w.owner && w.owner->id == *user_id && !w.guid.empty()) {
        personal = w.guid;
        break;
      }
    }
  }
  personal_org_.set(std::move(personal));
}

bool SubscriptionLimits::is_personal(const std::optional<std::string>& org) const {
  if (!org) return true;
  // The empty string is rejected here because an unknown personal id is also stored as empty, and
  // the two would otherwise match.
  if (org->empty()) return false;
  return personal_org_.read([&](const std::string& personal) { return *org == personal; });
}

std::string SubscriptionLimits::key_of(const std::optional<std::string>& org) const {
  // The personal space under either name maps to "", and so does a literal "".
  return is_personal(org) ? std::string() : *org;
}

void SubscriptionLimits::set_recording_org(std::optional<std::string> org) {
  RecordingOrg rec;
  if (org) {
    rec.kind = RecordingOrg::Kind::Workspace;
    rec.workspace_id = std::move(*org);
  } else {
    rec.kind = RecordingOrg::Kind::Personal;
  }
  recording_org_.set(std::move(rec));
}

void SubscriptionLimits::clear_recording_org() { recording_org_.set(RecordingOrg{}); }

RecordingOrg SubscriptionLimits::recording_org() const { return recording_org_.get(); }

bool SubscriptionLimits::cooldown_applies_for(const std::optional<std::string>& org) const {
  const std::string key = key_of(org);
  return org_states_.read([&](const std::map<std::string, State>& states) {
    const bool off = system_off_.load();
    auto it = states.find(key);
    // Without a stored state for the space, the cooldown applies unless limits are off. With a
    // stored state, only no subscription, the free plan or a missing seat makes it apply.
    if (it == states.end()) return !off;
    if (off) return false;
    const auto& sub = it->second.subscription;
    if (!sub) return true;
    if (sub->plan_code == kFreePlanCode) return true;
    return !sub->has_seat;
  });
}

void SubscriptionLimits::set_system_off(bool off) {
  system_off_.store(off);
  recompute();
}

void SubscriptionLimits::clear_for_sign_out() {
  state_.set(std::nullopt);
  plans_.set(std::nullopt);
  org_states_.set({});
  personal_org_.set({});
  state_applied_at_.store(0);
  // After the clear, the recompute sets the default limit and the free plan, unless limits are
  // off.
  recompute();
}

}  // namespace mk

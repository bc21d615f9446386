/*
 * Decides whether a workspace may be used through MCP, caching verdicts per workspace and the plan
 * list for the whole gate. `check` first looks in the verdict cache, then asks for the cloud MCP
 * summary. If the backend reports the summary unavailable, `check` falls back to the workspace's
 * subscription state and the plan list. The plan's name is fetched only for a "plan_no_mcp"
 * refusal, through the same subscription requests. Both caches have their own mutex, taken only
 * around map or optional access and never across a backend request. A request that fails returns
 * its error without being remembered, so the next check asks again.
 */
#include "mcp/gate.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "api/subscription.hpp"

namespace mk::mcp::gate {
namespace {

using api::models::SubscriptionPlan;
using api::models::SubscriptionState;

constexpr std::chrono::seconds kVerdictTtl{60};
constexpr std::chrono::seconds kPlansTtl{600};

// True while fewer than `ttl` whole seconds have passed since `at`.
bool younger_than(std::chrono::steady_clock::time_point at,
                  std::chrono::steady_clock::time_point now, std::chrono::seconds ttl) {
  // The cast truncates: 59.9 s counts as 59 and is still younger than 60, while 60.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - at) < ttl;
}

// The subscription's plan: the embedded one, else the listed one of its code.
const SubscriptionPlan* plan_of(const api::models::Subscription& sub,
                                const std::vector<SubscriptionPlan>& plans) {
  // An embedded plan wins even when the list holds a plan of the same code.
  if (sub.plan) return &*sub.plan;
  const auto it = std::find_if(plans.begin(), plans.end(),
                               [&](const SubscriptionPlan& p) { return p.code == sub.plan_code; });
  return it == plans.end() ? nullptr : &*it;
}

bool includes_mcp(const SubscriptionPlan& plan) {
  const auto& features = plan.entitlements.features;
  return std::find(features.begin(), features.end(), "mcp") != features.end();
}

}  // namespace

Verdict verdict_from_server(const api::integrations::McpWorkspaceInfo* entry,
                            const std::optional<std::string>& plan_name) {
  // A workspace missing from the summary is refused as NotFound. That refusal is remembered like
  // any other verdict.
  if (entry == nullptr) return errors::ToolError::not_found();
  if (entry->mcp_available) return std::nullopt;
  const std::string reason = entry->reason.value_or("mcp_unavailable");
  if (reason == "no_seat") return errors::ToolError::no_seat(workspace_label(*entry));
  if (reason == "plan_no_mcp") return errors::ToolError::plan_no_mcp(plan_name.value_or("Free"));
  if (reason == "subscription_required") {
    return errors::ToolError::subscription_required(workspace_label(*entry));
  }
  return errors::ToolError::other(reason);
}

Verdict fallback_verdict(const SubscriptionState& state, const std::vector<SubscriptionPlan>& plans,
                         const std::string& label) {
  if (!state.subscription) return errors::ToolError::subscription_required(label);
  const auto& sub = *state.subscription;
  const SubscriptionPlan* plan = plan_of(sub, plans);
  if (plan != nullptr && includes_mcp(*plan)) {
    if (sub.has_seat) return std::nullopt;
    return errors::ToolError::no_seat(label);
  }
  return errors::ToolError::plan_no_mcp(plan != nullptr ? plan->name : sub.plan_code);
}

std::string workspace_label(const api::integrations::McpWorkspaceInfo& entry) {
  return entry.is_personal ? "Personal" : entry.name;
}

std::string plan_name(const SubscriptionState& state, const std::vector<SubscriptionPlan>& plans) {
  if (!state.subscription) return "Free";
  const SubscriptionPlan* plan = plan_of(*state.subscription, plans);
  return plan != nullptr ? plan->name : state.subscription->plan_code;
}

PlanGate::PlanGate(rt::Clock& clock) : clock_(clock) {}

Verdict PlanGate::check(const api::ApiClient& client, const std::string& workspace_id) {
  {
    // The lock covers only the lookup. Two checks for the same uncached workspace may each ask the
    // backend, and the later one's `remember` overwrites the earlier one's.
    std::lock_guard lock(verdicts_mu_);
    const auto it = verdicts_.find(workspace_id);
    if (it != verdicts_.end() && younger_than(it->second.at, clock_.steady_now(), kVerdictTtl)) {
      return it->second.verdict;
    }
  }

  // The summary's errors come already mapped: a backend without the summary (404, 503) is
  // "cloud_mcp.unavailable".
  auto summary = api::integrations::mcp_summary(client);
  if (!summary.ok()) {
    AppError error = std::move(summary).error();
    // Only the "unavailable" code switches to the subscription fallback. Any other summary failure
    // is mapped and returned without being cached.
    if (is_api_code(error, "cloud_mcp.unavailable")) return fallback(client, workspace_id);
    return errors::ToolError::from(std::move(error));
  }

  const auto& workspaces = summary->workspaces;
  const auto entry = std::find_if(
      workspaces.begin(), workspaces.end(),
      [&](const api::integrations::McpWorkspaceInfo& w) { return w.id == workspace_id; });
  // Points into `summary`, which lives until the end of this call, so the pointer stays valid for
  // `verdict_from_server`.
  const api::integrations::McpWorkspaceInfo* found = entry == workspaces.end() ? nullptr : &*entry;

  std::optional<std::string> name;
  // Naming the plan costs two more requests, so they are made only for the one reason whose
  // message shows a plan.
  if (found != nullptr && !found->mcp_available && found->reason == "plan_no_mcp") {
    auto named = plan_name_for(client, workspace_id);
    // If the subscription requests fail, their error is returned and nothing is remembered.
    if (auto* refused = std::get_if<errors::ToolError>(&named)) return std::move(*refused);
    name = std::get<std::string>(std::move(named));
  }
  Verdict verdict = verdict_from_server(found, name);
  remember(workspace_id, verdict);
  return verdict;
}

Verdict PlanGate::fallback(const api::ApiClient& client, const std::string& workspace_id) {
  auto subscriptions = state_and_plans(client, workspace_id);
  if (auto* refused = std::get_if<errors::ToolError>(&subscriptions)) return std::move(*refused);
  Verdict verdict;
  // With NoSubscriptionData the verdict stays empty: the workspace is admitted, and that admission
  // is cached for 60 s like any other.
  if (const auto* data = std::get_if<StateAndPlans>(&subscriptions)) {
    // Without the summary there is no workspace name: the id labels it.
    verdict = fallback_verdict(data->state, data->plans, workspace_id);
  }
  remember(workspace_id, verdict);
  return verdict;
}

std::variant<std::string, errors::ToolError> PlanGate::plan_name_for(
    const api::ApiClient& client, const std::string& workspace_id) {
  auto subscriptions = state_and_plans(client, workspace_id);
  if (auto* refused = std::get_if<errors::ToolError>(&subscriptions)) return std::move(*refused);
  if (const auto* data = std::get_if<StateAndPlans>(&subscriptions)) {
    return plan_name(data->state, data->plans);
  }
  // A backend without subscriptions names the plan "Free".
  return std::string("Free");
}

PlanGate::Subscriptions PlanGate::state_and_plans(const api::ApiClient& client,
                                                  const std::string& workspace_id) {
  // A copy of the list is taken under plans_mu_, and the lock is released before any request.
  auto cached = cached_plans();
  std::future<Result<std::vector<SubscriptionPlan>>> plans_request;
  if (!cached) {
    // The plans request runs on its own thread while the state request runs on this one. Its
    // future is waited on below before either result is examined, so the thread ends before this
    // call returns and `client` is still alive for it.
    plans_request =
        std::async(std::launch::async, [&client] { return api::subscription_plans(client); });
  }
  auto state = api::subscription_state(client, workspace_id);
  Result<std::vector<SubscriptionPlan>> plans =
      cached ? Result<std::vector<SubscriptionPlan>>(std::move(*cached)) : plans_request.get();

  if (!state.ok()) {
    // A backend that keeps no subscriptions is not an error here; callers treat NoSubscriptionData
    // as "no data".
    if (is_api_code(state.error(), "subscription.method_unavailable")) {
      return NoSubscriptionData{};
    }
    return errors::ToolError::from(std::move(state).error());
  }
  if (!plans.ok()) return errors::ToolError::from(std::move(plans).error());
  remember_plans(*plans);
  return StateAndPlans{.state = std::move(state).value(), .plans = std::move(plans).value()};
}

void PlanGate::remember(const std::string& workspace_id, const Verdict& verdict) {
  // An overlong id gets no entry, so every check for it goes to the backend. The verdict itself
  // still reaches the caller.
  if (workspace_id.size() > kMaxCachedIdBytes) return;
  const auto now = clock_.steady_now();
  std::lock_guard lock(verdicts_mu_);
  // First, when a new id would overflow the map, every entry 60 s or older is dropped. An id
  // already present just replaces its entry, so it needs no room.
  if (verdicts_.size() >= kMaxVerdicts && !verdicts_.contains(workspace_id)) {
    std::erase_if(verdicts_, [&](const auto& kept) {
      return !younger_than(kept.second.at, now, kVerdictTtl);
    });
  }
  // If nothing had expired, the entry with the earliest time is dropped. With 256 young entries,
  // inserting a 257th removes the oldest one and keeps the size at 256.
  if (verdicts_.size() >= kMaxVerdicts && !verdicts_.contains(workspace_id)) {
    const auto oldest =
        std::min_element(verdicts_.begin(), verdicts_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    verdicts_.erase(oldest);
  }
  verdicts_.insert_or_assign(workspace_id, Cached{.verdict = verdict, .at = now});
}

std::size_t PlanGate::verdicts_kept() const {
  std::lock_guard lock(verdicts_mu_);
  return verdicts_.size();
}

bool PlanGate::holds(const std::string& workspace_id) const {
  std::lock_guard lock(verdicts_mu_);
  return verdicts_.contains(workspace_id);
}

std::optional<std::vector<SubscriptionPlan>> PlanGate::cached_plans() {
  const auto now = clock_.steady_now();
  std::lock_guard lock(plans_mu_);
  // A list 600 s or older counts as absent, so `state_and_plans` requests it again.
  if (!plans_ || !younger_than(plans_->at, now, kPlansTtl)) return std::nullopt;
  return plans_->plans;
}

void PlanGate::remember_plans(const std::vector<SubscriptionPlan>& plans) {
  const auto now = clock_.steady_now();
  std::lock_guard lock(plans_mu_);
  plans_ = CachedPlans{.plans = plans, .at = now};
}

void PlanGate::clear() {
  {
    std::lock_guard lock(verdicts_mu_);
    verdicts_.clear();
  }
  std::lock_guard lock(plans_mu_);
  plans_.reset();
}

}  // namespace mk::mcp::gate

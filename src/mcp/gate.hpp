// mcp/gate.hpp: whether a workspace may be read through MCP on its plan.
//
// The verdict comes from the backend's cloud MCP summary or, when the backend has none, from the
// workspace's subscription and the plan list. Verdicts are kept 60 s per workspace, the plan list
// 600 s; failed requests are never kept. The sign-in clears both when the user changes. The
// workspace id comes from the assistant, so the verdicts kept are bounded: at most
// `kMaxVerdicts` (the oldest makes room), none for an id longer than `kMaxCachedIdBytes`.
// Thread-safe; no lock is held across a request.
//
//   if (auto refused = gate.check(*deps.api_client, workspace_id)) return *refused;
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "api/integrations.hpp"
#include "api/models/subscription.hpp"
#include "mcp/errors.hpp"
#include "rt/clock.hpp"

namespace mk::mcp::gate {

inline constexpr std::size_t kMaxVerdicts = 256;
inline constexpr std::size_t kMaxCachedIdBytes = 128;

// None: admitted; otherwise why not.
using Verdict = std::optional<errors::ToolError>;

// The verdict of the summary's entry for the workspace (null: the summary has none): NotFound
// without an entry; admitted when MCP is available; else by the reason ("no_seat", "plan_no_mcp"
// with `plan_name` or "Free", "subscription_required"; none counts as "mcp_unavailable", any other
// text is Other with that text).
Verdict verdict_from_server(const api::integrations::McpWorkspaceInfo* entry,
                            const std::optional<std::string>& plan_name);

// The verdict of a subscription state: SubscriptionRequired without a subscription; for a plan
// (the embedded one, else the listed one of the subscription's code) that has the feature "mcp",
// admitted with a seat and NoSeat without; otherwise PlanNoMcp with the plan's name, or the code
// when no plan is known. `label` names the workspace in the refusals.
Verdict fallback_verdict(const api::models::SubscriptionState& state,
                         const std::vector<api::models::SubscriptionPlan>& plans,
                         const std::string& label);

// "Personal" for the personal workspace, else its name.
std::string workspace_label(const api::integrations::McpWorkspaceInfo& entry);

// The name of the subscription's plan: "Free" without a subscription, else the embedded plan's,
// else the listed plan's of the same code, else the code itself.
std::string plan_name(const api::models::SubscriptionState& state,
                      const std::vector<api::models::SubscriptionPlan>& plans);

class PlanGate {
 public:
  explicit PlanGate(rt::Clock& clock = rt::system_clock());

  PlanGate(const PlanGate&) = delete;
  PlanGate& operator=(const PlanGate&) = delete;

  // Decides for `workspace_id`, from the cache when a verdict is younger than 60 s. Blocks on the
  // backend otherwise.
  Verdict check(const api::ApiClient& client, const std::string& workspace_id);

  // Forgets every verdict, then the plan list.
  void clear();

  // Keeps `verdict` for `workspace_id` from now on (not for an overlong id). When the cache is
  // full, expired verdicts go first, then the oldest.
  void remember(const std::string& workspace_id, const Verdict& verdict);
  // Whether any verdict, young or old, is kept for `workspace_id` (the sign-in's tests).
  bool holds(const std::string& workspace_id) const;
  // How many verdicts are kept.
  std::size_t verdicts_kept() const;

 private:
  struct StateAndPlans {
    api::models::SubscriptionState state;
    std::vector<api::models::SubscriptionPlan> plans;
  };
  // The backend keeps no subscriptions at all ("subscription.method_unavailable").
  struct NoSubscriptionData {};
  using Subscriptions = std::variant<StateAndPlans, NoSubscriptionData, errors::ToolError>;

  Verdict fallback(const api::ApiClient& client, const std::string& workspace_id);
  // The plan name for a "plan_no_mcp" entry, or the error of the subscription requests.
  std::variant<std::string, errors::ToolError> plan_name_for(const api::ApiClient& client,
                                                             const std::string& workspace_id);
  // The workspace's subscription state and the plan list (cached plans spare their request), the
  // two requests run side by side.
  Subscriptions state_and_plans(const api::ApiClient& client, const std::string& workspace_id);

  std::optional<std::vector<api::models::SubscriptionPlan>> cached_plans();
  void remember_plans(const std::vector<api::models::SubscriptionPlan>& plans);

  struct Cached {
    Verdict verdict;
    std::chrono::steady_clock::time_point at;
  };
  struct CachedPlans {
    std::vector<api::models::SubscriptionPlan> plans;
    std::chrono::steady_clock::time_point at;
  };

  rt::Clock& clock_;
  mutable std::mutex verdicts_mu_;
  std::map<std::string, Cached> verdicts_;  // guarded by verdicts_mu_
  std::mutex plans_mu_;
  std::optional<CachedPlans> plans_;  // guarded by plans_mu_
};

}  // namespace mk::mcp::gate

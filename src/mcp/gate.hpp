// mcp/gate.hpp: whether a workspace may be read through MCP on its plan.
//
// The verdict comes from the backend's cloud MCP summary or, when the backend has none, from the
// workspace's subscription and the plan list. Verdicts are kept 60 s per workspace, the plan list
// 600 s; failed requests are never kept. The sign-in clears both when the user changes.
// Thread-safe; no lock is held across a request.
//
//   if (auto refused = gate.check(*deps.api_client, workspace_id)) return *refused;
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/models/subscription.hpp"
#include "mcp/errors.hpp"
#include "rt/clock.hpp"

namespace mk::mcp::gate {

// None: admitted; otherwise why not.
using Verdict = std::optional<errors::ToolError>;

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

 private:
  struct Cached {
    Verdict verdict;
    std::chrono::steady_clock::time_point at;
  };
  struct CachedPlans {
    std::vector<api::models::SubscriptionPlan> plans;
    std::chrono::steady_clock::time_point at;
  };

  rt::Clock& clock_;
  std::mutex verdicts_mu_;
  std::map<std::string, Cached> verdicts_;  // guarded by verdicts_mu_
  std::mutex plans_mu_;
  std::optional<CachedPlans> plans_;  // guarded by plans_mu_
};

}  // namespace mk::mcp::gate

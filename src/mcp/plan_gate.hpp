// mcp/plan_gate.hpp: the MCP server's cache of whether a workspace's plan allows MCP access.
//
// Verdicts are kept per workspace, next to the plan list they were made from; both belong to the
// signed-in user and are emptied when the user changes. Thread-safe; every call returns at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mk::mcp {

class PlanGate {
 public:
  PlanGate() = default;
  PlanGate(const PlanGate&) = delete;
  PlanGate& operator=(const PlanGate&) = delete;

  void remember(const std::string& workspace, bool allowed);
  std::optional<bool> verdict(const std::string& workspace) const;
  void set_plans(nlohmann::json plans);
  std::optional<nlohmann::json> plans() const;

  // Empties the verdicts and forgets the plan list.
  void clear();

 private:
  mutable std::mutex verdicts_mu_;
  std::map<std::string, bool> verdicts_;  // guarded by verdicts_mu_
  mutable std::mutex plans_mu_;
  std::optional<nlohmann::json> plans_;  // guarded by plans_mu_
};

}  // namespace mk::mcp

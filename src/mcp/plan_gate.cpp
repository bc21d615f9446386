/*
 * Keeps a per-workspace allow verdict and an optional JSON plan list, each under its own mutex, so
 * calls on one never wait for the other.
 */
#include "mcp/plan_gate.hpp"

#include <utility>

namespace mk::mcp {

void PlanGate::remember(const std::string& workspace, bool allowed) {
  std::lock_guard lock(verdicts_mu_);
  // A later call for the same workspace overwrites the earlier verdict.
  verdicts_[workspace] = allowed;
}

std::optional<bool> PlanGate::verdict(const std::string& workspace) const {
  std::lock_guard lock(verdicts_mu_);
  auto it = verdicts_.find(workspace);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void PlanGate::set_plans(nlohmann::json plans) {
  std::lock_guard lock(plans_mu_);
  plans_ = std::move(plans);
}

std::optional<nlohmann::json> PlanGate::plans() const {
  std::lock_guard lock(plans_mu_);
  return plans_;
}

void PlanGate::clear() {
  {
    std::lock_guard lock(verdicts_mu_);
    verdicts_.clear();
  }
  // The locks are taken one after the other, never together, so a concurrent reader may see
  // verdicts emptied while the plans are still set.
  std::lock_guard lock(plans_mu_);
  plans_.reset();
}

}  // namespace mk::mcp

#include "mcp/gate.hpp"

namespace mk::mcp::gate {

PlanGate::PlanGate(rt::Clock& clock) : clock_(clock) {}

Verdict PlanGate::check(const api::ApiClient&, const std::string&) { return std::nullopt; }

void PlanGate::clear() {
  {
    std::lock_guard lock(verdicts_mu_);
    verdicts_.clear();
  }
  std::lock_guard lock(plans_mu_);
  plans_.reset();
}

}  // namespace mk::mcp::gate

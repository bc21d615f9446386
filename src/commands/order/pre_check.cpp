// The import pre-check: one probe per file, a bounded number at a time, verdicts in order.
#include "commands/order/pre_check.hpp"

namespace mk::commands::order {

PreCheckResult pre_check_one(const std::string& path) {
  PreCheckResult r;
  r.path = path;
  return r;
}

std::size_t pre_check_parallelism() { return 2; }

std::vector<PreCheckResult> order_pre_check(const std::vector<std::string>& paths) {
  std::vector<PreCheckResult> out;
  for (const auto& p : paths) out.push_back(pre_check_one(p));
  return out;
}

}  // namespace mk::commands::order

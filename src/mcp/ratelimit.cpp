#include "mcp/ratelimit.hpp"

#include <algorithm>
#include <cmath>

namespace mk::mcp::ratelimit {

RateLimiter::RateLimiter(double capacity, double refill_per_sec)
    : capacity_(capacity), refill_per_sec_(refill_per_sec) {}

bool RateLimiter::allow_at(std::string_view client_id, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(client_id));
  if (it == buckets_.end()) {
    it = buckets_.emplace(std::string(client_id), Bucket{.tokens = capacity_, .last_refill = now})
             .first;
  }
  Bucket& bucket = it->second;
  if (now > bucket.last_refill) {
    const double elapsed_sec = std::chrono::duration<double>(now - bucket.last_refill).count();
    const double sum = bucket.tokens + elapsed_sec * refill_per_sec_;
    bucket.tokens = std::isnan(sum) ? capacity_ : std::min(capacity_, sum);
    // Only forward: concurrent callers read their instants before they queue on the lock, and a
    // refill point moved back would count the same seconds twice.
    bucket.last_refill = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return true;
  }
  return false;
}

}  // namespace mk::mcp::ratelimit

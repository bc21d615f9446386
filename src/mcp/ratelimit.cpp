#include "mcp/ratelimit.hpp"

namespace mk::mcp::ratelimit {

RateLimiter::RateLimiter(double capacity, double refill_per_sec)
    : capacity_(capacity), refill_per_sec_(refill_per_sec) {}

bool RateLimiter::allow_at(std::string_view, std::chrono::steady_clock::time_point) { return true; }

}  // namespace mk::mcp::ratelimit

// mcp/ratelimit.hpp: a token bucket per MCP client.
//
// A client may make `capacity` calls at once and then `refill_per_sec` a second; a refused call
// costs nothing. Buckets are made at a client's first call and kept for the life of the process.
// Thread-safe; the caller passes the monotonic instant, so tests need no clock of their own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mk::mcp::ratelimit {

class RateLimiter {
 public:
  explicit RateLimiter(double capacity = 60, double refill_per_sec = 1);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when `client_id` may make a call at `now`; spends one token then.
  bool allow_at(std::string_view client_id, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last_refill;
  };

  const double capacity_;
  const double refill_per_sec_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
};

}  // namespace mk::mcp::ratelimit

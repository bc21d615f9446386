#include "core/inflight.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace mk::inflight {
namespace {

struct Claims {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;  // guarded by mu
};

// Never destroyed: guards released during static destruction still find it.
Claims& claims() {
  static auto* instance = new Claims;
  return *instance;
}

}  // namespace

std::optional<InflightGuard> claim(std::string_view key) {
  std::string own(key);  // made before the claim, so a failed allocation leaves no stray key
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  if (!c.keys.emplace(key).second) return std::nullopt;
  return InflightGuard(std::move(own));
}

bool is_alive(std::string_view key) {
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  return c.keys.find(key) != c.keys.end();
}

InflightGuard::InflightGuard(InflightGuard&& other) noexcept
    : key_(std::exchange(other.key_, std::nullopt)) {}

InflightGuard& InflightGuard::operator=(InflightGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

InflightGuard::~InflightGuard() { release(); }

void InflightGuard::release() noexcept {
  if (!key_) return;
  Claims& c = claims();
  {
    std::lock_guard lock(c.mu);
    auto it = c.keys.find(*key_);
    if (it != c.keys.end()) c.keys.erase(it);
  }
  key_.reset();
}

}  // namespace mk::inflight

// core/inflight.hpp: process-wide claims on text keys (draft ids), so that at most one pipeline
// works on a draft at a time.
//
//   auto guard = inflight::claim(draft_id);
//   if (!guard) return;                       // another pipeline holds this draft
//   ... run, holding `guard` until the end (moved into a task if need be) ...
//
// Keys are compared byte for byte; the empty text is a key like any other. Every operation is
// safe from any thread and holds one mutex for a single set operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mk::inflight {

// A claim on one key. Movable, not copyable; releasing it frees the key (a moved-from guard frees
// nothing).
class InflightGuard {
 public:
  InflightGuard(InflightGuard&& other) noexcept;
  InflightGuard& operator=(InflightGuard&& other) noexcept;
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard();

  const std::string& key() const { return *key_; }

 private:
  friend std::optional<InflightGuard> claim(std::string_view key);
  explicit InflightGuard(std::string key) : key_(std::move(key)) {}
  void release() noexcept;

  std::optional<std::string> key_;  // nothing once moved from
};

// Claims `key`: a guard when it was free, nothing (and no change) while another guard holds it.
// Of two concurrent claims of one key exactly one succeeds.
std::optional<InflightGuard> claim(std::string_view key);

// True while `key` is claimed. Answers for the moment of the call only.
bool is_alive(std::string_view key);

}  // namespace mk::inflight

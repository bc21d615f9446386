/*
 * Turns one tick's view of the system-audio capture into an action. Following a new default or
 * leaving a vanished pinned device comes first; only then is a dead capture rebuilt, and only once
 * its back-off has passed.
 */
#include "audio/system_watch.hpp"

namespace mk::audio::system_watch {

SystemWatchDecision decide(const SystemWatchInput& in) {
  using Kind = SystemWatchDecision::Kind;
  if (in.default_source) {
    const std::string& def = *in.default_source;
    if (!in.pinned) {
      const bool default_changed = in.last_default && *in.last_default != def;
      if (default_changed && in.current != def) return {Kind::FollowDefault, def};
    } else if (!in.current_present && in.current != def) {
      return {Kind::DeviceGone, def};
    }
  }

  // A known reader state wins; otherwise 5000 ms of silence counts as dead.
  const bool dead = in.capture_alive ? !*in.capture_alive : in.silent_ms >= kSilentDeadMs;
  if (!dead || !in.restart_due) return {Kind::Keep, {}};
  if (!in.default_source || in.pinned) return {Kind::Restart, in.current};
  return {Kind::Restart, *in.default_source};
}

}  // namespace mk::audio::system_watch

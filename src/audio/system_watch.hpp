// audio/system_watch.hpp: what the recording's system-audio watch does with the capture device.
//
// The watch (a background task of the recording commands, every 2 s) gathers what it knows into a
// `SystemWatchInput` and acts on `decide`'s answer: keep the capture, follow a new default output,
// leave a chosen device that vanished, or rebuild a dead capture. Pure: no clock, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mk::audio::system_watch {

struct SystemWatchInput {
  std::optional<std::string> default_source;  // current default system-audio source, if listed
  std::optional<std::string> last_default;    // the default seen at the previous tick
  std::string current;                        // the device captured now
  std::uint64_t silent_ms = 0;                // since system audio was last seen
  std::optional<bool> capture_alive;          // reader thread still runs; none: unknown
  bool pinned = false;                        // the user chose this device: don't follow
  bool current_present = false;               // the current device is in the device list
  bool restart_due = false;                   // the back-off before another restart passed
};

struct SystemWatchDecision {
  enum class Kind : std::uint8_t { Invalid = 0, Keep, FollowDefault, DeviceGone, Restart };
  Kind kind = Kind::Invalid;
  std::string device_id;  // empty for Keep

  friend bool operator==(const SystemWatchDecision&, const SystemWatchDecision&) = default;
};

// Without a restart due, a capture whose liveness is unknown counts as dead after this much
// silence.
inline constexpr std::uint64_t kSilentDeadMs = 5000;

SystemWatchDecision decide(const SystemWatchInput& input);

}  // namespace mk::audio::system_watch

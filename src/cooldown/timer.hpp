// cooldown/timer.hpp: the background task that follows the recording cooldown.
//
// For the life of the process it keeps the tray's minutes current while a pause (or an armed
// phase) lasts, and when it finds the pause over after having seen it, announces the end: the log
// line, the event {0, false} and the call detector's `CooldownEnded`. It sits below the tray and
// the detector: what it needs of them comes in `TimerHooks`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "cooldown/cooldown.hpp"

namespace mk::rt {
class Executor;
}

namespace mk::cooldown {

struct TimerHooks {
  std::function<void()> refresh_tray;    // tray::update, queued to the main thread
  RecordingCooldown::Emit emit;          // "recording-cooldown-changed" to every window
  std::function<void()> cooldown_ended;  // `CooldownEnded` to the detector, when there is one
  // Waits for a change of the cooldown, at most `timeout` when given. Returns false to end the
  // task (tests); empty: the cooldown's own change notification, for ever.
  std::function<bool(std::optional<std::chrono::milliseconds> timeout)> wait;
};

// The task's loop, on the calling thread; returns only when `hooks.wait` says so.
void run_timer(RecordingCooldown& cooldown, const TimerHooks& hooks);

// Starts the loop on a thread of its own ("cooldown-timer"). Returns at once.
void spawn_timer(rt::Executor& executor, std::shared_ptr<RecordingCooldown> cooldown,
                 TimerHooks hooks);

}  // namespace mk::cooldown

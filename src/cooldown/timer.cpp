/*
 * Follows the recording cooldown for the life of the task. While time is left, it refreshes the
 * tray and waits at most a minute, or until a change or `wake`. Once it finds no time left after
 * having seen the pause run, it announces the end once: a log line, the event {0, false}, a tray
 * refresh and `cooldown_ended`. It then waits with no limit for the next change. A `hooks.wait`
 * that returns false ends the loop.
 */
#include "cooldown/timer.hpp"

#include <algorithm>
#include <utility>

#include "core/logging.hpp"
#include "rt/executor.hpp"

namespace mk::cooldown {

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::cooldown";
// Caps each wait so the tray's minutes are redrawn at least once a minute; with 150000 ms left the
// task waits 60000 ms, then reads the time left again.
constexpr std::uint64_t kRefreshMs = 60'000;

}  // namespace

void run_timer(RecordingCooldown& cooldown, const TimerHooks& hooks) {
  const auto wait = [&](std::optional<std::chrono::milliseconds> timeout) {
    if (hooks.wait) return hooks.wait(timeout);
    if (timeout) {
      cooldown.wait_changed_for(*timeout);
    } else {
      cooldown.wait_changed();
    }
    // The default wait never ends the loop; a time-out and a wake-up are handled alike, by reading
    // the time left again.
    return true;
  };
  const auto refresh = [&] {
    if (hooks.refresh_tray) hooks.refresh_tray();
  };

  bool was_running = false;
  for (;;) {
    const std::uint64_t left = cooldown.remaining_ms();
    if (left > 0) {
      was_running = true;
      refresh();
      // A monotonic wait does not count time asleep; `wake` after a resume ends it early.
      if (!wait(std::chrono::milliseconds(std::min(left, kRefreshMs)))) return;
      continue;
    }
    // The end is announced only after a running pause was seen, so a first pass with nothing
    // running emits nothing.
    if (was_running) {
      was_running = false;
      MK_LOG_INFO(kLog, "cooldown: ended");
      emit_changed(hooks.emit, 0, false);
      refresh();
      if (hooks.cooldown_ended) hooks.cooldown_ended();
    }
    if (!wait(std::nullopt)) return;
  }
}

void spawn_timer(rt::Executor& executor, std::shared_ptr<RecordingCooldown> cooldown,
                 TimerHooks hooks) {
  if (!cooldown) return;
  executor.spawn_long("cooldown-timer", [cooldown = std::move(cooldown), hooks = std::move(hooks)] {
    run_timer(*cooldown, hooks);
  });
}

}  // namespace mk::cooldown

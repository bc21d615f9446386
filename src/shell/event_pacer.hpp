// shell/event_pacer.hpp: how often one steady stream of events (sound levels) reaches one window.
//
// A window gets the stream at most once per interval while it is shown, and nothing while it is
// hidden. What arrives in between is folded into the one payload that waits (by the stream's
// merge, or the latest wins); it goes when the interval is over, or at once when a hidden window
// is shown again. While the window is hidden only the latest payload is kept: a fold over a long
// hidden stretch would show something that never was. Pure; the caller owns the clock and the
// timer. Not thread-safe (the shell keeps one per window and stream, on the main thread).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

namespace mk::shell {

struct EventPacing {
  // Folds `next` into `waiting`, both payloads of the stream; none: `next` replaces it.
  using Merge =
      std::function<void(nlohmann::ordered_json& waiting, const nlohmann::ordered_json& next)>;
  std::chrono::milliseconds interval{0};
  Merge merge;
};

class EventPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit EventPacer(EventPacing pacing) : pacing_(std::move(pacing)) {}

  // A payload of the stream for the window at `now`: what to send at once, if anything.
  std::optional<nlohmann::ordered_json> offer(nlohmann::ordered_json payload, bool shown,
                                              TimePoint now);
  // When the waiting payload may go: nothing while none waits or the window is hidden.
  std::optional<TimePoint> due(bool shown) const;
  // The waiting payload, when it may go at `now`.
  std::optional<nlohmann::ordered_json> take(bool shown, TimePoint now);
  // The window was shown again: the waiting payload goes at once.
  std::optional<nlohmann::ordered_json> shown(TimePoint now);

 private:
  std::optional<nlohmann::ordered_json> send(TimePoint now);

  EventPacing pacing_;
  std::optional<nlohmann::ordered_json> waiting_;
  std::optional<TimePoint> last_sent_;
};

}  // namespace mk::shell

/*
 * Keeps at most one waiting payload for one stream and window. offer stores it, or folds it in
 * with the merge while the window is shown, then sends it if due allows; take sends it once
 * last_sent_ plus the interval is reached; shown sends it at once. Each send records the time and
 * empties the slot.
 */
#include "shell/event_pacer.hpp"

#include <utility>

namespace mk::shell {

std::optional<nlohmann::ordered_json> EventPacer::send(TimePoint now) {
  last_sent_ = now;
  std::optional<nlohmann::ordered_json> out = std::move(waiting_);
  waiting_.reset();
  return out;
}

std::optional<nlohmann::ordered_json> EventPacer::offer(nlohmann::ordered_json payload, bool shown,
                                                        TimePoint now) {
  if (!shown || !waiting_ || !pacing_.merge) {
    waiting_ = std::move(payload);
  } else {
    pacing_.merge(*waiting_, payload);
  }
  if (!shown) return std::nullopt;
  return take(shown, now);
}

std::optional<EventPacer::TimePoint> EventPacer::due(bool shown) const {
  if (!shown || !waiting_) return std::nullopt;
  // Before any send, the due time is the clock's epoch, so the first payload of a shown window
  // goes out at once.
  return last_sent_ ? *last_sent_ + pacing_.interval : TimePoint{};
}

std::optional<nlohmann::ordered_json> EventPacer::take(bool shown, TimePoint now) {
  const std::optional<TimePoint> at = due(shown);
  if (!at || now < *at) return std::nullopt;
  return send(now);
}

std::optional<nlohmann::ordered_json> EventPacer::shown(TimePoint now) {
  if (!waiting_) return std::nullopt;
  return send(now);
}

}  // namespace mk::shell

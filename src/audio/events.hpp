// audio/events.hpp: the events a recording sends to the pages, and the handle they go through.
//
// Every event is a name and one JSON object whose keys stand in the payload's declaration order;
// an absent optional is written as null (the key is always there), a 32-bit float in the
// shortest decimal form that reads back as the same float (non-finite: null).
//
//   recorder::emit(sink, recorder::RecordingDeviceLostPayload{.kind = "mic", .lost = true});
//
// `EventSink` is what capture threads and the level preview need; `RecorderHost` adds the
// application services that the processing thread calls (cooldown, tray, overlay, limit prompt).
// The desktop shell implements both; tests use fakes. Implementations are called from the
// recording's own threads and must be thread-safe; a failure to deliver is their own business
// (`emit` above also swallows an exception, so an event never stops a recording).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mk::audio {

// Where events go: every page. Thread-safe; must not block for long.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// What `RecordingCooldown::finish` answered: whether a cooldown started and its time left.
struct CooldownOutcome {
  bool started = false;
  std::uint64_t remaining_ms = 0;

  friend bool operator==(const CooldownOutcome&, const CooldownOutcome&) = default;
};

// The application as a recording's processing thread sees it. Every call may come from the
// processing thread; none may block on the main thread (queue window work instead).
class RecorderHost : public EventSink {
 public:
  // The recording cooldown of the application state.
  virtual void arm_cooldown(const std::string& recording_id, std::uint64_t time_left_ms) = 0;
  virtual void disarm_cooldown(const std::string& recording_id) = 0;
  virtual CooldownOutcome finish_cooldown(const std::string& recording_id) = 0;
  virtual void discard_cooldown(const std::string& recording_id) = 0;

  // After a stop at the plan or disk limit, in this order: `recording_status` to idle, the
  // subscription limits' recording workspace cleared, the tray rebuilt, the overlay hidden (queued
  // to the main thread), the limit prompt presented.
  virtual void set_recording_idle() = 0;
  virtual void clear_recording_org() = 0;
  virtual void update_tray() = 0;
  virtual void hide_overlay() = 0;
  virtual void present_limit_finished(std::uint64_t duration_ms, std::string_view reason,
                                      CooldownOutcome cooldown) = 0;
};

namespace recorder {

// "audio-level": linear RMS of the last block of each side (0 without that side).
struct AudioLevelPayload {
  static constexpr std::string_view kEvent = "audio-level";
  float mic = 0.0f;
  float system = 0.0f;
};

// "recording-progress": recorded milliseconds (pauses excluded) and bytes written.
struct RecordingProgressPayload {
  static constexpr std::string_view kEvent = "recording-progress";
  std::uint64_t elapsed_ms = 0;
  std::uint64_t file_size_bytes = 0;
};

// "recording-warning": kind "file_size", "duration" or "disk_space".
struct RecordingWarningPayload {
  static constexpr std::string_view kEvent = "recording-warning";
  std::string id;
  std::string kind;
  std::string message;
  std::optional<std::uint32_t> remaining_minutes;  // only the commands' disk warning has it
};

// "recording-countdown": the recording stops at `limit_ms` of recorded time.
struct CountdownPayload {
  static constexpr std::string_view kEvent = "recording-countdown";
  std::string id;
  std::uint64_t limit_ms = 0;
  std::string reason;  // "plan" or "disk"
  bool upgrade_available = false;
};

// "recording-countdown-cleared": the countdown on show no longer applies.
struct CountdownClearedPayload {
  static constexpr std::string_view kEvent = "recording-countdown-cleared";
  std::string id;
};

// "recording-device-lost": kind "mic" or "system"; sent only on a change of state.
struct RecordingDeviceLostPayload {
  static constexpr std::string_view kEvent = "recording-device-lost";
  std::string kind;
  bool lost = false;
};

// "recording-stopped": why the capture ended.
struct RecordingStoppedPayload {
  static constexpr std::string_view kEvent = "recording-stopped";
  std::string id;
  std::string reason;
  std::optional<std::string> error;     // null from the processing loop
  std::optional<std::string> draft_id;  // null from the processing loop
};

// "recording-mic-blocked": the microphone could not be opened or read.
struct RecordingMicBlockedPayload {
  static constexpr std::string_view kEvent = "recording-mic-blocked";
  bool blocked = false;
  std::optional<std::string> details;
};

// The payload's JSON object, keys in declaration order.
nlohmann::ordered_json to_json(const AudioLevelPayload& p);
nlohmann::ordered_json to_json(const RecordingProgressPayload& p);
nlohmann::ordered_json to_json(const RecordingWarningPayload& p);
nlohmann::ordered_json to_json(const CountdownPayload& p);
nlohmann::ordered_json to_json(const CountdownClearedPayload& p);
nlohmann::ordered_json to_json(const RecordingDeviceLostPayload& p);
nlohmann::ordered_json to_json(const RecordingStoppedPayload& p);
nlohmann::ordered_json to_json(const RecordingMicBlockedPayload& p);

// A 32-bit float as a JSON number in its shortest round-trip decimal form; null when not finite.
nlohmann::ordered_json f32_json(float value);

namespace detail {
void emit_json(EventSink& sink, std::string_view event,
               const nlohmann::ordered_json& payload) noexcept;
}  // namespace detail

// Sends the payload under its event name; a failure (even an exception) is dropped.
template <class Payload>
void emit(EventSink& sink, const Payload& payload) noexcept {
  nlohmann::ordered_json json;
  try {
    json = to_json(payload);
  } catch (...) {
    return;
  }
  detail::emit_json(sink, Payload::kEvent, json);
}

// The same with an optional sink (a preview's capture thread has none).
template <class Payload>
void emit(EventSink* sink, const Payload& payload) noexcept {
  if (sink != nullptr) emit(*sink, payload);
}

}  // namespace recorder
}  // namespace mk::audio

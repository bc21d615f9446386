// calldetect/signals.hpp: what flows through the call detector: the platform's signals in, the
// state machine's actions out, the page's settings and control messages, and what the call prompt
// shows. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace mk::calldetect {

// The detector's settings as the page sends them ("calldetect_set_config"). Also read from the
// array [enabled, auto_record, ignored_apps].
struct DetectorConfig {
  bool enabled = true;
  bool auto_record = false;
  std::vector<std::string> ignored_apps;

  friend bool operator==(const DetectorConfig&, const DetectorConfig&) = default;
};
MK_POSITIONAL_RECORD(DetectorConfig, MK_FIELD(enabled), MK_FIELD(auto_record),
                     MK_FIELD(ignored_apps))

// A stream's owner as the sound server names it.
struct StreamOwner {
  std::optional<std::string> name;
  std::optional<std::uint32_t> pid;
  friend bool operator==(const StreamOwner&, const StreamOwner&) = default;
};

// The detector's input events.
struct MicStarted : StreamOwner {};
struct MicStopped : StreamOwner {};
struct RenderStarted : StreamOwner {};
struct RenderStopped : StreamOwner {};
// The outcome of one window-title probe for the application labelled `name`.
struct TitleResult {
  std::string name;
  std::optional<std::string> platform;  // a slug
  bool weak = false;
  std::optional<std::string> title;  // the window title that matched, for the auto-start log line
  friend bool operator==(const TitleResult&, const TitleResult&) = default;
};
struct Wake {
  friend bool operator==(const Wake&, const Wake&) = default;
};
using RawSignal =
    std::variant<MicStarted, MicStopped, RenderStarted, RenderStopped, TitleResult, Wake>;

// "call_id", "platform", "app_name", "confidence", "auto_record", "cooldown_remaining_ms",
// "resumed", in this order.
struct CallDetectedPayload {
  std::string call_id;
  std::optional<std::string> platform;
  std::optional<std::string> app_name;
  std::uint32_t confidence = 0;
  bool auto_record = false;
  std::optional<std::uint64_t> cooldown_remaining_ms;
  bool resumed = false;
  friend bool operator==(const CallDetectedPayload&, const CallDetectedPayload&) = default;
};
MK_RECORD(CallDetectedPayload, MK_FIELD(call_id), MK_FIELD(platform), MK_FIELD(app_name),
          MK_FIELD(confidence), MK_FIELD(auto_record), MK_FIELD(cooldown_remaining_ms),
          MK_FIELD(resumed))

struct CallEndedPayload {
  std::string call_id;
  bool recording_active = false;
  friend bool operator==(const CallEndedPayload&, const CallEndedPayload&) = default;
};
MK_RECORD(CallEndedPayload, MK_FIELD(call_id), MK_FIELD(recording_active))

struct RecordingLimitFinishedPayload {
  std::uint64_t duration_ms = 0;
  std::string reason;
  std::optional<std::uint64_t> cooldown_ms;
  friend bool operator==(const RecordingLimitFinishedPayload&,
                         const RecordingLimitFinishedPayload&) = default;
};
MK_RECORD(RecordingLimitFinishedPayload, MK_FIELD(duration_ms), MK_FIELD(reason),
          MK_FIELD(cooldown_ms))

struct RecordingUnprotectedPayload {
  friend bool operator==(const RecordingUnprotectedPayload&,
                         const RecordingUnprotectedPayload&) = default;
};

// The state machine's outputs.
struct Prompt {
  CallDetectedPayload payload;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct HidePrompt {
  friend bool operator==(const HidePrompt&, const HidePrompt&) = default;
};
struct CallEnded {
  CallEndedPayload payload;
  friend bool operator==(const CallEnded&, const CallEnded&) = default;
};
struct AppIgnored {
  std::string family;
  friend bool operator==(const AppIgnored&, const AppIgnored&) = default;
};
using Action = std::variant<Prompt, HidePrompt, CallEnded, AppIgnored>;
using Actions = std::vector<Action>;

// What the prompt window shows: one JSON object, "kind" first, then the payload's keys.
using PromptContent = std::variant<CallDetectedPayload, CallEndedPayload,
                                   RecordingLimitFinishedPayload, RecordingUnprotectedPayload>;
// "call_detected", "call_ended", "recording_limit_finished", "recording_unprotected".
std::string_view kind_of(const PromptContent& content);
// "calldetect://call-detected", ... (the event that presents it).
std::string_view event_of(const PromptContent& content);
// The payload alone (the event's payload), keys in order; {} for the unprotected prompt.
nlohmann::ordered_json payload_json(const PromptContent& content);
// {"kind": ..., then the payload's keys}.
nlohmann::ordered_json to_json(const PromptContent& content);

// Messages from the commands, the recording commands and the cooldown timer to the loop.
struct SetConfig {
  DetectorConfig config;
};
struct Dismiss {
  std::string call_id;
  bool ignore_app = false;
};
struct PromptShown {
  std::string call_id;
};
struct RecordingCancelled {};
struct CooldownEnded {};
using ControlMsg = std::variant<SetConfig, Dismiss, PromptShown, RecordingCancelled, CooldownEnded>;

}  // namespace mk::calldetect

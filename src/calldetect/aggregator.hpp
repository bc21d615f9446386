// calldetect/aggregator.hpp: the call state machine.
//
// The detector's task owns one `Aggregator` and feeds it every platform signal, every user
// decision and every timer expiry; each step returns the actions the task turns into events and
// the prompt window. A step is a synchronous function of the state, its input, "now" (monotonic)
// and whether a recording is active; it does no input or output besides log lines. Not
// thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "calldetect/apps.hpp"
#include "calldetect/signals.hpp"

namespace mk::calldetect {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// At most this many window-title probes per call.
inline constexpr std::uint8_t kMaxTitleProbes = 6;

struct MicHolder {
  std::optional<std::uint32_t> pid;
  OwnerKind owner;
};

struct ActiveCall {
  std::string call_id;  // UUID v4, new for each candidate
  std::string app;      // label of the call's application
  std::optional<VcPlatform> platform;
  OwnerKind owner;
  std::optional<std::uint32_t> pid;
  Duration end_grace = std::chrono::seconds(10);
  std::optional<Instant> quiet_since;
  std::optional<Instant> title_probe_at;
  std::optional<Instant> sound_check_at;
  std::optional<Instant> browser_confirm_at;
  bool mic_vc = false;
  bool mic_browser = false;
  bool title_matched = false;
  bool title_weak = false;
  bool renders = false;
  bool sound_sustained = false;
  bool shape_confirmed = false;
  bool by_mic = false;
  bool prompted = false;
  bool confirmed = false;
  bool dismissed = false;
  bool cooldown_deferred = false;
  std::uint8_t title_attempts = 0;
  std::optional<std::string> matched_title;  // the title that named the platform, for the logs
};

struct EndedCall {
  std::string call_id;
  VcPlatform platform;
  Instant resume_until;
};

struct Idle {};
using CallState = std::variant<Idle, ActiveCall, EndedCall>;

// A window-title probe the task should start now.
struct ProbeRequest {
  std::string app;
  std::optional<std::uint32_t> pid;
  std::optional<BrowserKind> browser;
  std::uint8_t attempt = 0;  // 1 to kMaxTitleProbes
};

class Aggregator {
 public:
  static Aggregator with_self_pid(DetectorConfig config, UserWhitelist user,
                                  std::uint32_t self_pid);

  // A platform signal.
  Actions handle_signal(const RawSignal& signal, Instant now, bool recording_active);
  // The earliest instant at which the active call wants `tick` (or a probe started), or none.
  // A title probe counts only while one would really start.
  std::optional<Instant> next_deadline() const;
  Actions tick(Instant now, bool recording_active);
  Actions dismiss(const std::string& call_id, bool ignore_app, Instant now);
  Actions cooldown_ended(bool recording_active);
  Actions reset_call();
  Actions set_config(DetectorConfig config);

  // When a title probe is due (active, neither prompted nor dismissed, fewer than
  // kMaxTitleProbes so far, `title_probe_at` reached): clears `title_probe_at`, counts the
  // attempt and says what to probe.
  std::optional<ProbeRequest> take_due_probe(Instant now);
  // The prompt of call `call_id` was issued while a cooldown applied.
  void mark_cooldown_deferred(const std::string& call_id);

  const CallState& state() const { return state_; }
  const DetectorConfig& config() const { return config_; }
  const UserWhitelist& user() const { return user_; }
  const std::set<std::string>& sound_streams() const { return sound_streams_; }
  const std::map<std::string, MicHolder>& mic_holders() const { return mic_holders_; }

 private:
  Aggregator(DetectorConfig config, UserWhitelist user, std::uint32_t self_pid);

  ActiveCall* active() { return std::get_if<ActiveCall>(&state_); }
  void expire_ended(Instant now, bool recording_active);
  Actions on_mic_started(const StreamOwner& s, Instant now, bool recording_active);
  Actions on_mic_stopped(const StreamOwner& s, Instant now, bool recording_active);
  Actions on_render(const StreamOwner& s, bool started, Instant now, bool recording_active);
  Actions apply_title(const TitleResult& r, Instant now, bool recording_active);
  Actions on_wake();
  // Forgets every stream and the call; hides the prompt if the call had one.
  Actions forget_all();
  Actions new_candidate(const std::string& label, std::optional<std::uint32_t> pid,
                        const OwnerKind& owner, Instant now, bool by_mic, bool recording_active);
  Actions maybe_prompt(Instant now, bool recording_active);
  Duration end_grace_for(bool recording_active) const;
  Actions tick_browser_confirm(Instant now, bool recording_active);
  Actions tick_call_end(Instant now, bool recording_active);
  CallDetectedPayload prompt_payload(const ActiveCall& call, bool resumed) const;

  DetectorConfig config_;
  UserWhitelist user_;
  CallState state_ = Idle{};
  std::map<std::string, Instant> suppressed_until_;
  std::set<std::string> sound_streams_;
  std::map<std::string, MicHolder> mic_holders_;
  std::uint32_t self_pid_ = 0;
};

}  // namespace mk::calldetect

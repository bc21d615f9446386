// calldetect/calldetect.hpp: the call detector service.
//
// One long-lived task owns the call state machine (`Aggregator`) and feeds it the PulseAudio
// watcher's stream signals, the wake watcher's resumes, its own window-title probes, the control
// messages of the commands and the cooldown timer, and its timer. It turns the actions into
// "calldetect://" events, the pending prompt the prompt page reads back, and the showing or hiding
// of the prompt window. The recorder and the recording sessions present two more prompts through
// the handle. The service sits below the shell: everything it needs of the application comes in
// `DetectorHooks`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calldetect/signals.hpp"
#include "calldetect/titles.hpp"
#include "calldetect/watchers.hpp"
#include "core/json.hpp"

namespace mk::rt {
class Executor;
class Clock;
}  // namespace mk::rt

namespace mk::calldetect {

// Whether the platform of the last call prompt was "zoom" (the prompt then sits lower).
extern std::atomic<bool> ZOOM_ACTIVE;

struct DetectorHooks {
  rt::Executor* executor = nullptr;  // the loop's thread and the title probes
  const rt::Clock* clock = nullptr;  // the state machine's monotonic "now"
  std::filesystem::path data_dir;    // where `calldetect_apps.json` lies
  std::uint32_t self_pid = 0;        // 0: this process's id
  std::function<bool()> signed_in;
  std::function<bool()> recording_active;  // recording or paused
  // Milliseconds left of the recording cooldown (0: none) and whether it applies to the
  // workspace picked as default target.
  std::function<std::uint64_t()> cooldown_remaining_ms;
  std::function<bool()> cooldown_applies;
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::function<void()> show_prompt;  // queues the prompt window's showing on the main thread
  std::function<void()> hide_prompt;  // queues its hiding
  // Whether the main window is both visible and focused (a failed query counts as not).
  std::function<bool()> main_visible_and_focused;
  // Told after each resume from sleep, once the microphone watcher was asked to rescan.
  std::function<void()> on_wake;
  // The window scan; empty: `window_titles`.
  std::function<WindowScan(std::optional<std::uint32_t>, std::optional<BrowserKind>)> scan_windows;
  // The watchers; empty: the real ones.
  std::unique_ptr<MicActivityWatcher> mic_watcher;
  std::unique_ptr<WakeWatcher> wake_watcher;
  // Told after every turn of the loop that ran a step, with what woke it: "control", "signal" or
  // "deadline" (tests and the bench count them).
  std::function<void(std::string_view woken_by)> on_turn;
};

// The running detector's handle, kept in the shell's state. The loop ends when the last handle
// is gone.
class CallDetectorHandle {
 public:
  struct Shared;
  // A handle with no loop behind it: messages are dropped, the pending slot works.
  CallDetectorHandle();
  explicit CallDetectorHandle(std::shared_ptr<Shared> shared);
  ~CallDetectorHandle();
  CallDetectorHandle(const CallDetectorHandle&) = delete;
  CallDetectorHandle& operator=(const CallDetectorHandle&) = delete;

  // Queues `message` for the loop. Any thread; never blocks; dropped once the loop has ended.
  void send(ControlMsg message);
  // A copy of what the prompt window shows or last showed.
  std::optional<PromptContent> pending() const;
  void clear_pending();
  // The unprotected-recording prompt, unless the main window is visible and focused.
  void present_session_dead();
  // The recording-stopped-at-a-limit prompt, unless the main window is visible and focused.
  void present_limit_finished(std::uint64_t duration_ms, std::string reason,
                              std::optional<std::uint64_t> cooldown_ms);

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the detector. Does not fail: a watcher that cannot start is logged and skipped.
std::shared_ptr<CallDetectorHandle> spawn(DetectorHooks hooks);

}  // namespace mk::calldetect

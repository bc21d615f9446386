// A RecorderHost that records every event and service call, in order, for assertions.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/events.hpp"
#include "audio/mic_capture.hpp"

namespace mk::audio::testing {

class FakeHost : public RecorderHost {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::function<void(const Event&)> hook;
    Event ev{std::string(event), payload};
    {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      calls_.push_back("emit " + ev.name);
      hook = on_event_;
    }
    cv_.notify_all();
    if (hook) hook(ev);
  }
  void arm_cooldown(const std::string& id, std::uint64_t time_left_ms) override {
    call("arm " + id + " " + std::to_string(time_left_ms));
  }
  void disarm_cooldown(const std::string& id) override { call("disarm " + id); }
  CooldownOutcome finish_cooldown(const std::string& id) override {
    call("finish " + id);
    return finish_result;
  }
  void discard_cooldown(const std::string& id) override { call("discard " + id); }
  void set_recording_idle() override { call("idle"); }
  void clear_recording_org() override { call("clear_org"); }
  void update_tray() override { call("tray"); }
  void hide_overlay() override { call("hide_overlay"); }
  void present_limit_finished(std::uint64_t duration_ms, std::string_view reason,
                              CooldownOutcome cooldown) override {
    call("prompt " + std::to_string(duration_ms) + " " + std::string(reason) + " " +
         (cooldown.started ? std::to_string(cooldown.remaining_ms) : "-"));
  }

  // Called on the emitting thread after each event is recorded.
  void set_on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mu_);
    on_event_ = std::move(hook);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> events(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Service calls and "emit <name>" lines, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Service calls only (no emits).
  std::vector<std::string> service_calls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
      if (!c.starts_with("emit ")) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    calls_.clear();
  }

  // Blocks until `pred(events)` holds or `timeout` passes; true when it holds.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  bool wait_for_event(std::string_view name, std::chrono::steady_clock::duration timeout) {
    return wait_for(
        [&](const std::vector<Event>& evs) {
          return std::any_of(evs.begin(), evs.end(),
                             [&](const Event& e) { return e.name == name; });
        },
        timeout);
  }

  CooldownOutcome finish_result;

 private:
  void call(std::string text) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(text));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;                   // guarded by mu_
  std::vector<std::string> calls_;              // guarded by mu_
  std::function<void(const Event&)> on_event_;  // guarded by mu_
};

// A microphone capture that opens at once at 48000 Hz and reads nothing until the recording stops:
// for a session's `SessionBackends::start_mic`.
inline CaptureThread start_instant_mic(MicCaptureParams p) {
  auto params = std::make_shared<MicCaptureParams>(std::move(p));
  return CaptureThread::spawn("fake-mic", [params] {
    params->reply.send(std::uint32_t{48000});
    while (!params->stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
}

}  // namespace mk::audio::testing

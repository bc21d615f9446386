/*
 * Adapts the shell application and its shared state to `audio::RecorderHost`, the interface a
 * recording's own threads call back through. Events go straight to every page through
 * `emit_ordered`. Cooldown calls are handed to the state's recording cooldown, which emits through
 * a callback built from the same application. Status and organisation resets write the shared
 * state directly, and tray and overlay work is queued to the main thread. The host holds a strong
 * reference to the state and a plain pointer to the application.
 */
#include "commands/recording/host.hpp"

#include <utility>

#include "calldetect/calldetect.hpp"
#include "cooldown/cooldown.hpp"
#include "overlay/overlay.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

namespace mk::commands::recording {
namespace {

class AppRecorderHost final : public audio::RecorderHost {
 public:
  AppRecorderHost(shell::Application& app, std::shared_ptr<AppState> state)
      : app_(&app), state_(std::move(state)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    app_->emit_ordered(std::string(event), payload);
  }
  void arm_cooldown(const std::string& recording_id, std::uint64_t time_left_ms) override {
    state_->recording_cooldown->arm(recording_id, time_left_ms);
  }
  void disarm_cooldown(const std::string& recording_id) override {
    state_->recording_cooldown->disarm(recording_id);
  }
  audio::CooldownOutcome finish_cooldown(const std::string& recording_id) override {
    return state_->recording_cooldown->finish(emitter(), recording_id);
  }
  void discard_cooldown(const std::string& recording_id) override {
    state_->recording_cooldown->discard(emitter(), recording_id);
  }
  // Idle is written here as 0, the same value `env_for` passes for the window layout when the
  // state is gone.
  void set_recording_idle() override { state_->recording_status.store(0); }
  void clear_recording_org() override { state_->subscription_limits.clear_recording_org(); }
  void update_tray() override {
    shell::run_on_main([app = app_] { tray::update(*app); });
  }
  void hide_overlay() override {
    shell::run_on_main([app = app_] { overlay::hide_overlay(*app); });
  }
  void present_limit_finished(std::uint64_t duration_ms, std::string_view reason,
                              audio::CooldownOutcome cooldown) override {
    // Without a call detector the notice is dropped. The remaining cooldown time is passed only
    // when the cooldown actually started.
    auto handle = app_->state<calldetect::CallDetectorHandle>();
    if (!handle) return;
    handle->present_limit_finished(
        duration_ms, std::string(reason),
        cooldown.started ? std::optional<std::uint64_t>(cooldown.remaining_ms) : std::nullopt);
  }

 private:
  cooldown::RecordingCooldown::Emit emitter() {
    // A new callback is built for each cooldown call. It captures only the application pointer,
    // not the host.
    return [app = app_](std::string_view event, const nlohmann::ordered_json& payload) {
      app->emit_ordered(std::string(event), payload);
    };
  }

  shell::Application* app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<audio::RecorderHost> app_recorder_host(shell::Application& app,
                                                       std::shared_ptr<AppState> state) {
  return std::make_shared<AppRecorderHost>(app, std::move(state));
}

}  // namespace mk::commands::recording

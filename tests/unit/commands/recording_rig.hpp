// A rig for the recording commands and the tasks beside a recording: the application state over
// the backend test server, a hand-driven executor on a manual clock, and a real recording session
// whose system capture is a stand-in that works, fails or stays dead on demand.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "audio/session.hpp"
#include "commands/dispatcher.hpp"
#include "commands/recording/env.hpp"
#include "commands/table.hpp"
#include "fake_backend/fake_backend.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "storage/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"
#include "unit/audio/fake_host.hpp"

namespace mk::commands::recording::testing {

// The stand-in sound server of the system captures.
struct FakeDevices {
  std::mutex mu;
  std::set<std::string> broken;     // guarded by mu: refuse to start
  std::set<std::string> dead;       // guarded by mu: start, but their reader is not alive
  std::vector<std::string> starts;  // guarded by mu

  std::vector<std::string> started() {
    std::lock_guard lock(mu);
    return starts;
  }
};

class StandInCapture final : public audio::SystemAudioCapture {
 public:
  explicit StandInCapture(std::shared_ptr<FakeDevices> devices) : devices_(std::move(devices)) {}
  Result<std::vector<audio::AudioSource>> list_sources() override {
    return std::vector<audio::AudioSource>{};
  }
  Status start(std::string_view device_id, audio::AudioSampleSender sender) override {
    std::lock_guard lock(devices_->mu);
    const std::string d(device_id);
    devices_->starts.push_back(d);
    if (devices_->broken.count(d)) return AppError::audio("No such entity");
    sender_ = std::move(sender);
    alive_ = devices_->dead.count(d) == 0;
    return ok_status();
  }
  Status stop() override {
    alive_ = false;
    return ok_status();
  }
  bool is_alive() const override { return alive_; }

 private:
  std::shared_ptr<FakeDevices> devices_;
  audio::AudioSampleSender sender_;
  std::atomic<bool> alive_{false};
};

class RecordingRig {
 public:
  explicit RecordingRig(mk::testing::FakeBackendOptions backend_options = {})
      : backend(std::move(backend_options)) {
    api::ApiClientOptions o;
    o.base_url = backend.url();
    auto client = std::make_shared<api::ApiClient>(nullptr, o);
    draft_store = std::make_shared<storage::DraftStore>(dir.path() / "recordings");
    auto loaded = storage::PathsHistory::load_or_init(dir.path(), dir.path() / "recordings");
    if (loaded.ok()) paths = loaded.value().history;
    state = AppState::create(client, nullptr, draft_store, dir.path(), paths, clock);
    env.state = state;
    env.executor = &executor;
    env.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + payload.dump());
    };
    env.show_main = [this] { record("show_main"); };
    env.reveal_main = [this] { record("reveal_main"); };
    env.list_devices = [this]() -> Result<api::models::DeviceList> {
      std::lock_guard lock(mu);
      if (!listing) return AppError::audio("Failed to list output devices: gone");
      return *listing;
    };
    env.free_bytes = [this](const std::filesystem::path&) { return free_bytes.load(); };
  }

  // Starts a recording of `system_device` (no microphone) and puts it in the slot as current.
  std::shared_ptr<audio::RecordingSession> start_recording(const std::string& system_device,
                                                           bool include_mic = false) {
    audio::SessionBackends b;
    b.make_system_capture = [d = devices] { return std::make_unique<StandInCapture>(d); };
    b.start_mic = audio::testing::start_instant_mic;
    audio::RecordingOptions o;
    o.include_mic = include_mic;
    o.mic_device_id = "default";
    o.system_device_id = system_device;
    auto started = audio::RecordingSession::start(
        o, dir.path() / "drafts", host, state->subscription_limits.handles(), free_cell, b);
    if (!started.ok()) return nullptr;
    std::shared_ptr<audio::RecordingSession> session(std::move(started).value());
    {
      std::lock_guard lock(state->recording_session.mu);
      state->recording_session.session = session;
    }
    state->recording_status = 1;
    return session;
  }

  // What the page receives for one call.
  struct PageAnswer {
    bool ok = false;
    nlohmann::json value;
  };
  // The call as the page makes it: through the dispatcher and the real rows over this state,
  // its task run to the end.
  PageAnswer dispatch(std::string_view command, const nlohmann::json& args) {
    Injector injector{.app_state = [this](shell::Application*) { return state; },
                      .call_detector = [](shell::Application*) { return nullptr; }};
    Dispatcher dispatcher(all_rows(), std::move(injector), executor);
    auto answer = std::make_shared<PageAnswer>();
    shell::Reply reply = shell::Reply::to_function([answer](bool ok, nlohmann::ordered_json value) {
      answer->ok = ok;
      answer->value = nlohmann::json::parse(value.dump());
    });
    EXPECT_TRUE(dispatcher.dispatch(command, args, nullptr, reply)) << command;
    executor.run_blocking();
    return *answer;
  }

  // Ends the recording in the slot (status idle, slot empty).
  void end_recording() {
    std::shared_ptr<audio::RecordingSession> session;
    {
      std::lock_guard lock(state->recording_session.mu);
      session = std::exchange(state->recording_session.session, nullptr);
    }
    state->recording_status = 0;
    if (session) (void)std::move(*session).stop();
  }

  // One pass of the task whose timer is due next: the timer, then the pool work it queued.
  void step() {
    executor.fire_next_timer();
    executor.run_blocking();
  }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - t0);
  }

  void set_outputs(std::vector<std::pair<std::string, bool>> outputs) {
    api::models::DeviceList list;
    for (auto& [id, is_default] : outputs) {
      list.system_outputs.push_back({.id = id, .name = id, .is_default = is_default});
    }
    std::lock_guard lock(mu);
    listing = std::move(list);
  }
  void record(std::string what) {
    std::lock_guard lock(mu);
    events.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }

  ~RecordingRig() { end_recording(); }

  mk::testing::TempDir dir;
  mk::testing::LogCapture logs;
  rt::ManualClock clock;
  const std::chrono::steady_clock::time_point t0 = clock.steady_now();
  // Before the executor: its pending passes hold the backend client, whose open connections the
  // server waits for when it stops.
  mk::testing::FakeBackend backend;
  test::ManualExecutor executor{clock};
  std::shared_ptr<storage::DraftStore> draft_store;
  std::shared_ptr<storage::PathsHistory> paths;
  std::shared_ptr<AppState> state;
  Env env;
  std::shared_ptr<audio::testing::FakeHost> host = std::make_shared<audio::testing::FakeHost>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  FreeSpaceCell free_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> free_bytes{0};

  std::mutex mu;
  std::optional<api::models::DeviceList> listing;  // guarded by mu; none: the listing fails
  std::vector<std::string> events;                 // guarded by mu
};

}  // namespace mk::commands::recording::testing

// The recording session's page commands: each decodes its arguments, builds the recording
// environment from the shell and calls the body in commands/recording/session.hpp. Also the save
// of a running recording at exit.
#include "commands/recording.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "audio/options.hpp"
#include "audio/session.hpp"
#include "commands/recording/env.hpp"
#include "commands/recording/session.hpp"
#include "commands/table.hpp"
#include "cooldown/cooldown.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"
#include "rt/thread.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

// Where the save at exit starts its background work. A save that overruns its wait goes on after
// the runtime is gone, so its work gets threads of its own and its clock is the system's.
class ExitExecutor final : public rt::Executor {
 public:
  void spawn_blocking(std::function<void()> fn) override {
    rt::spawn_named("mk-exit-work", std::move(fn)).detach();
  }
  void spawn_long(std::string thread_name, std::function<void()> fn) override {
    rt::spawn_named(std::move(thread_name), std::move(fn)).detach();
  }
  void after(std::chrono::steady_clock::duration, std::function<void()>) override {}
  const rt::Clock& clock() const override { return rt::system_clock(); }
};

}  // namespace

ExitSaver recorder_exit_saver(Env env) {
  return ExitSaver{
      .recording_id = [](const audio::RecordingSession& session) { return session.id(); },
      .stop_and_save =
          [env = std::move(env)](std::shared_ptr<audio::RecordingSession> session) {
            return finalize_stopped_session(env, std::move(session), unattended_save_options(),
                                            /*submit=*/false);
          },
  };
}

void finalize_recording_on_exit(AppState& state, rt::Executor& executor, const ExitSaver& saver,
                                ExitWaits waits) {
  (void)executor;
  std::unique_lock lock(state.recording_session.mu, std::defer_lock);
  if (!lock.try_lock_for(waits.lock)) {
    MK_LOG_WARN(kLog, "exit: recording session busy, not saved");
    return;
  }
  std::shared_ptr<audio::RecordingSession> session =
      std::exchange(state.recording_session.session, nullptr);
  lock.unlock();
  if (!session) return;

  MK_LOG_WARN(kLog, "exit: recording {} still running — saving it as a draft",
              saver.recording_id(*session));
  // Shared with the saving thread, which may outlive this wait; it is left behind then, since
  // waiting for it (or joining it at the runtime's end) would hang the quit.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> saved = promise->get_future();
  try {
    rt::spawn_named("mk-exit-save", [promise, session = std::move(session),
                                     save = saver.stop_and_save]() mutable {
      try {
        promise->set_value(save(std::move(session)));
      } catch (const std::exception& e) {
        promise->set_value(AppError::internal(e.what()));
      }
    }).detach();
  } catch (const std::exception& e) {
    promise->set_value(AppError::internal(e.what()));
  }
  if (saved.wait_for(waits.save) != std::future_status::ready) {
    MK_LOG_ERROR(kLog, "exit: saving recording timed out");
  } else if (auto draft = saved.get(); draft.ok()) {
    MK_LOG_INFO(kLog, "exit: recording saved as draft {}", draft.value());
  } else {
    MK_LOG_ERROR(kLog, "exit: saving recording failed: {}", draft.error().debug());
  }
  state.recording_status.store(0);
  state.subscription_limits.clear_recording_org();
}

void finalize_recording_on_exit(shell::Application& app, rt::Executor& executor) {
  auto state = app.state<AppState>();
  if (!state) return;
  // Never freed: a late save may still use it while the process ends.
  static ExitExecutor* const exit_executor = new ExitExecutor();
  Env env = env_for(app, *exit_executor);
  // No page listens any more (work queued for the main thread never runs after the exit event),
  // and a late save must not reach the application once it is gone.
  env.emit = [](std::string_view, const nlohmann::ordered_json&) {};
  finalize_recording_on_exit(*state, executor, recorder_exit_saver(std::move(env)));
}

}  // namespace mk::commands::recording

namespace mk::commands {
namespace {

namespace rec = recording;

Answer text_answer(Result<std::string> result) {
  if (!result.ok()) return std::move(result).error();
  return nlohmann::ordered_json(std::move(result).value());
}

Answer null_answer(Status status) {
  if (!status.ok()) return std::move(status).error();
  return nullptr;
}

Answer recording_start(Call& call, audio::RecordingOptions options) {
  MK_TRY(auto state, call.state());
  (void)state;
  return text_answer(rec::recording_start(rec::env_for(call.app(), call.executor()), options));
}

Answer recording_stop(Call& call, std::string id, audio::SaveOptions save, bool submit) {
  MK_TRY(auto state, call.state());
  (void)id;  // the recording in the slot is stopped, whatever the page names
  (void)state;
  return text_answer(
      rec::stop_session(rec::env_for(call.app(), call.executor()), std::nullopt, save, submit));
}

Answer overlay_stop_recording(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(rec::overlay_stop_recording(rec::env_for(call.app(), call.executor())));
}

Answer recording_pause(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  (void)id;
  (void)state;
  return null_answer(rec::recording_pause(rec::env_for(call.app(), call.executor())));
}

Answer recording_resume(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  (void)id;
  (void)state;
  return null_answer(rec::recording_resume(rec::env_for(call.app(), call.executor())));
}

Answer recording_cancel(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  (void)id;
  (void)state;
  return null_answer(rec::recording_cancel(rec::env_for(call.app(), call.executor())));
}

Answer recording_set_mic_muted(Call& call, bool muted) {
  MK_TRY(auto state, call.state());
  (void)state;
  return null_answer(
      rec::recording_set_mic_muted(rec::env_for(call.app(), call.executor()), muted));
}

Answer recording_cooldown_get(Call& call) {
  MK_TRY(auto state, call.state());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["remaining_ms"] = state->recording_cooldown->remaining_ms();
  return out;
}

const CommandRow kRecordingRows[] = {
    {.name = "recording_start", .mode = Mode::Task, .handler = bind<recording_start, "opts">},
    {.name = "recording_stop",
     .mode = Mode::Task,
     .handler = bind<recording_stop, "id", "saveOpts", "submit">},
    {.name = "overlay_stop_recording", .mode = Mode::Task, .handler = bind<overlay_stop_recording>},
    {.name = "recording_pause", .mode = Mode::Task, .handler = bind<recording_pause, "id">},
    {.name = "recording_resume", .mode = Mode::Task, .handler = bind<recording_resume, "id">},
    {.name = "recording_cancel", .mode = Mode::Task, .handler = bind<recording_cancel, "id">},
    {.name = "recording_set_mic_muted",
     .mode = Mode::Task,
     .handler = bind<recording_set_mic_muted, "muted">},
    {.name = "recording_cooldown_get",
     .mode = Mode::AtOnce,
     .handler = bind<recording_cooldown_get>},
};

}  // namespace

std::span<const CommandRow> recording_rows() { return kRecordingRows; }

}  // namespace mk::commands

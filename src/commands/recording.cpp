#include "commands/recording.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "audio/session.hpp"
#include "commands/table.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

}  // namespace

ExitSaver recorder_exit_saver() {
  return ExitSaver{
      .recording_id = [](const audio::RecordingSession& session) { return session.id(); },
      .stop_and_save = [](std::shared_ptr<audio::RecordingSession> session) -> Result<std::string> {
        // Stopping finishes the file in the recording's draft folder. Its draft record is written
        // by the recording commands' stop path, which this build does not have yet.
        MK_TRY(std::string file, std::move(*session).stop());
        return AppError::internal(fmt::format("no draft record written for {}", file));
      },
  };
}

void finalize_recording_on_exit(AppState& state, rt::Executor& executor, const ExitSaver& saver,
                                ExitWaits waits) {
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
  // Shared with the pool task, which may outlive this wait.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> saved = promise->get_future();
  executor.spawn_blocking([promise, session, save = saver.stop_and_save] {
    try {
      promise->set_value(save(session));
    } catch (const std::exception& e) {
      promise->set_value(AppError::internal(e.what()));
    }
  });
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
  finalize_recording_on_exit(*state, executor, recorder_exit_saver());
}

}  // namespace mk::commands::recording

namespace mk::commands {

std::span<const CommandRow> recording_rows() { return {}; }

}  // namespace mk::commands

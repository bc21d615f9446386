// commands/recording.hpp: the recording commands' exit path.
//
// When the application exits, a recording that is still running is stopped and kept as a local
// draft, without uploading it. The exit event's handler calls `finalize_recording_on_exit` on the
// main thread, which blocks for at most the two waits (2 s for the recording slot's lock, 5 s for
// the save) and never fails: the save runs on a thread of its own that the exit leaves behind
// when it overruns, so a recorder that hangs cannot hang the quit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace mk {
class AppState;
}
namespace mk::audio {
class RecordingSession;
}
namespace mk::shell {
class Application;
}
namespace mk::rt {
class Executor;
}

namespace mk::commands::recording {

// What the exit path needs of the recorder.
struct ExitSaver {
  // The recording's id, for the log line.
  std::function<std::string(const audio::RecordingSession&)> recording_id;
  // Stops the recording and saves it as a local draft without uploading it; the draft's id.
  // Blocks; runs on a thread of its own.
  std::function<Result<std::string>(std::shared_ptr<audio::RecordingSession>)> stop_and_save;
};

struct Env;

// The recorder's exit path: the stop into a draft of the recording commands, with the options of
// a draft that nobody named and no upload.
ExitSaver recorder_exit_saver(Env env);

struct ExitWaits {
  std::chrono::steady_clock::duration lock = std::chrono::seconds(2);
  std::chrono::steady_clock::duration save = std::chrono::seconds(5);
};

// Takes the running recording out of the state's slot and saves it as a draft, logging the
// outcome: "exit: recording session busy, not saved" when the slot's lock is not had within
// `waits.lock`; nothing for an empty slot; else "exit: recording {} still running — saving it as a
// draft", then "exit: recording saved as draft {}", "exit: saving recording failed: {}" or, after
// `waits.save`, "exit: saving recording timed out". After a save attempt the recording status is
// idle and the limits forget the recording's workspace. Blocks the calling thread. `executor` is
// not used for the save.
void finalize_recording_on_exit(AppState& state, rt::Executor& executor, const ExitSaver& saver,
                                ExitWaits waits = {});

// The same for the application's state (nothing when none is registered yet), with the
// recorder's saver. Main thread.
void finalize_recording_on_exit(shell::Application& app, rt::Executor& executor);

}  // namespace mk::commands::recording

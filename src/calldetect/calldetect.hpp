// calldetect/calldetect.hpp: the call detector, which notices calls of meeting programs and
// prompts the user to record them.
//
// For now only its handle and its start: the detector itself (the list of programs, the
// PulseAudio watcher and the detector's task) comes with call detection. The setup step starts it
// once and hands the handle to the shell's state manager, where commands find it.
#pragma once

#include <cstdint>
#include <memory>

namespace mk::shell {
class Application;
}
namespace mk::rt {
class Executor;
}

namespace mk::calldetect {

// What the commands tell the detector's loop.
enum class DetectorControl : std::uint8_t {
  Invalid = 0,
  RecordingCancelled,  // the page cancelled the running recording
};

// The handle of the running call detector; shared by the commands that talk to it.
class CallDetectorHandle {
 public:
  CallDetectorHandle() = default;
  // Puts `message` on the detector loop's queue. Any thread; never blocks.
  void send(DetectorControl message);
  CallDetectorHandle(const CallDetectorHandle&) = delete;
  CallDetectorHandle& operator=(const CallDetectorHandle&) = delete;
};

// Starts the detector for `app`, whose state manager must already hold the AppState, and returns
// its handle. Main thread; does not fail (a watcher that cannot start is logged and skipped).
std::shared_ptr<CallDetectorHandle> spawn(shell::Application& app, rt::Executor& executor);

}  // namespace mk::calldetect

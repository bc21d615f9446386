// calldetect/watchers.hpp: where the detector's platform signals come from.
//
// `MicActivityWatcher`: which programs capture a microphone or play sound (the PulseAudio
// watcher, `LinuxMicWatcher`, on its thread "calldetect-pulse"). `WakeWatcher`: when the machine
// resumes from sleep (`LinuxWakeWatcher`, the login manager's "PrepareForSleep" on the system
// bus). Both send into the detector's signal channel; a send to a closed channel is dropped. Both
// reconnect with back-off when their server goes away after they were connected. `start`, `rescan`
// and `stop` are called by the detector's own task.
#pragma once

#include <memory>
#include <string>

#include "calldetect/signals.hpp"
#include "core/error.hpp"
#include "rt/channel.hpp"

namespace mk::calldetect {

using SignalSender = rt::Channel<RawSignal>;

class MicActivityWatcher {
 public:
  virtual ~MicActivityWatcher() = default;
  // "failed to spawn calldetect pulse thread: {}" when the thread cannot start.
  virtual Status start(SignalSender signals) = 0;
  virtual void rescan() = 0;
  // Ends the watcher and waits for its thread. Idempotent; also before `start`.
  virtual void stop() = 0;
};

class WakeWatcher {
 public:
  virtual ~WakeWatcher() = default;
  virtual Status start(SignalSender signals) = 0;
  virtual void stop() = 0;
};

// The real ones. `server` empty: the default PulseAudio server / the system bus; tests name a
// private one.
std::unique_ptr<MicActivityWatcher> make_linux_mic_watcher(std::string server = {});
std::unique_ptr<WakeWatcher> make_linux_wake_watcher(std::string bus_address = {});

}  // namespace mk::calldetect

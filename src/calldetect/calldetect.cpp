#include "calldetect/calldetect.hpp"

namespace mk::calldetect {

// The detector's loop comes with call detection; until then nothing reads the queue, so a
// message is dropped here rather than kept.
void CallDetectorHandle::send(DetectorControl) {}

std::shared_ptr<CallDetectorHandle> spawn(shell::Application& app, rt::Executor& executor) {
  (void)app;
  (void)executor;
  return std::make_shared<CallDetectorHandle>();
}

}  // namespace mk::calldetect

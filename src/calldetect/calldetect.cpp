#include "calldetect/calldetect.hpp"

namespace mk::calldetect {

std::shared_ptr<CallDetectorHandle> spawn(shell::Application& app, rt::Executor& executor) {
  (void)app;
  (void)executor;
  return std::make_shared<CallDetectorHandle>();
}

}  // namespace mk::calldetect

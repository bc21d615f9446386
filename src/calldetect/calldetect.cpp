#include "calldetect/calldetect.hpp"

#include <mutex>

namespace mk::calldetect {

std::atomic<bool> ZOOM_ACTIVE{false};

// The loop comes with the service; until then messages are dropped and the slot stays empty.
struct CallDetectorHandle::Shared {
  mutable std::mutex mu;
  std::optional<PromptContent> pending;  // guarded by mu
};

CallDetectorHandle::CallDetectorHandle() : shared_(std::make_shared<Shared>()) {}
CallDetectorHandle::CallDetectorHandle(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {}
CallDetectorHandle::~CallDetectorHandle() = default;

void CallDetectorHandle::send(ControlMsg) {}

std::optional<PromptContent> CallDetectorHandle::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending;
}

void CallDetectorHandle::clear_pending() {
  std::lock_guard lock(shared_->mu);
  shared_->pending.reset();
}

void CallDetectorHandle::present_session_dead() {}
void CallDetectorHandle::present_limit_finished(std::uint64_t, std::string,
                                                std::optional<std::uint64_t>) {}

std::shared_ptr<CallDetectorHandle> spawn(DetectorHooks hooks) {
  (void)hooks;
  return std::make_shared<CallDetectorHandle>(std::make_shared<CallDetectorHandle::Shared>());
}

}  // namespace mk::calldetect

#include "notify/notify.hpp"

#include <algorithm>
#include <utility>

#include "rt/executor.hpp"
#include "storage/drafts.hpp"

namespace mk::notify {
namespace {

using storage::drafts::DraftStatus;

void schedule(std::shared_ptr<const HiddenPollerHooks> hooks) {
  rt::Executor* ex = hooks->executor;
  ex->after(kHiddenPollPeriod, [hooks = std::move(hooks)]() mutable {
    rt::Executor* ex = hooks->executor;
    ex->spawn_blocking([hooks = std::move(hooks)]() mutable {
      (void)hidden_poll_round(*hooks);
      schedule(std::move(hooks));
    });
  });
}

}  // namespace

void install(shell::Application& app) { (void)app; }

bool hidden_poll_round(const HiddenPollerHooks& hooks) {
  if (!hooks.drafts || !hooks.reconcile) return false;
  if (hooks.signed_in && !hooks.signed_in()) return false;
  if (!hooks.drafts->is_active()) return false;
  if (!hooks.main_hidden || !hooks.main_hidden()) return false;
  const auto drafts = hooks.drafts->list();
  const bool waiting = std::any_of(drafts.begin(), drafts.end(), [](const auto& d) {
    return d.status == DraftStatus::Processing && d.order_code.has_value();
  });
  if (!waiting) return false;
  hooks.reconcile();
  return true;
}

void spawn_hidden_poller(HiddenPollerHooks hooks) {
  if (hooks.executor == nullptr) return;
  schedule(std::make_shared<const HiddenPollerHooks>(std::move(hooks)));
}

}  // namespace mk::notify

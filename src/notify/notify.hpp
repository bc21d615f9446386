// notify/notify.hpp: desktop notifications about drafts, and the drafts poller that runs while
// the main window is hidden.
//
// For now the status observer's start-up call and the poller; the observer itself (draft status
// changes become "record-notification" events and desktop notifications) comes with
// notifications. The poller reaches the window and the reconciliation through hooks, since both
// live in higher layers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace mk::shell {
class Application;
}
namespace mk::rt {
class Executor;
}
namespace mk::storage::drafts {
class DraftStore;
}

namespace mk::notify {

// Installs the drafts store's status observer. The application's state manager must already
// hold the AppState.
void install(shell::Application& app);

// What the hidden-window poller needs of the application.
struct HiddenPollerHooks {
  rt::Executor* executor = nullptr;  // its rounds' timers and their blocking work
  std::shared_ptr<storage::drafts::DraftStore> drafts;
  std::function<bool()> signed_in;    // a user is signed in (the page said so)
  std::function<bool()> main_hidden;  // the window "main" exists and is not visible
  std::function<void()> reconcile;    // one reconciliation pass; blocks
};

inline constexpr std::chrono::seconds kHiddenPollPeriod{15};

// One round: runs `reconcile` when a user is signed in, the store is active, the main window is
// hidden and some draft is processing with an order code. True when it ran. Blocks.
bool hidden_poll_round(const HiddenPollerHooks& hooks);

// Every 15 s, one round on the blocking pool, for the life of the process. A round starts its
// successor's timer only once it has ended, so rounds never overlap.
void spawn_hidden_poller(HiddenPollerHooks hooks);

}  // namespace mk::notify

// notify/notify.hpp: desktop notifications about drafts, and the drafts poller that runs while
// the main window is hidden.
//
// For now only the two start-up calls; the status observer (draft status changes become
// "record-notification" events and desktop notifications) and the poller's reconciliation come
// with notifications and the upload pipeline. Main thread.
#pragma once

namespace mk::shell {
class Application;
}
namespace mk::rt {
class Executor;
}

namespace mk::notify {

// Installs the drafts store's status observer. The application's state manager must already
// hold the AppState.
void install(shell::Application& app);

// Starts the poller that, every 15 s while the drafts store is active and the window "main" is
// not visible, reconciles the drafts still waiting in the processing status.
void spawn_hidden_poller(shell::Application& app, rt::Executor& executor);

}  // namespace mk::notify

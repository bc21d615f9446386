// notify/notify.hpp: desktop notifications about drafts, and the drafts poller that runs while
// the main window is hidden.
//
// The drafts store's status observer turns a draft that finished processing ("ready") or failed
// ("failed") into the page event "record-notification" and, unless the main window is in front or
// the page switched them off, a desktop notification. The window, the locale, the desktop and the
// event live in higher layers, so the observer and the poller reach them through hooks that the
// setup step fills in:
//
//   notify::Hooks hooks;
//   hooks.main_window = [&app] { ... };        // visible? focused?
//   hooks.locale = [state] { return state->locale->get(); };
//   hooks.show_desktop = [](const std::string& t, const std::string& b) { ... };
//   hooks.emit = [&app](const nlohmann::ordered_json& p) { ... };
//   notify::install(*state->draft_store, std::move(hooks));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "storage/draft.hpp"

namespace mk::rt {
class Executor;
}
namespace mk::storage::drafts {
class DraftStore;
}

namespace mk::notify {

// What a draft's status change is notified as.
enum class RecordEvent : std::uint8_t { Ready = 1, Failed };

// "ready" / "failed": the event's "kind".
std::string_view event_text(RecordEvent event);
// "Ready" / "Failed": how log lines print it.
std::string_view event_log_text(RecordEvent event);

// Desktop notifications are allowed while set; starts true at every start. Only the page's
// `notifications_set_enabled` writes it.
extern std::atomic<bool> OS_ENABLED;

// Every (draft id, outcome) already notified in this run. Only grows. Any thread.
class SeenSet {
 public:
  // True when the pair is new (and now remembered), false when it was there already.
  bool insert(const std::string& draft_id, RecordEvent event);

 private:
  std::mutex mu_;
  std::set<std::pair<std::string, RecordEvent>> seen_;  // guarded by mu_
};
extern SeenSet SEEN;

// The main window as the shell last saw it.
struct MainWindow {
  bool visible = false;
  bool focused = false;
};

// What the observer needs of the application. Every hook may be called from any thread.
struct Hooks {
  // The window "main"; none when it does not exist or cannot be asked. Never waits for the main
  // thread (the observer may run on a task the main thread waits for).
  std::function<std::optional<MainWindow>()> main_window;
  // The application's locale; none when it cannot be read (then Russian).
  std::function<std::optional<std::string>()> locale;
  // Hands one notification to the desktop; an error when the desktop refused it. May block.
  std::function<Status(const std::string& title, const std::string& body)> show_desktop;
  // Emits "record-notification" to every page, keys in the order given.
  std::function<void(const nlohmann::ordered_json& payload)> emit;
  // Runs the desktop hand-over and the event away from the caller's thread (the observer may run
  // on the main thread, and the desktop call waits on D-Bus). None: on the caller's thread.
  std::function<void(std::function<void()>)> offload;
};

// Makes `on_status_change` with `hooks` the store's status observer, replacing the one before.
// Called once at start-up, after the application state is with the shell.
void install(storage::drafts::DraftStore& store, Hooks hooks);

// The observer: a draft that was uploading or processing and is now completed (Ready) or failed
// (Failed, except the codes "network" and "upload_interrupted") is notified once per outcome in
// this run. Any thread; runs after the store released its locks.
void on_status_change(const Hooks& hooks, storage::drafts::DraftStatus previous,
                      const storage::drafts::Draft& draft);

// The draft's topic without surrounding white space; else its file name up to the last "."; else
// the whole file name.
std::string display_title(const storage::drafts::Draft& draft);

// The desktop notification's (title, body) for `locale`.
std::pair<std::string, std::string> os_text(std::string_view locale, RecordEvent event,
                                            const storage::drafts::Draft& draft);

// What the hidden-window poller needs of the application.
struct HiddenPollerHooks {
  rt::Executor* executor = nullptr;  // its rounds' timers and their blocking work
  std::shared_ptr<storage::drafts::DraftStore> drafts;
  std::function<bool()> signed_in;    // a user is signed in (the page said so)
  std::function<bool()> main_hidden;  // the window "main" exists and is not visible
  std::function<Status()> reconcile;  // one reconciliation pass; blocks
};

inline constexpr std::chrono::seconds kHiddenPollPeriod{15};

// One round: runs `reconcile` when a user is signed in, the store is active, the main window is
// hidden and some draft is processing with an order code. True when it ran. A pass that fails
// (or throws) is logged as "notify: hidden resolve failed: {}" and the round ends as usual, so the
// poller outlives it. Blocks.
bool hidden_poll_round(const HiddenPollerHooks& hooks);

// Every 15 s, one round on the blocking pool, for the life of the process. A round starts its
// successor's timer only once it has ended, so rounds never overlap.
void spawn_hidden_poller(HiddenPollerHooks hooks);

}  // namespace mk::notify

/*
 * Turns a draft's status change into a "ready" or "failed" notification, and runs a poller that
 * reconciles drafts while the main window is hidden. `install` registers a store observer that
 * calls `on_status_change`, which filters the change through `outcome_of`, records it once in
 * `SEEN`, decides from the window state and `OS_ENABLED` whether a desktop notification is wanted,
 * and hands the work to `deliver`, on another thread when `offload` exists. The poller is a chain:
 * `schedule` arms a timer, the timer queues a blocking round, and the round arms the next timer,
 * with no way to stop it.
 */
#include "notify/notify.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "rt/executor.hpp"
#include "storage/drafts.hpp"

namespace mk::notify {

// Read with `load()` at each status change, so switching it affects only notifications that come
// later.
std::atomic<bool> OS_ENABLED{true};
SeenSet SEEN;

namespace {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

constexpr std::string_view kLog = "mirekoda_recorder::notify";

// The outcome a status change is notified as, or none.
std::optional<RecordEvent> outcome_of(DraftStatus previous, const Draft& draft) {
  // Only a change away from Uploading or Processing counts: Processing→Completed gives Ready, but
  // Draft→Failed or Completed→Completed gives nothing.
  if (previous != DraftStatus::Uploading && previous != DraftStatus::Processing) {
    return std::nullopt;
  }
  switch (draft.status) {
    case DraftStatus::Completed:
      return RecordEvent::Ready;
    case DraftStatus::Failed:
      // Transport failures are retried, not reported; leaving them out of SEEN lets the draft's
      // real failure through later.
      if (draft.error_code == "network" || draft.error_code == "upload_interrupted") {
        return std::nullopt;
      }
      return RecordEvent::Failed;
    default:
      return std::nullopt;
  }
}

// `ordered_json` keeps the keys in the order they are set here; a missing conference id or reason
// code is written as JSON null, not left out.
nlohmann::ordered_json payload_of(RecordEvent event, const Draft& draft, bool os_shown) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["kind"] = event_text(event);
  p["draft_id"] = draft.id;
  p["conference_id"] = draft.conference_id ? nlohmann::ordered_json(*draft.conference_id) : nullptr;
  p["title"] = display_title(draft);
  p["reason_code"] =
      draft.declining_reason_code ? nlohmann::ordered_json(*draft.declining_reason_code) : nullptr;
  p["os_shown"] = os_shown;
  return p;
}

// Steps after the dedupe: the desktop (when wanted), the log line, the event.
void deliver(const Hooks& hooks, RecordEvent event, const Draft& draft, bool show) {
  // Stays false when `show` is false, so the page's event tells whether a desktop notification
  // really appeared.
  bool os_shown = false;
  if (show) {
    // A missing hook or an unreadable locale both fall back to "ru".
    std::optional<std::string> locale = hooks.locale ? hooks.locale() : std::nullopt;
    auto [title, body] = os_text(locale.value_or("ru"), event, draft);
    // A missing `show_desktop` hook counts as a refusal: it is logged as a warning and reported as
    // not shown.
    Status shown = hooks.show_desktop ? hooks.show_desktop(title, body)
                                      : Status(AppError::internal("no desktop notifications"));
    // A notification the desktop refused was not shown, whatever the switch says.
    os_shown = shown.ok();
    if (!shown.ok())
      MK_LOG_WARN(kLog, "notify: system notification failed: {}", shown.error().message());
  }
  MK_LOG_INFO(kLog, "notify: draft {} → {} (os_shown={})", draft.id, event_log_text(event),
              os_shown);
  // The event goes out whether or not the desktop notification succeeded.
  if (hooks.emit) hooks.emit(payload_of(event, draft, os_shown));
}

void schedule(std::shared_ptr<const HiddenPollerHooks> hooks) {
  // The executor pointer is read before `hooks` is moved into the lambda, because the moved-from
  // pointer is null afterwards.
  rt::Executor* ex = hooks->executor;
  ex->after(kHiddenPollPeriod, [hooks = std::move(hooks)]() mutable {
    rt::Executor* ex = hooks->executor;
    ex->spawn_blocking([hooks = std::move(hooks)]() mutable {
      (void)hidden_poll_round(*hooks);
      // The next timer is armed only after this round returns, so a slow reconcile delays the next
      // round instead of overlapping it.
      schedule(std::move(hooks));
    });
  });
}

}  // namespace

std::string_view event_text(RecordEvent event) {
  return event == RecordEvent::Ready ? "ready" : "failed";
}

std::string_view event_log_text(RecordEvent event) {
  return event == RecordEvent::Ready ? "Ready" : "Failed";
}

// The key is the (id, outcome) pair, so one draft can be notified once as Ready and once more as
// Failed.
bool SeenSet::insert(const std::string& draft_id, RecordEvent event) {
  std::lock_guard lock(mu_);
  return seen_.emplace(draft_id, event).second;
}

void install(storage::drafts::DraftStore& store, Hooks hooks) {
  // The hooks go into one shared const object, so the observer copies only a pointer and the hooks
  // live as long as the store keeps the observer.
  auto shared = std::make_shared<const Hooks>(std::move(hooks));
  store.set_status_observer([shared](DraftStatus previous, const Draft& draft) {
    on_status_change(*shared, previous, draft);
  });
}

void on_status_change(const Hooks& hooks, DraftStatus previous, const Draft& draft) {
  const auto event = outcome_of(previous, draft);
  if (!event) return;
  // The pair is recorded before delivery, so a desktop refusal still counts as notified and is not
  // retried on a later call.
  if (!SEEN.insert(draft.id, *event)) return;
  const std::optional<MainWindow> main = hooks.main_window ? hooks.main_window() : std::nullopt;
  // An unknown window (no hook, or no answer) counts as not in front, so the desktop notification
  // is shown.
  const bool in_front = main && main->visible && main->focused;
  const bool show = !in_front && OS_ENABLED.load();
  if (show && hooks.offload) {
    // The lambda captures the hooks, event and draft by value, because the caller's references may
    // not outlive the offloaded task.
    hooks.offload([hooks, event = *event, draft] { deliver(hooks, event, draft, true); });
    return;
  }
  deliver(hooks, *event, draft, show);
}

std::string display_title(const Draft& draft) {
  // For example, topic "  " and file "talk.webm" give "talk"; file "notes" gives "notes"; file
  // ".env" gives an empty title.
  const std::string_view topic = utf8::trim_white_space(draft.topic);
  if (!topic.empty()) return std::string(topic);
  const auto dot = draft.filename.rfind('.');
  if (dot == std::string::npos) return draft.filename;
  return draft.filename.substr(0, dot);
}

std::pair<std::string, std::string> os_text(std::string_view locale, RecordEvent event,
                                            const Draft& draft) {
  const auto text = [locale](std::string_view key) {
    return i18n::lookup(i18n::TRAY_TABLES, locale, key);
  };
  const std::string title = display_title(draft);
  if (event == RecordEvent::Ready) {
    // Whole minutes rounded down, but at least 1: 59 999 ms shows 1, and 150 000 ms shows 2.
    const std::uint64_t minutes = std::max<std::uint64_t>(draft.duration_ms / 60000, 1);
    return {text("notify.ready_title"),
            fmt::format("{} · {} {}", title, minutes, text("notify.minutes_short"))};
  }
  const char* reason =
      draft.error_code == "minutes_not_enough" ? "notify.failed_minutes" : "notify.failed_body";
  return {text("notify.failed_title"), fmt::format("{} — {}", title, text(reason))};
}

bool hidden_poll_round(const HiddenPollerHooks& hooks) {
  // A missing `signed_in` hook counts as signed in, while a missing `main_hidden` hook counts as
  // not hidden and ends the round.
  if (!hooks.drafts || !hooks.reconcile) return false;
  if (hooks.signed_in && !hooks.signed_in()) return false;
  if (!hooks.drafts->is_active()) return false;
  if (!hooks.main_hidden || !hooks.main_hidden()) return false;
  const auto drafts = hooks.drafts->list();
  const bool waiting = std::any_of(drafts.begin(), drafts.end(), [](const auto& d) {
    // Only drafts still Processing and holding an order code make a round worth running.
    return d.status == DraftStatus::Processing && d.order_code.has_value();
  });
  if (!waiting) return false;
  // Exceptions become a Status so that the blocking task always returns and the chain of rounds in
  // `schedule` continues.
  Status resolved = [&]() -> Status {
    try {
      return hooks.reconcile();
    } catch (const std::exception& e) {
      return AppError::internal(e.what());
    } catch (...) {
      return AppError::internal("unknown error");
    }
  }();
  if (!resolved.ok()) {
    MK_LOG_INFO(kLog, "notify: hidden resolve failed: {}", resolved.error().message());
  }
  return true;
}

void spawn_hidden_poller(HiddenPollerHooks hooks) {
  // Without an executor the poller never starts, and nothing is logged.
  if (hooks.executor == nullptr) return;
  schedule(std::make_shared<const HiddenPollerHooks>(std::move(hooks)));
}

}  // namespace mk::notify

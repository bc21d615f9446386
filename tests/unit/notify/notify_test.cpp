// The drafts' status observer: which changes are notified, once, how, and with which texts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notify/notify.hpp"
#include "storage/drafts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::notify {
namespace {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

// Log target that lines_from filters on, so only the observer's own lines are compared.
constexpr std::string_view kLog = "mirekoda_recorder::notify";

// The filename is id + ".mp3". display_title falls back to this name without its extension when
// there is no topic, which is why the payload title of payload-2 is "payload-2".
Draft draft_of(std::string id, DraftStatus status, std::optional<std::string> error_code = {}) {
  Draft d;
  d.id = std::move(id);
  d.filename = d.id + ".mp3";
  d.status = status;
  d.error_code = std::move(error_code);
  return d;
}

// Hooks over plain fields; records what reached the desktop and the pages.
class Observer : public ::testing::Test {
 protected:
  // OS_ENABLED is a global switch that some tests turn off, so it is set on before and after each
  // test to keep the tests independent.
  void SetUp() override { OS_ENABLED.store(true); }
  void TearDown() override { OS_ENABLED.store(true); }

  // The hooks read the fixture's fields at call time, so changing main_ or locale_ between changes
  // takes effect. show_desktop records "title | body" and, when refuse_ is set, returns an error
  // the way a refusing desktop would.
  Hooks hooks() {
    Hooks h;
    h.main_window = [this] { return main_; };
    h.locale = [this] { return locale_; };
    h.show_desktop = [this](const std::string& title, const std::string& body) -> Status {
      shown_.push_back(title + " | " + body);
      if (refuse_) return AppError::internal("org.freedesktop.DBus.Error.ServiceUnknown");
      return {};
    };
    h.emit = [this](const nlohmann::ordered_json& payload) { events_.push_back(payload); };
    return h;
  }

  void change(DraftStatus previous, const Draft& d) { on_status_change(hooks(), previous, d); }

  std::optional<MainWindow> main_ = MainWindow{.visible = false, .focused = false};
  std::optional<std::string> locale_ = "en";
  bool refuse_ = false;
  std::vector<std::string> shown_;
  std::vector<nlohmann::ordered_json> events_;
};

// Only Processing or Uploading ending in Completed ("ready") or Failed ("failed") is notified. A
// Failed whose error code is exactly "network" or "upload_interrupted" is skipped, while codes
// that differ by case or by a trailing space are notified.
TEST_F(Observer, OnlyAFinishedUploadOrProcessingIsNotified) {
  struct Row {
    DraftStatus previous;
    DraftStatus now;
    std::optional<std::string> error_code;
    const char* kind;  // null: not notified
  };
  const Row rows[] = {
      {DraftStatus::Processing, DraftStatus::Completed, {}, "ready"},
      {DraftStatus::Uploading, DraftStatus::Completed, {}, "ready"},
      {DraftStatus::Processing, DraftStatus::Failed, {}, "failed"},
      {DraftStatus::Processing, DraftStatus::Failed, "server_error", "failed"},
      {DraftStatus::Uploading, DraftStatus::Failed, "minutes_not_enough", "failed"},
      // The two transport codes are retried, so they are not news; only the exact codes.
      {DraftStatus::Processing, DraftStatus::Failed, "network", nullptr},
      {DraftStatus::Uploading, DraftStatus::Failed, "upload_interrupted", nullptr},
      {DraftStatus::Uploading, DraftStatus::Failed, "Network", "failed"},
      {DraftStatus::Uploading, DraftStatus::Failed, "network ", "failed"},
      {DraftStatus::Recorded, DraftStatus::Failed, {}, nullptr},
      {DraftStatus::Completed, DraftStatus::Failed, {}, nullptr},
      {DraftStatus::Failed, DraftStatus::Completed, {}, nullptr},
      {DraftStatus::Recorded, DraftStatus::Completed, {}, nullptr},
      {DraftStatus::Uploading, DraftStatus::Processing, {}, nullptr},
      {DraftStatus::Processing, DraftStatus::Recorded, {}, nullptr},
      {DraftStatus::Processing, DraftStatus::Uploading, {}, nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row uses a fresh draft id, so the once-per-outcome rule tested next cannot swallow a
    // row's event.
    const std::string id = "rule-" + std::to_string(n++);
    SCOPED_TRACE(id);
    events_.clear();
    change(row.previous, draft_of(id, row.now, row.error_code));
    if (row.kind == nullptr) {
      EXPECT_TRUE(events_.empty());
    } else {
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0]["kind"], row.kind);
      EXPECT_EQ(events_[0]["draft_id"], id);
    }
  }
}

// Notification is remembered per draft and per outcome. A second Completed for dedupe-1 is
// dropped, but its first Failed still counts and its repeat is dropped too. That gives two events
// and two desktop texts.
TEST_F(Observer, EachOutcomeOfADraftIsNotifiedOncePerRun) {
  const Draft ready = draft_of("dedupe-1", DraftStatus::Completed);
  change(DraftStatus::Processing, ready);
  change(DraftStatus::Uploading, ready);  // finished again after a retry
  ASSERT_EQ(events_.size(), 1u);

  // The other outcome of the same draft is news once, too.
  const Draft failed = draft_of("dedupe-1", DraftStatus::Failed, "server_error");
  change(DraftStatus::Processing, failed);
  change(DraftStatus::Processing, failed);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1]["kind"], "failed");
  EXPECT_EQ(shown_.size(), 2u);
}

// The first change, with the main window in front, emits an event with os_shown false and no
// desktop text. The pair is still marked as seen, so the same change later with the window hidden
// emits nothing.
TEST_F(Observer, APairIsSeenEvenWhenNoDesktopNotificationFollowed) {
  main_ = MainWindow{.visible = true, .focused = true};
  const Draft d = draft_of("seen-in-front", DraftStatus::Completed);
  change(DraftStatus::Processing, d);
  main_ = MainWindow{.visible = false, .focused = false};
  change(DraftStatus::Processing, d);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["os_shown"], false);
  EXPECT_TRUE(shown_.empty());
}

// Skipped transport failures are not recorded, so a later real failure of the same draft is still
// notified.
TEST_F(Observer, ATransportFailureIsNotRemembered) {
  change(DraftStatus::Uploading, draft_of("net-1", DraftStatus::Failed, "network"));
  change(DraftStatus::Uploading, draft_of("net-1", DraftStatus::Failed, "upload_interrupted"));
  EXPECT_TRUE(events_.empty());
  change(DraftStatus::Processing, draft_of("net-1", DraftStatus::Failed, "minutes_not_enough"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["kind"], "failed");
}

// Keys come in the order kind, draft_id, conference_id, title, reason_code, os_shown, with null
// for missing values. The title is the trimmed topic or else the filename without its extension.
// reason_code comes from declining_reason_code, not from error_code.
TEST_F(Observer, ThePayloadHasItsKeysInOrder) {
  Draft bare = draft_of("payload-1", DraftStatus::Completed);
  bare.topic = "  Weekly sync ";
  change(DraftStatus::Processing, bare);

  Draft full = draft_of("payload-2", DraftStatus::Failed, "minutes_not_enough");
  full.conference_id = "conf-9";
  full.declining_reason_code = "no_speech";
  change(DraftStatus::Processing, full);

  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].dump(), R"({"kind":"ready","draft_id":"payload-1","conference_id":null,)"
                               R"("title":"Weekly sync","reason_code":null,"os_shown":true})");
  EXPECT_EQ(events_[1].dump(),
            R"({"kind":"failed","draft_id":"payload-2","conference_id":"conf-9",)"
            R"("title":"payload-2","reason_code":"no_speech","os_shown":true})");
}

// The desktop is asked unless the main window is both visible and focused, or unless OS_ENABLED is
// off. A missing main window counts as not in front. os_shown is true only when the desktop was
// asked and accepted.
TEST_F(Observer, TheDesktopIsAskedOnlyWhenTheMainWindowIsNotInFrontAndTheSwitchIsOn) {
  struct Row {
    const char* name;
    std::optional<MainWindow> main;
    bool enabled;
    bool refuse;
    bool asked;
    bool os_shown;
  };
  const MainWindow hidden{.visible = false, .focused = false};
  const Row rows[] = {
      {"hidden", hidden, true, false, true, true},
      {"no main window", std::nullopt, true, false, true, true},
      {"visible, not focused", MainWindow{.visible = true, .focused = false}, true, false, true,
       true},
      {"focused but not visible", MainWindow{.visible = false, .focused = true}, true, false, true,
       true},
      {"visible and focused", MainWindow{.visible = true, .focused = true}, true, false, false,
       false},
      {"switched off", hidden, false, false, false, false},
      {"switched off, in front", MainWindow{.visible = true, .focused = true}, false, false, false,
       false},
      // Decided change: a notification the desktop refused is reported as not shown.
      {"desktop refused", hidden, true, true, true, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture logs;
    main_ = row.main;
    OS_ENABLED.store(row.enabled);
    refuse_ = row.refuse;
    shown_.clear();
    events_.clear();
    const std::string id = "front-" + std::to_string(n++);
    change(DraftStatus::Processing, draft_of(id, DraftStatus::Completed));
    EXPECT_EQ(shown_.size(), row.asked ? 1u : 0u);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0]["os_shown"], row.os_shown);
    std::vector<std::string> expected;
    // A refused notification adds a WARN line with the desktop's error before the INFO line. The
    // INFO line reports os_shown exactly as the event does.
    if (row.refuse) {
      expected.push_back(
          "WARN notify: system notification failed: org.freedesktop.DBus.Error.ServiceUnknown");
    }
    expected.push_back("INFO notify: draft " + id +
                       " → Ready (os_shown=" + (row.os_shown ? "true" : "false") + ")");
    EXPECT_EQ(logs.lines_from(kLog), expected);
  }
}

// Locale "en" gives English texts, and with no readable locale the texts fall back to Russian. 5 *
// 60000 ms is shown as 5 minutes.
TEST_F(Observer, TheDesktopTextsFollowTheLocaleAndRussianWhenItCannotBeRead) {
  Draft d = draft_of("locale-1", DraftStatus::Completed);
  d.duration_ms = 5 * 60000;
  change(DraftStatus::Processing, d);
  locale_ = std::nullopt;
  d = draft_of("locale-2", DraftStatus::Completed);
  d.duration_ms = 5 * 60000;
  change(DraftStatus::Processing, d);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0], "Transcript is ready | locale-1 · 5 min");
  EXPECT_EQ(shown_[1], "Расшифровка готова | locale-2 · 5 мин");
}

// With an offload hook and a desktop notification due, both the desktop call and the event are
// queued and happen only when the queued function runs, by which point os_shown is known.
TEST_F(Observer, TheDesktopHandOverAndTheEventRunWhereTheOffloadPutsThem) {
  std::vector<std::function<void()>> queued;
  Hooks h = hooks();
  h.offload = [&queued](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  on_status_change(h, DraftStatus::Processing, draft_of("offload-1", DraftStatus::Completed));
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(events_.empty());
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(shown_.size(), 1u);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["os_shown"], true);

  // Nothing to hand to the desktop: the event goes at once.
  OS_ENABLED.store(false);
  // With the switch off there is nothing to hand to the desktop, so the event is emitted at once
  // and the queue does not grow.
  on_status_change(h, DraftStatus::Processing, draft_of("offload-2", DraftStatus::Completed));
  EXPECT_EQ(queued.size(), 1u);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1]["os_shown"], false);
}

// install hooks the observer into the store. An update that leaves the status alone emits nothing,
// and the later status change emits one event whose title already shows the earlier topic edit.
TEST_F(Observer, InstalledOnTheStoreItSeesTheStoresStatusChanges) {
  mk::testing::TempDir dir;
  const auto root = dir.path() / "recordings";
  storage::drafts::DraftStore store(root);
  ASSERT_TRUE(store.switch_user(7, root, {root}).ok());
  Draft d = draft_of("store-1", DraftStatus::Processing);
  d.file_path = (root / storage::drafts::user_dir_name(7) / d.id / "recording.mp3").string();
  ASSERT_TRUE(store.add(d).ok());
  install(store, hooks());

  ASSERT_TRUE(store.update("store-1", [](Draft& x) { x.topic = "Retro"; }).ok());
  EXPECT_TRUE(events_.empty());  // no status change
  ASSERT_TRUE(store.update("store-1", [](Draft& x) { x.status = DraftStatus::Completed; }).ok());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["title"], "Retro");
}

// display_title trims whitespace off the topic, Unicode spaces included, and keeps inner spaces.
// An empty or blank topic falls back to the filename cut at its last dot, so ".hidden" gives an
// empty title and "trailing." gives "trailing".
TEST(DisplayTitle, TopicElseFileNameWithoutItsLastExtension) {
  struct Row {
    const char* topic;
    const char* filename;
    const char* title;
  };
  const Row rows[] = {
      {"  Weekly sync\t", "a.mp3", "Weekly sync"},
      {"\xc2\xa0Планёрка\xe3\x80\x80", "a.mp3", "Планёрка"},  // no-break and ideographic spaces
      {"Inner  space", "a.mp3", "Inner  space"},
      {"", "call.2024.mp3", "call.2024"},
      {" \n ", "a.b.c", "a.b"},
      {"", "no-extension", "no-extension"},
      {"", ".hidden", ""},
      {"", "trailing.", "trailing"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filename);
    Draft d;
    d.topic = row.topic;
    d.filename = row.filename;
    EXPECT_EQ(display_title(d), row.title);
  }
}

// Minutes are whole minutes, cut down, with a floor of one. 0 and 59999 ms give 1 min, 179999 ms
// gives 2 (2.99 truncated), and 3600000 ms gives 60. "minutes_not_enough" gets its own failure
// body, while any other code or none gets the generic one. Locale "de" falls back to Russian.
TEST(OsText, TitlesAndBodiesPerLocaleAndOutcome) {
  struct Row {
    const char* locale;
    RecordEvent event;
    std::uint64_t duration_ms;
    std::optional<std::string> error_code;
    const char* title;
    const char* body;
  };
  const Row rows[] = {
      {"en", RecordEvent::Ready, 0, {}, "Transcript is ready", "Sync · 1 min"},
      {"en", RecordEvent::Ready, 59999, {}, "Transcript is ready", "Sync · 1 min"},
      {"en", RecordEvent::Ready, 60000, {}, "Transcript is ready", "Sync · 1 min"},
      {"en", RecordEvent::Ready, 179999, {}, "Transcript is ready", "Sync · 2 min"},
      {"ru", RecordEvent::Ready, 3600000, {}, "Расшифровка готова", "Sync · 60 мин"},
      {"en", RecordEvent::Failed, 0, "minutes_not_enough", "Recording wasn’t processed",
       "Sync — not enough minutes. Open the app to retry"},
      {"en", RecordEvent::Failed, 0, "server_error", "Recording wasn’t processed",
       "Sync — open the app to see why"},
      {"ru",
       RecordEvent::Failed,
       0,
       {},
       "Запись не обработана",
       "Sync — откройте приложение, чтобы посмотреть причину"},
      {"ru", RecordEvent::Failed, 0, "minutes_not_enough", "Запись не обработана",
       "Sync — не хватает минут. Откройте приложение, чтобы повторить"},
      {"de", RecordEvent::Ready, 120000, {}, "Расшифровка готова", "Sync · 2 мин"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.locale) + " " + row.body);
    Draft d;
    d.topic = "Sync";
    d.duration_ms = row.duration_ms;
    d.error_code = row.error_code;
    const auto [title, body] = os_text(row.locale, row.event, d);
    EXPECT_EQ(title, row.title);
    EXPECT_EQ(body, row.body);
  }
}

}  // namespace
}  // namespace mk::notify

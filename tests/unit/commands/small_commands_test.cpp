// The page's small commands through the dispatcher: the busy entries of the page, the diagnostic
// commands, the locale read, the release notes and the feedback against the backend test server.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/logging.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/busy.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Captures one dispatched command's answer. `answered` records whether the reply callback ran at
// all. `value` is the reply reparsed into plain json for equality checks. `text` keeps the ordered
// serialization, so tests that care about key order compare against it.
struct Outcome {
  bool answered = false;
  bool ok = false;
  json value;
  std::string text;  // as the page receives it, keys in the order sent
};

// Each test gets its own fake backend, temporary directory, manual clock and manual executor.
// Commands therefore reach only the local test server, and time moves only when a test advances
// `clock_`.
class SmallCommandsTest : public ::testing::Test {
 protected:
  // The client points at the fake backend's URL, and its proxy callback always yields default
  // ProxySettings. The AppState shares the same token store, uses the temporary directory and
  // reads time from the manual clock.
  SmallCommandsTest() {
    api::ApiClientOptions o;
    o.base_url = backend_.url();
    o.proxy = std::make_shared<api::SystemProxy>([] { return api::ProxySettings{}; },
                                                 std::chrono::seconds(3), std::chrono::seconds(30));
    auto client = std::make_shared<api::ApiClient>(tokens_, o);
    // `state_` and the client hold the same `tokens_` pointer, so tokens stored later by sign_in
    // are the ones the client's requests can use.
    state_ = AppState::create(client, tokens_, nullptr, tmp_.path(), nullptr, clock_);
  }

  // Each call builds a fresh Dispatcher over every table row. The injector always hands out this
  // fixture's `state_` and never a call detector, so no state carries over between calls except
  // what lives in `state_` and the backend.
  Outcome call(std::string_view name, json args) {
    const Injector injector{.app_state = [this](shell::Application*) { return state_; },
                            .call_detector = [](shell::Application*) { return nullptr; }};
    Dispatcher dispatcher(all_rows(), injector, executor_);
    // The Outcome sits behind a shared_ptr owned by the reply callback, so the callback can still
    // write to it whenever the executor runs it.
    auto outcome = std::make_shared<Outcome>();
    shell::Reply reply =
        shell::Reply::to_function([outcome](bool ok, nlohmann::ordered_json value) {
          outcome->answered = true;
          outcome->ok = ok;
          // The dump keeps ordered_json's insertion order, so `text` shows keys as sent. The
          // reparse into json sorts them, which suits comparisons where order does not matter.
          outcome->text = value.dump();
          outcome->value = json::parse(outcome->text);
        });
    // Uses EXPECT rather than ASSERT, so a name the dispatcher does not take is reported but the
    // executor is still drained.
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), nullptr, reply)) << name;
    // Replies can be posted to the executor; draining it first is what lets `answered` be checked
    // right after.
    executor_.run_blocking();
    EXPECT_TRUE(outcome->answered) << name;
    return *outcome;
  }

  // Registers a user on the fake backend and puts its freshly issued token pair into the shared
  // store, so later requests go out signed in.
  void sign_in() {
    const auto user = backend_.add_user("anna@example.com", "Anna");
    const auto pair = backend_.issue_tokens(user);
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
  }

  // Matches on the bare path. The query string is kept only in each request's target, so requests
  // that differ only in their query are all returned.
  std::vector<testing::SeenRequest> seen(std::string_view path) const {
    std::vector<testing::SeenRequest> out;
    for (auto& r : backend_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  testing::FakeBackend backend_;
  testing::TempDir tmp_;
  rt::ManualClock clock_;
  test::ManualExecutor executor_{clock_};
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();
  std::shared_ptr<AppState> state_;
};

// ------------------------------------------------------------------------------------------------
// Busy entries

TEST_F(SmallCommandsTest, BusyEntriesOfThePage) {
  Outcome first = call("busy_begin", {{"kind", "draft_upload"}});
  ASSERT_TRUE(first.ok) << first.text;
  Outcome second = call("busy_begin", {{"kind", "llm_stream"}, {"ttlSecs", 3600}});
  ASSERT_TRUE(second.ok) << second.text;
  // Ids are read as unsigned integers; a later begin must get a larger id than an earlier one.
  EXPECT_GT(second.value.get<std::uint64_t>(), first.value.get<std::uint64_t>());

  Outcome listed = call("busy_snapshot", json::object());
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u);
  // Keys in their order; the page's entries never carry a cancellation token.
  EXPECT_TRUE(
      listed.text.starts_with(R"([{"id":)" + first.value.dump() +
                              R"(,"kind":"draft_upload","elapsed_secs":0,"cancellable":false})"))
      << listed.text;

  // The default time-to-live of draft_upload is 900 s: gone once that much time has passed.
  clock_.advance(899s);
  // At 899 s of elapsed time the 900 s entry is still listed; one more second reaches the
  // time-to-live exactly and drops it. Expiry therefore happens at elapsed >= ttl. The 3600 s
  // entry is unaffected.
  EXPECT_EQ(call("busy_snapshot", json::object()).value.size(), 2u);
  clock_.advance(1s);
  Outcome later = call("busy_snapshot", json::object());
  ASSERT_EQ(later.value.size(), 1u);
  EXPECT_EQ(later.value[0]["kind"], "llm_stream");

  // Ending uses the id exactly as busy_begin returned it, and the answer is null rather than a
  // status.
  Outcome ended = call("busy_end", {{"id", second.value}});
  EXPECT_TRUE(ended.ok);
  EXPECT_TRUE(ended.value.is_null());
  EXPECT_EQ(call("busy_snapshot", json::object()).value, json::array());
}

TEST_F(SmallCommandsTest, BusyEdgeCases) {
  // A null time-to-live is the kind's default (bulk_conferences: 120 s).
  ASSERT_TRUE(call("busy_begin", {{"kind", "bulk_conferences"}, {"ttlSecs", nullptr}}).ok);
  // 119 s is one second short of the 120 s default. The advance on the next step reaches it, and
  // the list is then empty.
  clock_.advance(119s);
  EXPECT_EQ(call("busy_snapshot", json::object()).value.size(), 1u);
  clock_.advance(1s);
  EXPECT_EQ(call("busy_snapshot", json::object()).value, json::array());

  // A time-to-live of 0 is kept as given: the next listing drops the entry.
  ASSERT_TRUE(call("busy_begin", {{"kind", "payment_wait"}, {"ttlSecs", 0}}).ok);
  // With ttl 0, elapsed 0 already meets the elapsed >= ttl rule, so the first snapshot drops the
  // entry.
  EXPECT_EQ(call("busy_snapshot", json::object()).value, json::array());

  // The largest ttl neither overflows nor expires at once.
  ASSERT_TRUE(call("busy_begin", {{"kind", "payment_wait"}, {"ttlSecs", UINT64_MAX}}).ok);
  // Advancing roughly 876,000 hours still leaves the entry listed, so adding UINT64_MAX seconds to
  // the start time must not wrap around to a deadline in the past.
  clock_.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(call("busy_snapshot", json::object()).value.size(), 1u);

  // Unknown and already ended ids answer null and change nothing.
  for (std::uint64_t id : {0ull, 999ull, 1ull}) {
    Outcome o = call("busy_end", {{"id", id}});
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.value.is_null());
  }
  // Only the UINT64_MAX entry remains; the failed ends removed nothing.
  EXPECT_EQ(call("busy_snapshot", json::object()).value.size(), 1u);

  // The refusals of the argument check: nothing is registered.
  const json refused[] = {
      {{"kind", "draft_uploads"}},
      {{"kind", "Draft_upload"}},
      {{"kind", "draft_upload"}, {"ttlSecs", -1}},
      {{"kind", "draft_upload"}, {"ttlSecs", 1.5}},
      json::object(),
  };
  // Refused cases: a misspelled kind, a kind in the wrong case (kinds must match exactly), a
  // negative ttl, a fractional ttl and a missing kind. Each refusal answers a string message
  // instead of an error record.
  for (const json& args : refused) {
    SCOPED_TRACE(args.dump());
    Outcome o = call("busy_begin", args);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.value.is_string()) << o.text;
  }
  // The id must be present and a non-negative integer; -1, 1.5 and a missing id are all refused.
  for (const json& args : {json{{"id", -1}}, json{{"id", 1.5}}, json::object()}) {
    EXPECT_FALSE(call("busy_end", args).ok) << args.dump();
  }
  EXPECT_EQ(call("busy_snapshot", json::object()).value.size(), 1u);
}

// The page can end only what it began: the core's entries survive a busy_end with their id.
TEST_F(SmallCommandsTest, BusyEndLeavesTheCoresEntries) {
  // Inserted straight into the registry, bypassing busy_begin, so the page never owned this id.
  const std::uint64_t core = state_->busy_registry->insert(busy::BusyKind::Recording, 1h);
  Outcome page = call("busy_begin", {{"kind", "template_wizard"}});
  ASSERT_TRUE(page.ok);

  // The core's id is answered with null and ok, exactly like an unknown id.
  Outcome o = call("busy_end", {{"id", core}});
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
  Outcome listed = call("busy_snapshot", json::object());
  ASSERT_EQ(listed.value.size(), 2u);
  // The core's entry was inserted first and is listed first.
  EXPECT_EQ(listed.value[0]["id"], core);

  ASSERT_TRUE(call("busy_end", {{"id", page.value}}).ok);
  // Ended once, its id is no longer the page's: a second end is ignored too.
  ASSERT_TRUE(call("busy_end", {{"id", page.value}}).ok);
  listed = call("busy_snapshot", json::object());
  ASSERT_EQ(listed.value.size(), 1u);
  // The remaining core entry reports its kind in lower case.
  EXPECT_EQ(listed.value[0]["kind"], "recording");
}

// ------------------------------------------------------------------------------------------------
// Diagnostics and the locale

TEST_F(SmallCommandsTest, SystemInfoAndLocale) {
  Outcome info = call("system_info", json::object());
  ASSERT_TRUE(info.ok);
  // Compared as raw text, so key order and the null `os_version` are both fixed.
  EXPECT_EQ(info.text, R"({"os":"linux","os_version":null,"system_audio_backend":"pulse"})");

  // Before anything sets it, the locale reads back as "ru". A value set through `state_->locale`
  // is what the command returns afterwards.
  EXPECT_EQ(call("i18n_get_locale", json::object()).value, "ru");
  state_->locale->set("en");
  EXPECT_EQ(call("i18n_get_locale", json::object()).value, "en");
}

TEST_F(SmallCommandsTest, FrontendLogLevelsAndControlCharacters) {
  // One frontend_log case: the level string the page sends, the message, and the level and text
  // the single captured record must have.
  struct Row {
    const char* level;
    std::string message;
    logging::Level expected_level;
    std::string expected;
  };
  const Row rows[] = {
      {"warn", "x", logging::Level::Warn, "[frontend] x"},
      {"error", "e", logging::Level::Error, "[frontend] e"},
      {"info", "i", logging::Level::Info, "[frontend] i"},
      {"WARN", "upper", logging::Level::Info, "[frontend] upper"},
      {"trace", "t", logging::Level::Info, "[frontend] t"},
      {"", "empty", logging::Level::Info, "[frontend] empty"},
      // A page line can never start a record of its own or reach the terminal as a control.
      {"info", "a\nINFO forged\r\nb", logging::Level::Info, "[frontend] a\\nINFO forged\\r\\nb"},
      {"info", "red \x1b[31m!", logging::Level::Info, "[frontend] red \\x1b[31m!"},
      {"info", std::string("nul\0bel\x07 del\x7f tab\t", 18), logging::Level::Info,
       "[frontend] nul\\x00bel\\x07 del\\x7f tab\\t"},
      {"info", "c1 \xc2\x85 csi \xc2\x9b end", logging::Level::Info,
       "[frontend] c1 \\u{85} csi \\u{9b} end"},
      {"info", "текст \\n é ok", logging::Level::Info, "[frontend] текст \\n é ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    // A new capture per row, so each row sees only its own record.
    testing::LogCapture logs;
    Outcome o = call("frontend_log", {{"level", row.level}, {"message", row.message}});
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.value.is_null());
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, row.expected_level);
    EXPECT_EQ(records[0].target, "mirekoda_recorder::commands::debug");
    EXPECT_EQ(records[0].message, row.expected);
  }

  // Debug lines pass only where the filter lets them; the answer is null either way.
  testing::LogCapture logs;
  Outcome o = call("frontend_log", {{"level", "debug"}, {"message", "d"}});
  EXPECT_TRUE(o.ok);
  // The expected count follows the live filter, so the test holds whether or not debug output is
  // enabled for this target.
  EXPECT_EQ(
      logs.records().size(),
      logging::enabled(logging::Level::Debug, "mirekoda_recorder::commands::debug") ? 1u : 0u);
  // A missing message is refused even though the level is valid.
  EXPECT_FALSE(call("frontend_log", {{"level", "info"}}).ok);
}

// ------------------------------------------------------------------------------------------------
// Release notes

TEST_F(SmallCommandsTest, ReleaseNotesPagesAndErrors) {
  // The fake serves two notes: the first has an extra key, the second lists its keys in another
  // order.
  backend_.set_release_notes(
      R"([{"version":"0.13.0","pub_date":"2026-12-01","notes":"new","extra":1},)"
      R"({"notes":"old","pub_date":"2026-11-01","version":"0.12.0"}])");
  Outcome page = call("release_notes_list", {{"locale", "en"}, {"skip", 0}, {"limit", 20}});
  ASSERT_TRUE(page.ok) << page.text;
  // The answer is re-serialized with the key order version, pub_date, notes, and unknown keys are
  // dropped.
  EXPECT_EQ(page.text, R"([{"version":"0.13.0","pub_date":"2026-12-01","notes":"new"},)"
                       R"({"version":"0.12.0","pub_date":"2026-11-01","notes":"old"}])");

  // Numbers go as given, 0 included; the locale cannot add parameters.
  Outcome none = call("release_notes_list", {{"locale", "ru&skip=1"}, {"skip", 1}, {"limit", 0}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, json::array());
  const auto requests = seen("/desktop/v1/release-notes");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/desktop/v1/release-notes?locale=en&skip=0&limit=20");
  EXPECT_EQ(requests[1].target, "/desktop/v1/release-notes?locale=ru%26skip%3D1&skip=1&limit=0");

  // Makes the fake answer the next release-notes request with 404 and the given body.
  backend_.fail_next(404, 1, "/desktop/v1/release-notes", R"({"detail":"gone"})");
  Outcome missing = call("release_notes_list", {{"locale", "ru"}, {"skip", 0}, {"limit", 20}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["kind"], "Internal");
  // The error is Internal, and its message carries the status with its reason phrase but none of
  // the body's detail.
  EXPECT_EQ(missing.value["message"], "release-notes HTTP 404 Not Found");

  // Refused before sending: a missing limit, a negative skip and a non-string locale.
  for (const json& args :
       {json{{"locale", "ru"}, {"skip", 0}}, json{{"locale", "ru"}, {"skip", -1}, {"limit", 20}},
        json{{"locale", 1}, {"skip", 0}, {"limit", 20}}}) {
    Outcome refused = call("release_notes_list", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.is_string()) << refused.text;
  }
}

// ------------------------------------------------------------------------------------------------
// Feedback

TEST_F(SmallCommandsTest, FeedbackTextLength) {
  // 4000 copies of a two-byte UTF-8 letter make 8000 bytes, so accepting this text shows the limit
  // counts characters, not bytes.
  const std::string cyrillic4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "ж";
    return s;
  }();
  struct Row {
    std::string_view name;
    std::string text;
    std::optional<std::string> sent;  // none: refused with `error`
    std::string error;
  };
  // Trimming covers Unicode spaces (U+00A0, U+3000, U+2003), not only ASCII ones. A
  // whitespace-only text trims to length 0 and is refused. Two spaces, 4000 letters, one more
  // letter and a newline trim to 4001 characters, one over the limit.
  const Row rows[] = {
      {"only white space", " \n\t\u00a0\u3000 ", std::nullopt, "feedback text length 0"},
      {"empty", "", std::nullopt, "feedback text length 0"},
      {"4000 Cyrillic letters", cyrillic4000, cyrillic4000, ""},
      {"4001 after trimming", "  " + cyrillic4000 + "ы\n", std::nullopt,
       "feedback text length 4001"},
      {"trimmed both ends", "\u2003 hello there \n", "hello there", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // Clears recorded requests so `seen` counts only this row's post.
    backend_.reset_observations();
    Outcome o = call("feedback_send", {{"text", row.text}});
    if (row.sent) {
      ASSERT_TRUE(o.ok) << o.text;
      EXPECT_TRUE(o.value.is_null());
      const auto posts = seen("/feedback");
      ASSERT_EQ(posts.size(), 1u);
      // The backend receives the trimmed text, not the raw input.
      EXPECT_EQ(json::parse(posts[0].body)["text"], *row.sent);
    } else {
      ASSERT_FALSE(o.ok);
      EXPECT_EQ(o.value["kind"], "Internal");
      EXPECT_EQ(o.value["message"], row.error);
      EXPECT_TRUE(seen("/feedback").empty());
    }
  }
}

TEST_F(SmallCommandsTest, FeedbackBodyWithoutLogs) {
  Outcome o = call("feedback_send", {{"text", "hi"}});
  ASSERT_TRUE(o.ok) << o.text;
  const auto posts = seen("/feedback");
  ASSERT_EQ(posts.size(), 1u);
  // With no sign-in and no log file in the temporary directory, `logs` is sent as null. The client
  // block carries the app version and the OS, in this key order.
  EXPECT_EQ(posts[0].body,
            R"({"text":"hi","logs":null,"client":{"app_version":"0.13.0","os":"linux"}})");
}

// The logs reach the backend, but nothing secret in them: the home folder, an e-mail address,
// tokens and query values are masked on the way out.
TEST_F(SmallCommandsTest, FeedbackLogsCarryNothingSecret) {
  // Signing in puts real tokens in the store, so the test can check that those exact strings never
  // leave in the body.
  sign_in();
  const std::string access = *tokens_->get_access_token();
  const std::string refresh = *tokens_->get_refresh_token();
  // HOME is given with a trailing slash, yet the masked path reads "~/Recordings", so the slash is
  // not doubled.
  testing::ScopedEnv home("HOME", "/home/tester/");
  const std::string log =
      "2026-12-14T05:00:00Z INFO mirekoda_recorder::storage: drafts in /home/tester/Recordings\n"
      "2026-12-14T05:00:01Z INFO mirekoda_recorder::auth: signed in as tester.one@example.org\n"
      "2026-12-14T05:00:02Z DEBUG mirekoda_recorder::api: Authorization: Bearer " +
      access +
      "\n"
      "2026-12-14T05:00:03Z DEBUG mirekoda_recorder::api: body {\"refresh_token\":\"" +
      refresh +
      "\"}\n"
      "2026-12-14T05:00:04Z INFO mirekoda_recorder::api: GET https://api.example/x?token=abc123&"
      "email=b%40c.de -> 200\n";
  // The log file sits under the temporary directory's logs folder, where feedback_send reads it
  // from.
  testing::write_text(tmp_.path() / "logs" / "recorder.2026-12-14.log", log);

  Outcome o = call("feedback_send", {{"text", "  it broke  "}});
  ASSERT_TRUE(o.ok) << o.text;
  const auto posts = seen("/feedback");
  ASSERT_EQ(posts.size(), 1u);
  const std::string& body = posts[0].body;
  const json sent = json::parse(body);
  EXPECT_EQ(sent["text"], "it broke");
  ASSERT_TRUE(sent["logs"].is_string());
  const std::string logs = sent["logs"];
  // Each secret is searched for in the whole request body, not only the logs field.
  for (const std::string& secret :
       {std::string("/home/tester"), std::string("tester.one@example.org"), access, refresh,
        std::string("abc123"), std::string("b%40c.de")}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  // What support needs stays readable.
  EXPECT_NE(logs.find("drafts in ~/Recordings"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Authorization: Bearer <redacted>"), std::string::npos) << logs;
  EXPECT_NE(logs.find("?token=<redacted>&email=<redacted> -> 200"), std::string::npos) << logs;
  // All five log lines survive masking as separate lines.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 5);
}

TEST_F(SmallCommandsTest, FeedbackErrors) {
  // The business key becomes its own code without parameters.
  backend_.fail_next(422, 1, "/feedback", R"({"detail":[{"key":"feedback_delivery_failed"}]})");
  Outcome delivery = call("feedback_send", {{"text", "hi"}});
  ASSERT_FALSE(delivery.ok);
  EXPECT_EQ(delivery.value["code"], "feedback.delivery_failed");
  EXPECT_EQ(delivery.value["params"], json::object());

  // Any other key stays the generic status error with the status and the body.
  const std::string other = R"({"detail":[{"key":"something_else"}]})";
  backend_.fail_next(422, 1, "/feedback", other);
  Outcome generic = call("feedback_send", {{"text", "hi"}});
  ASSERT_FALSE(generic.ok);
  EXPECT_EQ(generic.value["code"], "api.http_error");
  // The status is passed as the string "422", and the body param is the raw response text.
  EXPECT_EQ(generic.value["params"]["status"], "422");
  EXPECT_EQ(generic.value["params"]["body"], other);
}

}  // namespace
}  // namespace mk::commands

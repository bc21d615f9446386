// The chat commands against the backend test server: the streamed answer with its events and its
// busy entry (a cut connection, sign-out mid-answer, two streams at once, refusals), the history
// and clearing.
#include "commands/llm.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/busy.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Messages under this target are read by the sign-out and cut-connection tests; the refusal test
// expects none at all.
constexpr std::string_view kLog = "mirekoda_recorder::commands::conferences";
// A passing run never waits this long; the limit only ends a hung wait_for or wait_chat_paused.
constexpr auto kLimit = std::chrono::seconds(60);  // only ends a broken run

// The events one call emitted, in order.
class Events {
 public:
  // The sink is called on the asking thread. It stores the event under mu_, then notifies, so
  // wait_for wakes on each new payload.
  llm::Emit sink() {
    return [this](std::string_view event, const ordered_json& payload) {
      {
        std::lock_guard lock(mu_);
        names_.emplace_back(event);
        payloads_.push_back(payload);
      }
      cv_.notify_all();
    };
  }
  // Returns false if fewer than n payloads have arrived when kLimit runs out; callers wrap it in
  // ASSERT_TRUE.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return payloads_.size() >= n; });
  }
  // Returns a copy taken under the lock, so the test thread can read while the stream thread is
  // still appending.
  std::vector<ordered_json> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // Marked mutable so the const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<ordered_json> payloads_;
};

// One server-sent data line; the text is not escaped, so callers pass plain words.
std::string line(const std::string& text) { return "data: {\"text\":\"" + text + "\"}\n"; }

// Valid llm_ask arguments with a fixed question, which the test server echoes back as "You asked:
// …".
std::string args(const std::string& conf, const std::string& request_id) {
  return json{{"confId", conf},
              {"question", "What was decided?"},
              {"regenerate", false},
              {"requestId", request_id}}
      .dump();
}

class LlmCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  void SetUp() override {
    // Gives g1 the suggested questions and short summary that the history answer later shows.
    backend_.set_chat("g1", R"({"suggested_questions":["Who spoke?"],"short_summary":"s"})");
  }

  Answer ask(const std::string& args_json, Events& events) {
    // The call goes through Ask::run_with rather than run() so that every emitted event reaches
    // this test's Events.
    Call call("llm_ask", json::parse(args_json), nullptr, injector_, executor_);
    return llm::Ask::run_with(call, events.sink());
  }

  // Every test ends by expecting this to be empty, which shows the call removed its busy entry
  // before returning.
  std::vector<busy::BusySnapshot> entries() { return state_->busy_registry->snapshot(); }

  // One `llm_ask` on a thread of its own. `finish` waits for its answer; a test that stops early
  // still ends the call (the answer's pauses are released until it returns).
  class Asking {
   public:
    Asking(LlmCommandsTest& test, std::string args_json, Events& events)
        : test_(test), thread_([this, args_json = std::move(args_json), &events] {
            Answer a = test_.ask(args_json, events);
            std::lock_guard lock(mu_);
            answer_ = std::move(a);
          }) {}
    // If a failed ASSERT leaves before finish, paused streams are released every 10 ms until the
    // call answers. Destroying a joinable std::thread would call std::terminate.
    ~Asking() {
      if (!thread_.joinable()) return;
      while (!answered()) {
        test_.backend_.release_chat_streams();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      thread_.join();
    }
    // Call at most once. Resetting thread_ makes it non-joinable, so the destructor then returns
    // at once.
    Answer finish() {
      thread_.join();
      thread_ = std::thread();
      std::lock_guard lock(mu_);
      return *answer_;
    }

   private:
    bool answered() {
      std::lock_guard lock(mu_);
      return answer_.has_value();
    }

    LlmCommandsTest& test_;
    std::mutex mu_;
    std::optional<Answer> answer_;
    std::thread thread_;
  };

  // ASSERT_TRUE in this helper returns only from the helper; the message shows the error's debug
  // text, or the refusal text.
  static void expect_null(const Answer& a) {
    ASSERT_TRUE(a.is_value()) << (a.is_error() ? a.error().debug() : a.refusal().text);
    EXPECT_TRUE(a.value().is_null());
  }

  mk::testing::LogCapture logs_;
};

TEST_F(LlmCommandsTest, RelaysEveryPieceOfTheAnswerInOrder) {
  Events events;
  expect_null(ask(args("g1", "r-1"), events));

  // The test server's own answer: reasoning, a tool call and its result, text, usage, done.
  const auto got = events.payloads();
  // The test server's default stream is seven pieces: reasoning, tool call, tool result, two text
  // pieces, usage and done.
  ASSERT_EQ(got.size(), 7u);
  for (const auto& name : events.names()) EXPECT_EQ(name, "llm-chunk");
  // request_id and conf_id come from the arguments; fields a piece lacks are sent as null.
  EXPECT_EQ(got[1].dump(),
            R"({"request_id":"r-1","conf_id":"g1","text":"","done":false,"type":"tool_call",)"
            R"("name":"get_transcript","args":{"guid":"g1"},"content":null,"context_usage":null})");
  EXPECT_EQ(got[0]["type"], "reasoning");
  EXPECT_EQ(got[2]["content"], "3 speeches");
  EXPECT_EQ(got[4]["text"], "What was decided?");
  EXPECT_EQ(got[5]["context_usage"], 12.5);
  EXPECT_EQ(got[6]["done"], true);
  EXPECT_TRUE(entries().empty());

  // The question was sent as the page gave it; the answer is now part of the chat.
  EXPECT_EQ(backend_.chat_questions(),
            std::vector<std::string>{
                R"({"guid":"g1","question":"What was decided?","mode":"ask","regenerate":false})"});
  Answer history = run("llm_history", R"({"confId":"g1"})");
  ASSERT_TRUE(history.is_value()) << (history.is_error() ? history.error().debug() : "");
  EXPECT_EQ(history.value().dump(),
            R"({"messages":[{"id":1,"role":"user","text":"What was decided?",)"
            R"("created_at":"2026-01-01T00:00:00Z","reasoning_text":"","total_tokens":null,)"
            R"("tool_trace":null},{"id":2,"role":"assistant",)"
            R"("text":"You asked: What was decided?","created_at":"2026-01-01T00:00:00Z",)"
            R"("reasoning_text":"","total_tokens":null,"tool_trace":null}],"context_usage":0.0,)"
            R"("is_limit_reached":false,"suggested_questions":["Who spoke?"],)"
            R"("short_summary":"s","chat_quota":null,"unavailable_reason":null})");
}

TEST_F(LlmCommandsTest, BusyEntryLivesWhileTheAnswerKeepsArriving) {
  // Three pieces with pauses after the first and second, so the test can check the busy entry
  // between pieces.
  backend_.queue_chat_stream({.pieces = {line("a"), line("b"), line("c")}, .pauses = {1, 2}});
  Events events;
  Asking asking(*this, args("g1", "r-1"), events);

  ASSERT_TRUE(events.wait_for(1));
  ASSERT_TRUE(backend_.wait_chat_paused(1, kLimit));
  auto listed = entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, busy::BusyKind::LlmStream);
  EXPECT_TRUE(listed[0].cancellable);

  // 1200 s in all, never 900 s without a piece: the entry is touched as pieces arrive.
  clock_.advance(std::chrono::seconds(600));
  backend_.release_chat_streams();
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_TRUE(backend_.wait_chat_paused(1, kLimit));
  clock_.advance(std::chrono::seconds(600));
  listed = entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, busy::BusyKind::LlmStream);

  backend_.release_chat_streams();
  expect_null(asking.finish());
  EXPECT_EQ(events.payloads().size(), 3u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(LlmCommandsTest, SignOutStopsTheAnswerAndNothingMoreReachesThePage) {
  // The second piece holds two lines; it is sent after sign-out and must not reach the page.
  backend_.queue_chat_stream(
      {.pieces = {line("before"), line("after") + line("later")}, .pauses = {1}});
  Events events;
  Asking asking(*this, args("g1", "r-1"), events);
  ASSERT_TRUE(events.wait_for(1));
  ASSERT_TRUE(backend_.wait_chat_paused(1, kLimit));
  ASSERT_TRUE(state_->busy_registry->has_cancellable_soft());

  // What sign-out does to soft entries.
  EXPECT_EQ(state_->busy_registry->cancel_soft(), 1u);
  // Releasing the pause lets the stream thread notice the cancel and return; the answer is null,
  // not an error.
  backend_.release_chat_streams();
  expect_null(asking.finish());

  ASSERT_EQ(events.payloads().size(), 1u);
  EXPECT_EQ(events.payloads()[0]["text"], "before");
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(state_->busy_registry->has_cancellable_soft());
  // The cancel is logged exactly once, and nothing else is logged under this target.
  EXPECT_EQ(logs_.messages_from(kLog),
            std::vector<std::string>{"llm stream for g1 cancelled by logout"});
}

TEST_F(LlmCommandsTest, CutConnectionFailsAsNetworkAndKeepsWhatWasSent) {
  // The third piece is an unfinished line, and the connection is cut after it.
  backend_.queue_chat_stream(
      {.pieces = {line("one"), line("two"), "data: {\"text\":\"\xD0"}, .cut = true});
  Events events;
  Answer a = ask(args("g1", "r-1"), events);
  ASSERT_TRUE(a.is_error());
  // A cut stream ends as a network error of kind Other, while the two complete lines have already
  // been emitted.
  EXPECT_EQ(a.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(a.error().network_kind(), NetworkErrorKind::Other);
  const auto got = events.payloads();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["text"], "two");
  EXPECT_TRUE(entries().empty());
  const auto warnings = logs_.messages_from(kLog, logging::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("llm stream broken (timeout=false connect=false "
                              "request=false): "))
      << warnings[0];
}

TEST_F(LlmCommandsTest, TwoStreamsAtOnceEachWithItsOwnEntryAndEvents) {
  for (int i = 0; i < 2; ++i) {
    // Two streams are queued, each pausing after its first piece; g2 gets a chat so the second
    // question is accepted.
    backend_.queue_chat_stream({.pieces = {line("x"), line("y")}, .pauses = {1}});
  }
  backend_.set_chat("g2", "{}");
  Events first, second;
  Asking asking1(*this, args("g1", "r-1"), first);
  Asking asking2(*this, args("g2", "r-2"), second);
  // Both streams paused at once proves they run at the same time, each with its own busy entry.
  ASSERT_TRUE(backend_.wait_chat_paused(2, kLimit));
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_TRUE(second.wait_for(1));
  const auto listed = entries();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& e : listed) EXPECT_EQ(e.kind, busy::BusyKind::LlmStream);

  backend_.release_chat_streams();
  expect_null(asking1.finish());
  expect_null(asking2.finish());
  // Each Events holds only its own request and conf ids, so no piece crossed over to the other
  // call.
  for (auto [events, request, conf] : {std::tuple{&first, "r-1", "g1"}, {&second, "r-2", "g2"}}) {
    const auto got = events->payloads();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& p : got) {
      EXPECT_EQ(p["request_id"], request);
      EXPECT_EQ(p["conf_id"], conf);
    }
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(LlmCommandsTest, RefusedQuestionsNeverRegisterNorEmit) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string code;
    ApiErrorCode::Params params;
  };
  const Row rows[] = {
      {"questions limit",
       403,
       R"({"detail":[{"key":"chat_questions_limit_exceeded","props":{"limit":20,)"
       R"("period_end":"2026-02-01"}}]})",
       "chat.questions_limit",
       {{"limit", "20"}, {"period_end", "2026-02-01"}}},
      {"promo",
       403,
       R"({"detail":[{"key":"feature_not_available","info_keys":["promo"]}]})",
       "chat.promo_locked",
       {}},
      {"plan",
       403,
       R"({"detail":[{"key":"feature_not_available"}]})",
       "subscription.feature_not_available",
       {}},
      {"terms",
       400,
       R"({"detail":[{"key":"terms_of_use_not_accept"}]})",
       "chat.terms_required",
       {}},
      {"unknown key",
       400,
       R"({"detail":[{"key":"other"}]})",
       "api.http_error",
       {{"status", "400"}, {"body", R"({"detail":[{"key":"other"}]})"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // refuse_chat makes g1's question fail with the row's status and body; each row maps to an
    // error code and its params.
    backend_.refuse_chat("g1", row.status, row.body);
    Events events;
    Answer a = ask(args("g1", "r-1"), events);
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.error().code(), row.code);
    // Params come from the key's props as strings; an unknown key falls back to api.http_error
    // with the status and the raw body.
    EXPECT_EQ(a.error().api_code().params(), row.params);
    // The refusal comes before any stream starts: no events are emitted and no busy entry is
    // created.
    EXPECT_TRUE(events.payloads().empty());
    EXPECT_TRUE(entries().empty());
  }
  EXPECT_TRUE(logs_.messages_from(kLog).empty());

  // Arguments that are missing or of the wrong type: nothing is sent.
  const std::size_t asked = backend_.chat_questions().size();
  // Each pair gives the arguments and the key the refusal names; "false" and 0 are both rejected
  // for regenerate, since only a boolean passes.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"question":"q","regenerate":false,"requestId":"r"})", "confId"},
      {R"({"confId":1,"question":"q","regenerate":false,"requestId":"r"})", "confId"},
      {R"({"confId":"g1","question":null,"regenerate":false,"requestId":"r"})", "question"},
      {R"({"confId":"g1","question":"q","regenerate":"false","requestId":"r"})", "regenerate"},
      {R"({"confId":"g1","question":"q","regenerate":0,"requestId":"r"})", "regenerate"},
      {R"({"confId":"g1","question":"q","regenerate":false})", "requestId"},
  };
  for (const auto& [args_json, key] : refusals) {
    SCOPED_TRACE(args_json);
    Events events;
    Answer a = ask(args_json, events);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_TRUE(a.refusal().text.starts_with(std::string("invalid args `") + key +
                                             "` for command `llm_ask`"))
        << a.refusal().text;
  }
  EXPECT_EQ(backend_.chat_questions().size(), asked);
}

TEST_F(LlmCommandsTest, HistoryAndClearThroughTheirRows) {
  Answer history = run("llm_history", R"({"confId":"g1"})");
  ASSERT_TRUE(history.is_value());
  EXPECT_EQ(history.value()["suggested_questions"], json::array({"Who spoke?"}));

  expect_null(run("llm_clear", R"({"confId":"g1"})"));
  EXPECT_EQ(backend_.chat_clears("g1"), 1);

  // A refusal of the history stays the generic error; the same for clearing gets the chat code.
  const std::string limit = R"({"detail":[{"key":"chat_questions_limit_exceeded"}]})";
  // fail_next on the chat path fails the history read, which keeps the generic code; refuse_chat
  // fails the clear, which maps to the chat code.
  backend_.fail_next(403, 1, "/llm/chat", limit);
  Answer refused = run("llm_history", R"({"confId":"g1"})");
  ASSERT_TRUE(refused.is_error());
  EXPECT_EQ(refused.error().code(), "api.http_error");
  backend_.refuse_chat("g1", 403, limit);
  Answer clear_refused = run("llm_clear", R"({"confId":"g1"})");
  ASSERT_TRUE(clear_refused.is_error());
  EXPECT_EQ(clear_refused.error().code(), "chat.questions_limit");

  // Both commands refuse a missing confId before sending anything.
  for (const char* command : {"llm_history", "llm_clear"}) {
    Answer missing = run(command, "{}");
    ASSERT_TRUE(missing.is_refusal());
    EXPECT_TRUE(missing.refusal().text.starts_with("invalid args `confId` for command `" +
                                                   std::string(command) + "`"));
  }
}

}  // namespace
}  // namespace mk::commands

// The chat's backend calls: the stream's lines, the chat error codes, and the history, clearing and
// streamed answer against the backend test server.
#include "api/llm.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

// The history's body is logged at debug level; the filter is read once, before the first line.
[[maybe_unused]] const bool kDebugLog =
    ::setenv("MIREKODA_LOG", "mirekoda_recorder=info,mirekoda_recorder::api::llm=debug", 1) == 0;

constexpr std::string_view kLog = "mirekoda_recorder::api::llm";

// The pieces that the lines of `pieces` give, written back as text, in order.
std::vector<std::string> events_of(const std::vector<std::string>& pieces) {
  // One reader serves every piece, so a line split across pieces is joined before it is parsed.
  // Lines for which parse_llm_line gives nothing add no entry. The callback always returns true,
  // so each feed must report that reading went on.
  LlmLineReader reader;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    EXPECT_TRUE(reader.feed(p, [&](std::string_view line) {
      if (auto piece = parse_llm_line(line)) out.push_back(json::to_json_text(*piece));
      return true;
    }));
  }
  return out;
}

// The expected JSON text of a chunk that has only its text set: done is false and every other
// field is null. The text is pasted in raw, so it must need no JSON escaping.
std::string piece(std::string_view text) {
  return R"({"text":")" + std::string(text) +
         R"(","done":false,"type":null,"name":null,"args":null,"content":null,)"
         R"("context_usage":null})";
}

// Bytes are joined into lines first and UTF-8 is decoded per whole line, so a character cut
// between pieces comes out whole, while a bad byte spoils only its own line.
TEST(LlmLines, SplitOnBytesAndDecodedPerLine) {
  // "é" is C3 A9, "€" E2 82 AC, "😀" F0 9F 98 80.
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  // The rows show these defaults: a line without "data: " (space included) gives nothing; "data:
  // {}" gives a chunk with empty text; a null text, a null done or a text context_usage drops the
  // line. An integer context_usage comes back as 12.0.
  const Row rows[] = {
      {"two lines in one piece, in order",
       {"data: {\"text\":\"a\"}\ndata: {\"text\":\"b\"}\n"},
       {piece("a"), piece("b")}},
      {"one line over three pieces: one event",
       {"da", "ta: {\"text\":", "\"abc\"}\n"},
       {piece("abc")}},
      {"a two-byte character split between pieces",
       {"data: {\"text\":\"caf\xC3", "\xA9\"}\n"},
       {piece("caf" + e)}},
      {"a three-byte character over three pieces",
       {"data: {\"text\":\"\xE2", "\x82",
        "\xAC"
        "5\"}\n"},
       {piece(euro + "5")}},
      {"a four-byte character split, then the line feed alone",
       {"data: {\"text\":\"\xF0\x9F", "\x98\x80\"}", "\n"},
       {piece(smile)}},
      {"CR LF and several CRs are cut",
       {"data: {\"text\":\"a\"}\r\n", "data: {\"text\":\"b\"}\r\r\r", "\n"},
       {piece("a"), piece("b")}},
      {"only CRs at the very end are cut; one before a blank is white space to the JSON",
       {"data: {\"text\":\"a\"}\r \n"},
       {piece("a")}},
      {"invalid bytes in a line become U+FFFD in that line only",
       {"data: {\"text\":\"x\xFFy\"}\ndata: {\"text\":\"" + e + "\"}\n"},
       {piece("x\xEF\xBF\xBDy"), piece(e)}},
      {"no event: empty, comment, other fields, no space, short",
       {"\n\n: keep-alive\nevent: message\nid: 4\ndata:{\"text\":\"a\"}\ndata:\ndata \n"},
       {}},
      {"no event: end marker, broken JSON, text after the object, null text or done",
       {"data: [DONE]\ndata: {\"text\":\ndata: {\"text\":\"a\"} x\n",
        "data: {\"text\":null}\ndata: {\"done\":null}\ndata: {\"context_usage\":\"1\"}\n"},
       {}},
      {"the stream goes on after a dropped line", {"data: nope\ndata: {}\n"}, {piece("")}},
      {"a last line without a line feed gives nothing", {"data: {\"text\":\"a\"}"}, {}},
      {"every field moved over; args keys sorted",
       {"data: {\"type\":\"tool_call\",\"name\":\"n\",\"args\":{\"q\":1,\"a\":2},"
        "\"content\":\"c\",\"context_usage\":12,\"done\":true,\"text\":\"t\"}\n"},
       {R"({"text":"t","done":true,"type":"tool_call","name":"n","args":{"a":2,"q":1},)"
        R"("content":"c","context_usage":12.0})"}},
  };
  // SCOPED_TRACE names the failing row, since all rows share one loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(events_of(row.pieces), row.events);
  }
}

TEST(LlmLines, KeepsOnlyTheUnfinishedLineAndStopsWhenTold) {
  LlmLineReader reader;
  int lines = 0;
  // This returns true for the first line (1 < 2) and false for the second (2 < 2), so the reader
  // must stop after line two.
  const auto count = [&](std::string_view) { return ++lines < 2; };
  // "data: 1" is handed on; "data: 2" has no line feed yet, so its 7 bytes stay pending.
  EXPECT_TRUE(reader.feed("data: 1\ndata: 2", count));
  EXPECT_EQ(reader.pending(), 7u);
  // The second line stops the reader; the third is never handed on.
  EXPECT_FALSE(reader.feed("\ndata: 3\n", count));
  EXPECT_EQ(lines, 2);
}

TEST(LlmLines, AnOverlongLineIsDroppedUpToItsLineFeed) {
  LlmLineReader reader;
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  // A backend that never ends a line: the buffer stays bounded while the line runs on.
  const std::string megabyte(1u << 20, 'x');
  EXPECT_TRUE(reader.feed("data: {\"text\":\"", keep));
  // Each feed may trim, but pending must never pass the cap while the line is still open.
  for (std::size_t sent = 0; sent <= LlmLineReader::kMaxLineBytes; sent += megabyte.size()) {
    EXPECT_TRUE(reader.feed(megabyte, keep));
    EXPECT_LE(reader.pending(), LlmLineReader::kMaxLineBytes);
  }
  // Once past the cap, the line's bytes are thrown away rather than kept, so nothing stays
  // pending.
  EXPECT_TRUE(reader.feed(megabyte, keep));
  EXPECT_EQ(reader.pending(), 0u);
  // Its end is dropped too; the next line reads as usual.
  EXPECT_TRUE(reader.feed("xx\"}\ndata: next\n", keep));
  EXPECT_EQ(lines, std::vector<std::string>{"data: next"});
}

// ------------------------------------------------------------------------------------------------
// Chat error codes.

AppError http_error(const std::string& body, const std::string& status = "400") {
  // The error shape that the API layer gives for a refused reply, as the history test below shows:
  // code api.http_error with the status and the raw body as params.
  return AppError::api(
      ApiErrorCode("api.http_error").with_param("status", status).with_param("body", body));
}

// The items text is pasted raw, so a caller lists several items comma-separated.
std::string detail(const std::string& items) { return R"({"detail":[)" + items + "]}"; }

// map_llm_error reads the body param's detail list, picks the first item with a text key, maps
// that key to a chat code and copies some of that item's props as text. The rows show that numbers
// become their number text (20 gives "20", 2.5 gives "2.5"), that a text prop is copied as it
// stands, that null, boolean, list and object props are skipped, and that unlisted names such as
// "x" are dropped. The "promo" info key turns feature_not_available into chat.promo_locked only
// when it sits in the keyed item.
TEST(LlmErrors, MapsTheChatTable) {
  struct Row {
    const char* name;
    std::string body;
    std::string code;  // "api.http_error": unchanged
    ApiErrorCode::Params params;
  };
  const std::string date = "2026-02-01T00:00:00Z";
  const Row rows[] = {
      {"questions limit with its props",
       detail(R"({"key":"chat_questions_limit_exceeded","props":{"limit":20,"period_end":")" +
              date + R"("}})"),
       "chat.questions_limit",
       {{"limit", "20"}, {"period_end", date}}},
      {"conference limit",
       detail(R"({"key":"max_llm_questions_per_conference_exceeded",)"
              R"("props":{"max_questions":"5"}})"),
       "chat.conference_limit",
       {{"max_questions", "5"}}},
      {"workspace plan",
       detail(R"({"key":"organization_subscription_required"})"),
       "subscription.org_required",
       {}},
      {"seat", detail(R"({"key":"seat_required"})"), "subscription.seat_required", {}},
      {"terms", detail(R"({"key":"terms_of_use_not_accept"})"), "chat.terms_required", {}},
      {"provider busy", detail(R"({"key":"llm_too_many_requests"})"), "chat.provider_busy", {}},
      {"provider error with a limit copied",
       detail(R"({"key":"llm_unknown_error","props":{"limit":5}})"),
       "chat.provider_error",
       {{"limit", "5"}}},
      {"method unavailable", detail(R"({"key":"method_unavailable"})"), "chat.provider_error", {}},
      {"model not configured",
       detail(R"({"key":"llm_model_not_configured"})"),
       "chat.provider_error",
       {}},
      {"no api key", detail(R"({"key":"llm_api_key_not_found"})"), "chat.provider_error", {}},
      {"props that are null, true, a list or an object are not copied",
       detail(R"({"key":"chat_questions_limit_exceeded","props":{"limit":null,)"
              R"("period_end":true,"max_questions":[1]}})"),
       "chat.questions_limit",
       {}},
      {"a fraction is copied as its number text",
       detail(R"({"key":"chat_questions_limit_exceeded","props":{"limit":2.5,"x":1}})"),
       "chat.questions_limit",
       {{"limit", "2.5"}}},
      {"props not an object",
       detail(R"({"key":"seat_required","props":[1]})"),
       "subscription.seat_required",
       {}},
      {"the key comes from the first item with a text key; props from that same item",
       detail(R"({"msg":"x","props":{"limit":1}},{"key":7,"props":{"limit":2}},)"
              R"({"key":"chat_questions_limit_exceeded","props":{"limit":3}},)"
              R"({"key":"seat_required","props":{"limit":4}})"),
       "chat.questions_limit",
       {{"limit", "3"}}},
      {"promo in the keyed item",
       detail(R"({"key":"feature_not_available",)"
              R"("info_keys":["x","promo"],"props":{"limit":1}})"),
       "chat.promo_locked",
       {}},
      {"promo only in an item before the keyed one",
       detail(R"({"info_keys":["promo"]},{"key":"feature_not_available"})"),
       "subscription.feature_not_available",
       {}},
      {"info_keys missing",
       detail(R"({"key":"feature_not_available"})"),
       "subscription.feature_not_available",
       {}},
      {"info_keys empty",
       detail(R"({"key":"feature_not_available","info_keys":[]})"),
       "subscription.feature_not_available",
       {}},
      {"info_keys not a list",
       detail(R"({"key":"feature_not_available","info_keys":"promo"})"),
       "subscription.feature_not_available",
       {}},
      {"info_keys with other texts",
       detail(R"({"key":"feature_not_available","info_keys":["Promo",1]})"),
       "subscription.feature_not_available",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The kind is asserted first, so api_code() is read only from an Api error.
    const AppError mapped = map_llm_error(http_error(row.body));
    ASSERT_EQ(mapped.kind(), AppError::Kind::Api);
    EXPECT_EQ(mapped.api_code().code(), row.code);
    EXPECT_EQ(mapped.api_code().params(), row.params);
  }
}

TEST(LlmErrors, LeavesEverythingElseUnchanged) {
  // Each entry must pass through untouched. Keys match case-sensitively; an unknown key, a body
  // that is not JSON, a detail that is not a list, or items without a key give no mapping. A chat
  // key under any code other than api.http_error, or an error with no body, is also left alone, as
  // are non-Api kinds.
  const std::vector<AppError> unchanged = {
      http_error(detail(R"({"key":"Chat_Questions_Limit_Exceeded"})")),
      http_error(detail(R"({"key":"conference_not_found","props":{"limit":1}})")),
      http_error("not json"),
      http_error(R"({"detail":"text"})"),
      http_error(detail(R"({"props":{"limit":1}})")),
      AppError::api(ApiErrorCode("api.http_error").with_param("status", "500")),
      AppError::api(ApiErrorCode("conferences.access_expired")
                        .with_param("body", detail(R"({"key":"seat_required"})"))),
      AppError::unauthorized(),
      AppError::rate_limited(30),
      AppError::network(NetworkErrorKind::NoConnection),
      AppError::internal("x"),
  };
  for (const AppError& e : unchanged) {
    SCOPED_TRACE(e.debug());
    // Comparing the to_json texts checks every field, not just the code.
    EXPECT_EQ(map_llm_error(e).to_json(), e.to_json());
  }
}

TEST(LlmErrors, DetailHelpers) {
  // first_detail returns nothing when the body is not JSON, the list is empty, or no item has a
  // key. Non-object items such as 1 are skipped, and only the first keyed item is returned.
  EXPECT_FALSE(first_detail("x"));
  EXPECT_FALSE(first_detail(R"({"detail":[]})"));
  EXPECT_FALSE(first_detail(R"({"detail":[{"props":{}}]})"));
  EXPECT_EQ(*first_detail(detail(R"(1,{"key":"a","props":{"limit":1}},{"key":"b"})")),
            nlohmann::json::parse(R"({"key":"a","props":{"limit":1}})"));
  // has_info_key looks only in the keyed item: "promo" in an item without a key does not count.
  EXPECT_TRUE(has_info_key(detail(R"({"key":"k","info_keys":["promo"]})")));
  EXPECT_FALSE(has_info_key(detail(R"({"info_keys":["promo"]})")));
}

// ------------------------------------------------------------------------------------------------
// Against the backend test server.

class LlmBackendTest : public BackendFixture {
 protected:
  void SetUp() override {
    user_ = sign_in();
    api_ = client();
  }

  std::int64_t user_ = 0;
  std::shared_ptr<ApiClient> api_;
};

TEST_F(LlmBackendTest, HistoryReadsTheChatAndLogsItsBodyAtDebugOnly) {
  // A body over 1000 bytes whose 1000th byte falls inside a two-byte character.
  std::string cyrillic;
  // 600 two-byte characters make 1200 bytes of short_summary, enough to hold the body's byte 1000.
  for (int i = 0; i < 600; ++i) cyrillic += "\xD0\xB0";  // "а"
  std::string question = "Who?";
  std::string body;
  // Each extra "?" shifts the summary one byte later. The summary alternates lead and continuation
  // bytes, so within two tries byte 1000 is a continuation byte (top bits 10, checked with the
  // 0xC0 mask).
  for (;;) {
    body = R"({"messages":[{"id":1,"role":"user","text":null,"created_at":"c",)"
           R"("tool_trace":{"b":1,"a":2}}],"context_usage":12,"is_limit_reached":null,)"
           R"("suggested_questions":[")" +
           question + R"("],"short_summary":")" + cyrillic +
           R"(","chat_quota":{"limit":10,"used":-1,"remaining":7,"period_end":"p"}})";
    if ((static_cast<unsigned char>(body[1000]) & 0xC0) == 0x80) break;
    question += "?";
  }
  // The "/" and "?" in the guid test the percent-encoding checked below.
  backend_.set_chat("conf/1?x", body);

  auto history = llm_chat_history(*api_, "conf/1?x");
  ASSERT_TRUE(history.ok()) << history.error().debug();
  // The read fills defaults: a null text and a missing reasoning_text become "", a null
  // is_limit_reached becomes false, and missing fields are written as null. tool_trace keys come
  // out sorted, and context_usage comes out as a float.
  EXPECT_EQ(json::to_json_text(*history),
            R"({"messages":[{"id":1,"role":"user","text":"","created_at":"c",)"
            R"("reasoning_text":"","total_tokens":null,"tool_trace":{"a":2,"b":1}}],)"
            R"("context_usage":12.0,"is_limit_reached":false,"suggested_questions":[")" +
                question + R"("],"short_summary":")" + cyrillic +
                R"(","chat_quota":{"limit":10,"used":-1,"remaining":7,"period_end":"p",)"
                R"("channel":null},"unavailable_reason":null})");
  // The guid travels percent-encoded.
  EXPECT_EQ(targets("GET", "/llm/chat"), std::vector<std::string>{"/llm/chat?guid=conf%2F1%3Fx"});

  const auto lines = log_.messages_from(kLog);
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = fmt::format("LLM history response ({} bytes): ", body.size());
  ASSERT_TRUE(lines[0].starts_with(head)) << lines[0];
  const std::string logged = lines[0].substr(head.size());
  // The first 1000 bytes would end inside a character, so the cut steps back to 999. The checks
  // below hold it to a prefix of the body that is valid UTF-8.
  EXPECT_LE(logged.size(), 1000u);
  EXPECT_EQ(logged.size(), 999u);
  EXPECT_TRUE(body.starts_with(logged));
  EXPECT_TRUE(utf8::is_valid(logged));
  // Nothing of the chat at info level or above.
  for (const auto& r : log_.records()) {
    if (r.level == logging::Level::Debug || r.level == logging::Level::Trace) continue;
    EXPECT_EQ(r.message.find("Who?"), std::string::npos) << r.message;
  }
}

TEST_F(LlmBackendTest, HistoryFailures) {
  // A chat that is not a ChatHistory: the two log lines, then Internal "Parse error: ...".
  backend_.set_chat("g1", R"({"messages":[{"id":1,"role":"user"}]})");
  auto bad = llm_chat_history(*api_, "g1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Internal);
  // The parse error's text, with line and column, is carried into the Internal message after
  // "Parse error: ".
  EXPECT_EQ(bad.error().message(), "Parse error: missing field `created_at` at line 1 column 35");
  EXPECT_EQ(log_.messages_from(kLog, logging::Level::Error),
            std::vector<std::string>{
                "Parse LLM history error: missing field `created_at` at line 1 column 35"});
  // The whole reply body is logged once, beside the error line.
  EXPECT_EQ(log_.count_exact(R"(Response was: {"messages":[{"id":1,"role":"user"}]})"), 1u);

  // The chat's business errors are not mapped for the history.
  backend_.fail_next(403, 1, "/llm/chat",
                     detail(R"({"key":"chat_questions_limit_exceeded","props":{"limit":20}})"));
  auto refused = llm_chat_history(*api_, "g1");
  ASSERT_FALSE(refused.ok());
  // Even a chat limit key stays a plain api.http_error here; only clearing and asking map the chat
  // table.
  EXPECT_EQ(refused.error().code(), "api.http_error");
  EXPECT_EQ(refused.error().api_code().params().at("status"), "403");

  // Unknown recording, and an id that cannot travel.
  auto unknown = llm_chat_history(*api_, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().api_code().params().at("status"), "404");
  // A guid with a line feed is rejected as api.invalid_identifier instead of giving an HTTP
  // status.
  auto control = llm_chat_history(*api_, "a\nb");
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error().code(), "api.invalid_identifier");
}

TEST_F(LlmBackendTest, ClearDeletesTheChatAndMapsRefusals) {
  // The space in the guid must travel as %20.
  backend_.set_chat("g 2", R"({"messages":[{"id":1,"role":"user","created_at":"c"}],)"
                           R"("context_usage":40,"short_summary":"s"})");
  ASSERT_TRUE(llm_clear_chat(*api_, "g 2").ok());
  EXPECT_EQ(backend_.chat_clears("g 2"), 1);
  EXPECT_EQ(targets("DELETE", "/llm/chat"), std::vector<std::string>{"/llm/chat?guid=g%202"});
  auto after = llm_chat_history(*api_, "g 2");
  ASSERT_TRUE(after.ok());
  // Clearing empties the messages; in this server the short summary survives the clear.
  EXPECT_TRUE(after->messages.empty());
  EXPECT_EQ(after->short_summary, "s");

  backend_.refuse_chat(
      "g 2", 403,
      detail(R"({"key":"chat_questions_limit_exceeded","props":{"limit":20,"period_end":"p"}})"));
  // Unlike the history, clearing maps the refusal through the chat table, copying limit and
  // period_end.
  auto refused = llm_clear_chat(*api_, "g 2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "chat.questions_limit");
  EXPECT_EQ(refused.error().api_code().params(),
            (ApiErrorCode::Params{{"limit", "20"}, {"period_end", "p"}}));

  // A 2xx body is never read, whatever it holds.
  backend_.fail_next(200, 1, "/llm/chat", "not json");
  // Success is judged by the status alone, so the unparsable body does not matter.
  EXPECT_TRUE(llm_clear_chat(*api_, "g 2").ok());
  backend_.fail_next(401, 1, "/llm/chat", "{}");
  auto unauthorized = llm_clear_chat(*api_, "g 2");
  ASSERT_FALSE(unauthorized.ok());
  // A 401 comes back as the Unauthorized kind, not as api.http_error.
  EXPECT_EQ(unauthorized.error().kind(), AppError::Kind::Unauthorized);
}

// A stream's outcome and the pieces it handed on, as text.
struct Streamed {
  // It starts as an error, so a stream that never set an outcome cannot pass for success.
  Result<LlmStreamEnd> end = AppError::internal("not run");
  std::vector<std::string> pieces;
  // It counts calls to the handler's accepted hook, which the tests expect once per answered ask
  // and never on a refusal.
  int accepted = 0;
};

// Runs one ask with a default token. Each chunk is recorded as its JSON text, and the handler
// returns true so the stream goes on.
Streamed ask(const ApiClient& api, const std::string& guid, const std::string& question,
             const rt::CancellationToken& token = {}) {
  Streamed out;
  LlmStreamHandler on;
  on.accepted = [&] { ++out.accepted; };
  on.chunk = [&](models::LlmChunkEvent piece) {
    out.pieces.push_back(json::to_json_text(piece));
    return true;
  };
  out.end = llm_ask_stream(api, {.guid = guid, .question = question}, token, on);
  return out;
}

TEST_F(LlmBackendTest, StreamHandsOnWholeCharactersSplitByTheNetwork) {
  // The character bytes are cut across network writes. The CR before the line feed is cut, the
  // ping comment and the blank line give nothing, and the last line has no line feed, so "tail" is
  // never handed on.
  backend_.set_chat("g1", "{}");
  // Each piece is its own network write; the characters are cut between writes.
  backend_.queue_chat_stream(
      {.pieces = {"data: {\"text\":\"\xD0", "\xBF\xD1\x80\xD0\xB8\xE2\x82", "\xAC\"}\r",
                  "\n: ping\n\ndata: {\"done\":true}\n", "data: {\"text\":\"tail\"}"}});
  Streamed s = ask(*api_, "g1", "Hi");
  ASSERT_TRUE(s.end.ok()) << s.end.error().debug();
  EXPECT_EQ(s.end->kind, LlmStreamEnd::Kind::Finished);
  EXPECT_EQ(s.accepted, 1);
  EXPECT_EQ(s.pieces, (std::vector<std::string>{piece("\xD0\xBF\xD1\x80\xD0\xB8\xE2\x82\xAC"),
                                                R"({"text":"","done":true,"type":null,)"
                                                R"("name":null,"args":null,"content":null,)"
                                                R"("context_usage":null})"}));
  const auto questions = backend_.chat_questions();
  ASSERT_EQ(questions.size(), 1u);
  // The request body adds mode "ask" and regenerate false to the guid and question.
  EXPECT_EQ(questions[0], R"({"guid":"g1","question":"Hi","mode":"ask","regenerate":false})");
}

TEST_F(LlmBackendTest, StreamRefreshesOnceAndSendsTheSameBody) {
  backend_.set_chat("g1", "{}");
  // The expired token makes the first POST answer 498, which leads to one refresh and a second
  // POST.
  backend_.expire_access_token(*tokens_->get_access_token());
  Streamed s = ask(*api_, "g1", "Again?");
  ASSERT_TRUE(s.end.ok()) << s.end.error().debug();
  EXPECT_EQ(s.accepted, 1);
  EXPECT_FALSE(s.pieces.empty());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  const auto questions = backend_.chat_questions();
  // One question recorded but two POSTs sent: the 498 came before the route read the body.
  ASSERT_EQ(questions.size(), 1u);  // the 498 was answered before the route
  EXPECT_EQ(targets("POST", "/llm/ask-stream").size(), 2u);

  // A second 498 after the refresh: Unauthorized, nothing accepted.
  backend_.fail_next(498, 2, "/llm/ask-stream", "{}");
  Streamed twice = ask(*api_, "g1", "Again?");
  ASSERT_FALSE(twice.end.ok());
  EXPECT_EQ(twice.end.error().kind(), AppError::Kind::Unauthorized);
  EXPECT_EQ(twice.accepted, 0);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 2u);
}

TEST_F(LlmBackendTest, StreamRefusalsAndBreaks) {
  backend_.set_chat("g1", "{}");
  // A refusal is mapped through the chat table before anything is accepted or streamed.
  backend_.refuse_chat("g1", 403,
                       detail(R"({"key":"feature_not_available","info_keys":["promo"]})"));
  Streamed promo = ask(*api_, "g1", "Hi");
  ASSERT_FALSE(promo.end.ok());
  EXPECT_EQ(promo.end.error().code(), "chat.promo_locked");
  EXPECT_EQ(promo.accepted, 0);
  EXPECT_TRUE(promo.pieces.empty());
  // Status 0 lifts the refusal, so the asks below reach the stream.
  backend_.refuse_chat("g1", 0);

  // Cut mid-answer, inside a character: the pieces before stand, the end is Broken.
  backend_.queue_chat_stream(
      {.pieces = {"data: {\"text\":\"a\"}\n", "data: {\"text\":\"\xD0"}, .cut = true});
  Streamed cut = ask(*api_, "g1", "Hi");
  ASSERT_TRUE(cut.end.ok()) << cut.end.error().debug();
  // A break mid-answer is still an ok Result whose kind is Broken, carrying error details, rather
  // than an error Result.
  EXPECT_EQ(cut.end->kind, LlmStreamEnd::Kind::Broken);
  ASSERT_TRUE(cut.end->error);
  EXPECT_FALSE(cut.end->error->timed_out);
  EXPECT_FALSE(cut.end->error->connecting);
  EXPECT_EQ(cut.pieces, std::vector<std::string>{piece("a")});

  // A server that is gone before the question: the send's own Network error.
  Streamed nowhere;
  {
    ApiClientOptions o = options();
    // Nothing answers on this address, so the request itself fails and the Result carries a
    // Network error instead of a Broken end.
    o.base_url = "http://127.0.0.1:1";
    nowhere = ask(*client(o), "g1", "Hi");
  }
  ASSERT_FALSE(nowhere.end.ok());
  EXPECT_EQ(nowhere.end.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(nowhere.accepted, 0);
}

}  // namespace
}  // namespace mk::api

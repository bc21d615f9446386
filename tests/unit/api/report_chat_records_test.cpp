// The records of a recording's reports, of the document export's options and of the chat: read
// kinds, written bytes and the reader's errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/models/chat.hpp"
#include "api/models/record_text.hpp"
#include "api/models/reports.hpp"
#include "records_table.hpp"

namespace mk::api::models {
namespace {

using testing::check_cases;
using testing::error_text;
using testing::RecordCase;

TEST(ReportsResponse, ReadKinds) {
  check_cases<ReportsResponse>({
      {"empty reply", "{}", "",
       R"({"report_status":"","reports":[],"should_poll":false,"retry_after_ms":null})"},
      {"null status", R"({"report_status":null})", "/report_status", R"("")"},
      {"null reports", R"({"reports":null})", "", "ERR invalid type: null, expected a sequence"},
      {"empty reports", R"({"reports":[]})", "/reports", "[]"},
      {"null poll flag", R"({"should_poll":null})", "",
       "ERR invalid type: null, expected a boolean"},
      {"retry after", R"({"retry_after_ms":5000})", "/retry_after_ms", "5000"},
      {"retry after 1500", R"({"retry_after_ms":1500})", "/retry_after_ms", "1500"},
      {"negative retry", R"({"retry_after_ms":-1})", "",
       "ERR invalid value: integer `-1`, expected u64"},
      {"fraction retry", R"({"retry_after_ms":2.5})", "",
       "ERR invalid type: floating point `2.5`, expected u64"},
      {"retry beyond u64", R"({"retry_after_ms":18446744073709551616})", "",
       "ERR invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"null retry", R"({"retry_after_ms":null})", "/retry_after_ms", "null"},
      {"an empty report", R"({"reports":[{}]})", "/reports/0",
       R"({"guid":"","status":"","report_template_name":"","report_template_guid":null,)"
       R"("is_draft_test":false,"error_message":null,"created_at":null,"completed_at":null})"},
      {"null draft test fails the list", R"({"reports":[{"guid":"a"},{"is_draft_test":null}]})", "",
       "ERR invalid type: null, expected a boolean"},
      {"null texts of a report",
       R"({"reports":[{"guid":null,"status":null,"report_template_name":null}]})",
       "/reports/0/guid", R"("")"},
      {"guid twice", R"({"reports":[{"guid":"a","guid":"b"}]})", "", "ERR duplicate field `guid`"},
      {"undeclared nested", R"({"x":{"reports":null},"reports":[{"y":[{}]}]})", "/reports/0/status",
       R"("")"},
      {"trailing text", "{}]", "", "ERR trailing characters"},
  });
}

TEST(Report, ReadKindsAndTheHeldPayload) {
  check_cases<Report>({
      {"empty", "{}", "",
       R"({"guid":"","status":"","report_template_name":"","output_payload":null})"},
      {"null payload", R"({"output_payload":null})", "/output_payload", "null"},
      {"object payload sorted", R"({"output_payload": {"z": 1, "a": [true]}})", "",
       R"({"guid":"","status":"","report_template_name":"","output_payload":{"a":[true],"z":1}})"},
      {"body before text", R"({"output_payload":{"text":"t","body":"b"}})", "/output_payload",
       R"({"body":"b","text":"t"})"},
      {"string payload", R"({"output_payload":"# Итоги\n"})", "/output_payload", R"("# Итоги\n")"},
      {"array payload", R"({"output_payload":[1,{"b":2.50,"a":null}]})", "/output_payload",
       R"([1,{"a":null,"b":2.5}])"},
      {"number payload", R"({"output_payload":12})", "/output_payload", "12"},
      {"all set",
       R"({"output_payload":"p","report_template_name":"Протокол","status":"done","guid":"g"})", "",
       R"({"guid":"g","status":"done","report_template_name":"Протокол","output_payload":"p"})"},
      {"number status", R"({"status":1})", "", "ERR invalid type: integer `1`, expected a string"},
      {"payload twice", R"({"output_payload":1,"output_payload":1})", "",
       "ERR duplicate field `output_payload`"},
  });
}

TEST(Report, TextOfThePayload) {
  struct Row {
    const char* name;
    const char* report;
    const char* want;
  };
  const Row rows[] = {
      {"no payload", "{}", ""},
      {"null payload", R"({"output_payload":null})", ""},
      {"a string as it is", R"({"output_payload":"# Итоги\n\n- one "})", "# Итоги\n\n- one "},
      {"the first string of the six keys",
       R"({"output_payload":{"content":5,"markdown":"m","text":"t"}})", "m"},
      {"body before output", R"({"output_payload":{"output":"o","body":"b"}})", "b"},
      {"html", R"({"output_payload":{"html":"<p>x</p>","z":"y"}})", "<p>x</p>"},
      {"none of the six", R"({"output_payload":{"z":1,"a":"s"}})", R"({"a":"s","z":1})"},
      {"an array", R"({"output_payload":[1, "a"]})", R"([1,"a"])"},
      {"a number", R"({"output_payload":2.50})", "2.5"},
  };
  for (const auto& row : rows) {
    auto report = json::read_value<Report>(row.report);
    ASSERT_TRUE(report.ok()) << row.name;
    EXPECT_EQ(report_text(report.value().output_payload), row.want) << row.name;
  }
}

TEST(DocxExportOptions, ReadFromThePageObject) {
  const std::string defaults =
      R"({"timestamp":true,"replica_numbering":false,"partition_by_speakers":true,)"
      R"("highlight_main_speaker":false,"version":"v2"})";
  EXPECT_EQ(json::to_json_text(DocxExportOptions{}), defaults);
  check_cases<DocxExportOptions>({
      {"empty", "{}", "", defaults},
      {"an undeclared key", R"({"layout":"wide"})", "", defaults},
      {"one flag", R"({"timestamp":false})", "",
       R"({"timestamp":false,"replica_numbering":false,"partition_by_speakers":true,)"
       R"("highlight_main_speaker":false,"version":"v2"})"},
      {"all set",
       R"({"version":"v3","highlight_main_speaker":true,"partition_by_speakers":false,)"
       R"("replica_numbering":true,"timestamp":false})",
       "",
       R"({"timestamp":false,"replica_numbering":true,"partition_by_speakers":false,)"
       R"("highlight_main_speaker":true,"version":"v3"})"},
      {"number version", R"({"version":2})", "",
       "ERR invalid type: integer `2`, expected a string"},
      {"null flag", R"({"timestamp":null})", "", "ERR invalid type: null, expected a boolean"},
      {"a string", R"("x")", "",
       R"(ERR invalid type: string "x", expected struct DocxExportOptions)"},
      {"an array", "[true]", "", "ERR invalid type: sequence, expected struct DocxExportOptions"},
  });
}

constexpr const char* kEmptyHistory =
    R"({"messages":[],"context_usage":0.0,"is_limit_reached":false,"suggested_questions":[],)"
    R"("short_summary":"","chat_quota":null,"unavailable_reason":null})";

std::string history_with_message(std::string_view message) {
  return R"({"messages":[)" + std::string(message) + "]}";
}

std::string history_with_quota(std::string_view quota) {
  return R"({"chat_quota":)" + std::string(quota) + "}";
}

TEST(ChatHistory, ReadKinds) {
  check_cases<ChatHistory>({
      {"empty reply", "{}", "", kEmptyHistory},
      {"nulls at its own level",
       R"({"messages": null, "context_usage": null, "is_limit_reached": null,)"
       R"( "suggested_questions": null, "short_summary": null, "chat_quota": null,)"
       R"( "unavailable_reason": null})",
       "", kEmptyHistory},
      {"text usage", R"({"context_usage":"12"})", "",
       R"(ERR invalid type: string "12", expected f64)"},
      {"integer usage", R"({"context_usage":12})", "/context_usage", "12.0"},
      {"fraction usage", R"({"context_usage":33.3})", "/context_usage", "33.3"},
      {"a suggestion not a string", R"({"suggested_questions":["a",1]})", "",
       "ERR invalid type: integer `1`, expected a string"},
      {"suggestions", R"({"suggested_questions":["Что решили?","Who?"]})", "/suggested_questions",
       R"(["Что решили?","Who?"])"},
      {"message without created_at", history_with_message(R"({"id":1,"role":"user"})"), "",
       "ERR missing field `created_at`"},
      {"empty message", history_with_message("{}"), "", "ERR missing field `id`"},
      {"message without role", history_with_message(R"({"id":1,"created_at":"c"})"), "",
       "ERR missing field `role`"},
      {"message fraction id", history_with_message(R"({"id":7.5,"role":"r","created_at":"c"})"), "",
       "ERR invalid type: floating point `7.5`, expected i64"},
      {"message text id", history_with_message(R"({"id":"7","role":"r","created_at":"c"})"), "",
       R"(ERR invalid type: string "7", expected i64)"},
      {"message null role", history_with_message(R"({"id":1,"role":null,"created_at":"c"})"), "",
       "ERR invalid type: null, expected a string"},
      {"message null texts",
       history_with_message(
           R"({"id":1,"role":"user","created_at":"c","text":null,"reasoning_text":null})"),
       "/messages/0",
       R"({"id":1,"role":"user","text":"","created_at":"c","reasoning_text":"",)"
       R"("total_tokens":null,"tool_trace":null})"},
      {"message fully set",
       history_with_message(
           R"({"tool_trace":[{"tool":"search","args":{"q":"x","a":1}},{"b":null}],)"
           R"("total_tokens":120,"reasoning_text":"r","created_at":"c","text":"t","role":"assistant","id":3})"),
       "/messages/0",
       R"({"id":3,"role":"assistant","text":"t","created_at":"c","reasoning_text":"r",)"
       R"("total_tokens":120,"tool_trace":[{"args":{"a":1,"q":"x"},"tool":"search"},{"b":null}]})"},
      {"null tool trace and tokens",
       history_with_message(
           R"({"id":1,"role":"r","created_at":"c","tool_trace":null,"total_tokens":null})"),
       "/messages/0/tool_trace", "null"},
      {"quota", history_with_quota(R"({"limit":10,"used":3,"remaining":7,"period_end":"p"})"),
       "/chat_quota", R"({"limit":10,"used":3,"remaining":7,"period_end":"p","channel":null})"},
      {"quota negative remaining",
       history_with_quota(R"({"limit":10,"used":3,"remaining":-1,"period_end":"p"})"), "",
       "ERR invalid value: integer `-1`, expected u32"},
      {"quota negative used",
       history_with_quota(R"({"limit":10,"used":-1,"remaining":7,"period_end":"p"})"),
       "/chat_quota/used", "-1"},
      {"quota limit beyond u32",
       history_with_quota(R"({"limit":4294967296,"used":0,"remaining":0,"period_end":"p"})"), "",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {"quota limit at u32 max",
       history_with_quota(
           R"({"limit":4294967295,"used":0,"remaining":0,"period_end":"p","channel":"web"})"),
       "/chat_quota",
       R"({"limit":4294967295,"used":0,"remaining":0,"period_end":"p","channel":"web"})"},
      {"empty quota", history_with_quota("{}"), "", "ERR missing field `limit`"},
      {"quota without period end", history_with_quota(R"({"limit":1,"used":0,"remaining":1})"), "",
       "ERR missing field `period_end`"},
      {"messages twice", R"({"messages":[],"messages":[]})", "", "ERR duplicate field `messages`"},
      {"trailing text", "{} x", "", "ERR trailing characters"},
  });
}

// A stream line's piece, and the event the page gets for it.
std::string event_of(std::string_view data) {
  auto read = json::read_value<LlmChunkEvent>(data);
  if (!read.ok()) return "dropped: " + read.error().message;
  const LlmChunkEvent& c = read.value();
  return json::to_json_text(LlmStreamEvent{"r-1", "g-1", c.text, c.done, c.type, c.name, c.args,
                                           c.content, c.context_usage});
}

TEST(LlmChunkEvent, PiecesAndTheirEvents) {
  struct Row {
    const char* name;
    const char* data;
    const char* want;
  };
  const Row rows[] = {
      {"empty object", "{}",
       R"({"request_id":"r-1","conf_id":"g-1","text":"","done":false,"type":null,"name":null,)"
       R"("args":null,"content":null,"context_usage":null})"},
      {"done only", R"({"done":true})",
       R"({"request_id":"r-1","conf_id":"g-1","text":"","done":true,"type":null,"name":null,)"
       R"("args":null,"content":null,"context_usage":null})"},
      {"tool call", R"( {"args":{"q":1,"a":2},"name":"search","type":"tool_call","text":"x"} )",
       R"({"request_id":"r-1","conf_id":"g-1","text":"x","done":false,"type":"tool_call",)"
       R"("name":"search","args":{"a":2,"q":1},"content":null,"context_usage":null})"},
      {"tool result and usage", R"({"type":"tool_result","content":"c","context_usage":1})",
       R"({"request_id":"r-1","conf_id":"g-1","text":"","done":false,"type":"tool_result",)"
       R"("name":null,"args":null,"content":"c","context_usage":1.0})"},
      {"null args", R"({"args":null})",
       R"({"request_id":"r-1","conf_id":"g-1","text":"","done":false,"type":null,"name":null,)"
       R"("args":null,"content":null,"context_usage":null})"},
      {"an undeclared object", R"({"meta":{"a":{"b":[1]}},"text":"t"})",
       R"({"request_id":"r-1","conf_id":"g-1","text":"t","done":false,"type":null,"name":null,)"
       R"("args":null,"content":null,"context_usage":null})"},
      {"null text", R"({"text": null})", "dropped: invalid type: null, expected a string"},
      {"number text", R"({"text": 5})", "dropped: invalid type: integer `5`, expected a string"},
      {"null done", R"({"done": null})", "dropped: invalid type: null, expected a boolean"},
      {"text usage", R"({"context_usage":"1"})",
       R"(dropped: invalid type: string "1", expected f64)"},
      {"text after the object", R"({"text":"a"} {"text":"b"})", "dropped: trailing characters"},
      {"cut line", R"({"text":"a)", "dropped: EOF while parsing a string"},
  };
  for (const auto& row : rows) EXPECT_EQ(event_of(row.data), row.want) << row.name;
}

TEST(LlmAskRequest, Body) {
  EXPECT_EQ(json::to_json_text(LlmAskRequest{"g1", "Hi", "ask", false}),
            R"({"guid":"g1","question":"Hi","mode":"ask","regenerate":false})");
  LlmAskRequest regenerate{"g\"2", "Что\nдальше?"};
  regenerate.regenerate = true;
  EXPECT_EQ(json::to_json_text(regenerate),
            R"({"guid":"g\"2","question":"Что\nдальше?","mode":"ask","regenerate":true})");
}

}  // namespace
}  // namespace mk::api::models

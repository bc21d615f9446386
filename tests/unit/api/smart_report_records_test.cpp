// The report-template records: read kinds (missing keys, nulls, strict types, duplicates), the
// written bytes with every key in order, free JSON written with sorted objects, and the request
// bodies made from the page's values.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/models/smart_reports.hpp"
#include "core/json.hpp"
#include "records_table.hpp"

namespace mk::api::models {
namespace {

using testing::check_cases;
using testing::RecordCase;

// As the rows use check_cases, each row is a name, an input, a JSON pointer and the expected text.
// With an empty pointer the whole record is written back. Otherwise only the value at the pointer
// is written. An expected text starting "ERR " is the reader's message instead. TemplateCategory
// turns null texts into "", keeps icon_url null, and reads ui_order strictly as a 32-bit integer:
// -2147483648 and 2147483647 pass, while 2147483648, 2.5, "1" and null fail.
TEST(TemplateCategory, ReadKinds) {
  check_cases<TemplateCategory>({
      {"empty object", "{}", "",
       R"({"slug":"","name":"","description":"","icon_url":null,"ui_order":0})"},
      {"texts null", R"({"slug":null,"name":null,"description":null,"icon_url":null})", "",
       R"({"slug":"","name":"","description":"","icon_url":null,"ui_order":0})"},
      {"keys out of order, extras dropped",
       R"({"ui_order":3,"x":{"slug":1},"icon_url":"i.svg","name":"Найм","slug":"hr"})", "",
       R"({"slug":"hr","name":"Найм","description":"","icon_url":"i.svg","ui_order":3})"},
      {"lowest i32", R"({"ui_order":-2147483648})", "/ui_order", "-2147483648"},
      {"highest i32", R"({"ui_order":2147483647})", "/ui_order", "2147483647"},
      {"ui_order null", R"({"ui_order":null})", "", "ERR invalid type: null, expected i32"},
      {"ui_order fraction", R"({"ui_order":2.5})", "",
       "ERR invalid type: floating point `2.5`, expected i32"},
      {"ui_order beyond i32", R"({"ui_order":2147483648})", "",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {"ui_order as text", R"({"ui_order":"1"})", "",
       R"(ERR invalid type: string "1", expected i32)"},
      {"slug as number", R"({"slug":5})", "", "ERR invalid type: integer `5`, expected a string"},
      {"slug twice", R"({"slug":"a","slug":"b"})", "", "ERR duplicate field `slug`"},
  });
}

// ReportTemplateMeta needs is_active to be a real boolean; null and "yes" both fail. created_at is
// kept as the text it was sent as. A key the record does not hold, such as user_prompt_template,
// is dropped.
TEST(ReportTemplateMeta, ReadKinds) {
  check_cases<ReportTemplateMeta>({
      {"empty object", "{}", "",
       R"({"guid":"","name":"","description":"","is_active":false,"created_at":null})"},
      {"name null, created_at null", R"({"name":null,"created_at":null})", "",
       R"({"guid":"","name":"","description":"","is_active":false,"created_at":null})"},
      {"all set, extras dropped",
       R"({"created_at":"2026-01-02T03:04:05","is_active":true,"guid":"g","name":"N",)"
       R"("description":"D","user_prompt_template":"p"})",
       "",
       R"({"guid":"g","name":"N","description":"D","is_active":true,)"
       R"("created_at":"2026-01-02T03:04:05"})"},
      {"is_active null", R"({"is_active":null})", "", "ERR invalid type: null, expected a boolean"},
      {"is_active as text", R"({"is_active":"yes"})", "",
       R"(ERR invalid type: string "yes", expected a boolean)"},
  });
  // One bad element fails the whole list.
  check_cases<std::vector<ReportTemplateMeta>>({
      {"a list", R"([{"guid":"a"},{"guid":"b","is_active":true}])", "/1/is_active", "true"},
      {"one bad element", R"([{"guid":"a"},{"is_active":"yes"}])", "",
       R"(ERR invalid type: string "yes", expected a boolean)"},
      {"a list wrapped in an object", R"({"items":[]})", "",
       "ERR invalid type: map, expected a sequence"},
  });
}

// In ReportTemplateDetail, input_schema holds items of any JSON kind. Objects are written with
// sorted keys at every depth, and 2.50 is written as 2.5. Optional texts keep "" apart from null,
// while the plain texts turn null into "". input_schema must be an array; null or an object fails,
// and a second input_schema key fails as a duplicate.
TEST(ReportTemplateDetail, ReadKinds) {
  check_cases<ReportTemplateDetail>({
      {"only a guid", R"({"guid":"d1"})", "",
       R"({"guid":"d1","name":"","description":"","is_active":false,"created_at":null,)"
       R"("user_prompt_template":"","input_schema":[],"updated_at":null,)"
       R"("user_report_description":null,"user_input_fields_description":null})"},
      {"texts null",
       R"({"guid":null,"name":null,"description":null,"user_prompt_template":null,)"
       R"("updated_at":null,"user_report_description":null,)"
       R"("user_input_fields_description":null,"created_at":null})",
       "",
       R"({"guid":"","name":"","description":"","is_active":false,"created_at":null,)"
       R"("user_prompt_template":"","input_schema":[],"updated_at":null,)"
       R"("user_report_description":null,"user_input_fields_description":null})"},
      {"optional texts kept",
       R"({"user_input_fields_description":"имя","user_report_description":"","updated_at":"u"})",
       "",
       R"({"guid":"","name":"","description":"","is_active":false,"created_at":null,)"
       R"("user_prompt_template":"","input_schema":[],"updated_at":"u",)"
       R"("user_report_description":"","user_input_fields_description":"имя"})"},
      {"schema items of any kind, objects sorted at every depth",
       R"({"input_schema":[{"type":"text","key":"k","opts":{"z":1,"a":[{"y":2,"b":3}]}},)"
       R"(7,"s",null,[2.50]]})",
       "/input_schema",
       R"([{"key":"k","opts":{"a":[{"b":3,"y":2}],"z":1},"type":"text"},7,"s",null,[2.5]])"},
      {"extra keys dropped", R"({"schema":{"input_schema":null},"guid":"g","x":[1]})", "/guid",
       R"("g")"},
      {"input_schema null", R"({"input_schema":null})", "",
       "ERR invalid type: null, expected a sequence"},
      {"input_schema an object", R"({"input_schema":{}})", "",
       "ERR invalid type: map, expected a sequence"},
      {"is_active null", R"({"is_active":null})", "", "ERR invalid type: null, expected a boolean"},
      {"input_schema twice", R"({"input_schema":[],"input_schema":[]})", "",
       "ERR duplicate field `input_schema`"},
      {"trailing text", R"({} x)", "", "ERR trailing characters"},
  });
}

// The three run replies read only string fields. A null status becomes "", unknown keys such as
// eta or guid are dropped, and a number, boolean or object in a string field fails the read.
TEST(RunReplies, ReadKinds) {
  check_cases<DraftTestResponse>({
      {"empty object", "{}", "", R"({"report_guid":"","status":""})"},
      {"only a guid, status null", R"({"report_guid":"r1","status":null})", "",
       R"({"report_guid":"r1","status":""})"},
      {"extras dropped", R"({"status":"processing","report_guid":"r","eta":5})", "",
       R"({"report_guid":"r","status":"processing"})"},
      {"status a number", R"({"status":1})", "",
       "ERR invalid type: integer `1`, expected a string"},
      {"guid an object", R"({"report_guid":{}})", "", "ERR invalid type: map, expected a string"},
  });
  check_cases<GenerateReportResponse>({
      {"empty object", "{}", "", R"({"report_guid":"","status":""})"},
      {"status a boolean", R"({"status":true})", "",
       "ERR invalid type: boolean `true`, expected a string"},
  });
  check_cases<StatusResponse>({
      {"empty object", "{}", "", R"({"status":""})"},
      {"confirmed", R"({"status":"confirmed","guid":"g"})", "", R"({"status":"confirmed"})"},
      {"status a number", R"({"status":2})", "",
       "ERR invalid type: integer `2`, expected a string"},
  });
}

// A reader handed a bare integer names the record it expected, so a parse error says which reply
// was wrong.
TEST(SmartReportRecords, ReaderErrorsNameTheRecords) {
  // The null pointer only carries the type T into the generic lambda; it is never dereferenced.
  const auto expected = [](auto* record) {
    using T = std::remove_pointer_t<decltype(record)>;
    auto read = json::read_value<T>("5");
    // If the read ever succeeded, the empty string would differ from every expected message and
    // the check would fail visibly.
    return read.ok() ? std::string() : read.error().message;
  };
  EXPECT_EQ(expected(static_cast<TemplateCategory*>(nullptr)),
            "invalid type: integer `5`, expected struct TemplateCategory");
  EXPECT_EQ(expected(static_cast<ReportTemplateMeta*>(nullptr)),
            "invalid type: integer `5`, expected struct ReportTemplateMeta");
  EXPECT_EQ(expected(static_cast<ReportTemplateDetail*>(nullptr)),
            "invalid type: integer `5`, expected struct ReportTemplateDetail");
  EXPECT_EQ(expected(static_cast<DraftTestResponse*>(nullptr)),
            "invalid type: integer `5`, expected struct DraftTestResponse");
  EXPECT_EQ(expected(static_cast<GenerateReportResponse*>(nullptr)),
            "invalid type: integer `5`, expected struct GenerateReportResponse");
  EXPECT_EQ(expected(static_cast<StatusResponse*>(nullptr)),
            "invalid type: integer `5`, expected struct StatusResponse");
}

// Rows build the request as description, input_fields_description and draft_guid. An absent
// input_fields_description is written as null, while an absent draft_guid leaves its key out. An
// empty string is sent as "" in either field.
TEST(DraftGenerateRequest, DraftGuidLeftOutOnlyWhenAbsent) {
  struct Row {
    const char* name;
    DraftGenerateRequest request;
    const char* want;
  };
  const Row rows[] = {
      {"description only",
       {"Итоги", std::nullopt, std::nullopt},
       R"({"description":"Итоги","input_fields_description":null})"},
      {"all empty texts",
       {"", "", ""},
       R"({"description":"","input_fields_description":"","draft_guid":""})"},
      {"all set",
       {"d", "имя, дата", "g1"},
       R"({"description":"d","input_fields_description":"имя, дата","draft_guid":"g1"})"},
      {"guid without fields",
       {"d", std::nullopt, "g1"},
       R"({"description":"d","input_fields_description":null,"draft_guid":"g1"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_json_text(row.request), row.want);
    // Both writers must give the same bytes, so writing through the record and writing through its
    // JSON value stay interchangeable.
    EXPECT_EQ(json::dump_compact(json::write_record(row.request)), row.want);
  }
}

// from_detail keeps only name, description, user_prompt_template and input_schema. An empty or
// null description becomes null, but a description of spaces is sent as it is. The guid, the
// flags, the dates and the user_* texts never reach the body. Schema objects come out sorted:
// {"b":1,"a":2} becomes {"a":2,"b":1}.
TEST(UpdateDraftRequest, MadeFromThePagesRecord) {
  struct Row {
    const char* name;
    const char* body;  // the page's record
    const char* want;
  };
  const Row rows[] = {
      {"empty record", "{}",
       R"({"name":"","description":null,"user_prompt_template":"","input_schema":[]})"},
      {"empty description", R"({"description":""})",
       R"({"name":"","description":null,"user_prompt_template":"","input_schema":[]})"},
      {"null description", R"({"description":null})",
       R"({"name":"","description":null,"user_prompt_template":"","input_schema":[]})"},
      {"spaces kept", R"({"description":"   "})",
       R"({"name":"","description":"   ","user_prompt_template":"","input_schema":[]})"},
      {"guid, flags and dates stay behind",
       R"({"guid":"other","is_active":true,"created_at":"c","updated_at":"u",)"
       R"("user_report_description":"r","user_input_fields_description":"f","name":"N",)"
       R"("user_prompt_template":"P","input_schema":[{"b":1,"a":2}]})",
       R"({"name":"N","description":null,"user_prompt_template":"P",)"
       R"("input_schema":[{"a":2,"b":1}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The page's record goes through the same reader as a reply, so missing keys take their
    // defaults before from_detail runs.
    auto body = json::read_value<ReportTemplateDetail>(row.body);
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(json::to_json_text(UpdateDraftRequest::from_detail(body.value())), row.want);
  }
}

// InputValues reads only a JSON object; null, arrays and text fail. A repeated key keeps its last
// value rather than failing, unlike the records, which reject duplicates.
TEST(RunRequests, InputValuesAreAnObjectWrittenSorted) {
  // Read as the page's argument: only an object.
  struct ReadRow {
    const char* name;
    const char* input;
    const char* want;  // written, or "ERR ..."
  };
  const ReadRow reads[] = {
      {"empty object", "{}", "{}"},
      {"values of every kind, nested objects sorted",
       R"({"z":{"y":1,"b":{"d":0,"c":[{"f":1,"e":2}]}},"a":[1,"x",null,true],"n":10.50,"s":"т"})",
       R"({"a":[1,"x",null,true],"n":10.5,"s":"т","z":{"b":{"c":[{"e":2,"f":1}],"d":0},"y":1}})"},
      {"a key twice keeps the last", R"({"k":1,"k":2})", R"({"k":2})"},
      {"null", "null", "ERR invalid type: null, expected a map"},
      {"an array", "[]", "ERR invalid type: sequence, expected a map"},
      {"a text", R"("x")", R"(ERR invalid type: string "x", expected a map)"},
  };
  for (const auto& row : reads) {
    SCOPED_TRACE(row.name);
    auto read = json::read_value<InputValues>(row.input);
    // Success and failure are folded into one string, so each row has a single expectation.
    EXPECT_EQ(read.ok() ? json::to_json_text(read.value()) : "ERR " + read.error().message,
              row.want);
  }

  // The two bodies: both keys always, in order; an empty map is an empty object.
  InputValues values;
  // DraftTestRequest writes conference_guid then input_values, even when both are empty. An empty
  // map is written as {}.
  EXPECT_EQ(json::to_json_text(DraftTestRequest{"", values}),
            R"({"conference_guid":"","input_values":{}})");
  // members is a plain nlohmann::json, so any nesting can be set. Writing sorts it:
  // {"b":{"y":1,"x":2},"a":"v"} is sent as {"a":"v","b":{"x":2,"y":1}}.
  values.members = nlohmann::json::parse(R"({"b":{"y":1,"x":2},"a":"v"})");
  EXPECT_EQ(json::to_json_text(GenerateReportRequest{"tpl", values}),
            R"({"template_guid":"tpl","input_values":{"a":"v","b":{"x":2,"y":1}}})");
  // The record writer and the compact dump of write_record must agree byte for byte for this body
  // too.
  EXPECT_EQ(json::dump_compact(json::write_record(GenerateReportRequest{"tpl", values})),
            R"({"template_guid":"tpl","input_values":{"a":"v","b":{"x":2,"y":1}}})");
}

}  // namespace
}  // namespace mk::api::models

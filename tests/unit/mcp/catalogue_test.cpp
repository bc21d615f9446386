// The tool catalogue as clients list it, and the reading of a call's arguments into the records:
// the messages, the order in which members are read, and that schemas and reader agree.
#include "mcp/catalogue.hpp"

#include "mcp/args.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/render.hpp"

namespace mk::mcp::tools {
namespace {

using Json = nlohmann::json;

// An absent optional prints "-", while a present text is wrapped in double quotes. An empty
// workspace_id therefore prints ws="" and cannot be confused with an absent one.
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }
// A present u32 prints in decimal with nothing added, so 4294967295 shows whole and 0 shows as 0
// rather than as absent.
std::string opt(const std::optional<std::uint32_t>& v) { return v ? fmt::format("{}", *v) : "-"; }
// One decimal place always, so an integer read into a double is visible as such: 90 prints "90.0"
// and -2 prints "-2.0".
std::string opt(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : "-"; }
// Three outcomes are kept apart: true, false and absent ("-"). This lets a test see that
// timestamps null reads as absent rather than false.
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }

// Reads `arguments` into one record and prints it, or "ERR " and the message.
using Reader = std::function<std::string(const Json&)>;

// Builds a Reader for one record type. Each call default-constructs Args, lets read_args fill it
// and only on success hands it to the printer. A failed read never reaches print, so a partly
// filled record is never shown.
template <class Args, class Print>
Reader reader(Print print) {
  // The printer is captured by value, so the returned function stays usable after the temporary
  // lambda passed to reader is gone.
  return [print](const Json& arguments) {
    Args args;
    // read_args gives back an error message that tests true on failure. The message is prefixed
    // with "ERR " so the expectations can tell failures from printed records.
    if (auto error = read_args(arguments, args)) return "ERR " + *error;
    return print(args);
  };
}

// The Readers are namespace-scope constants because the case tables hold pointers to them, and
// those pointers must stay valid for every test in the file.
const Reader kWorkspace =
    reader<WorkspaceArgs>([](const WorkspaceArgs& a) { return "ws=" + opt(a.workspace_id); });
// Required text fields are printed bare and optional ones go through opt. "rec=r ws=-" thus means
// recording_id was "r" and workspace_id was absent or null.
const Reader kRecording = reader<RecordingArgs>(
    [](const RecordingArgs& a) { return "rec=" + a.recording_id + " ws=" + opt(a.workspace_id); });
const Reader kReport = reader<ReportArgs>([](const ReportArgs& a) {
  return "rec=" + a.recording_id + " report=" + a.report_id + " ws=" + opt(a.workspace_id);
});
// Every field here is optional, so JSON null or {} both read successfully and print "-" four
// times.
const Reader kList = reader<ListRecordingsArgs>([](const ListRecordingsArgs& a) {
  return "ws=" + opt(a.workspace_id) + " folder=" + opt(a.folder_id) + " page=" + opt(a.page) +
         " size=" + opt(a.page_size);
});
// query is required and printed bare, so an empty or non-ASCII query is shown exactly as read.
const Reader kSearch = reader<SearchArgs>([](const SearchArgs& a) {
  return "query=" + a.query + " ws=" + opt(a.workspace_id) + " page=" + opt(a.page) +
         " size=" + opt(a.page_size);
});
// Covers all three optional kinds at once: text, doubles and a boolean, which makes it the reader
// used for the type and ordering cases below.
const Reader kTranscript = reader<TranscriptArgs>([](const TranscriptArgs& a) {
  return "rec=" + a.recording_id + " ws=" + opt(a.workspace_id) + " from=" + opt(a.from_sec) +
         " to=" + opt(a.to_sec) + " ts=" + opt(a.timestamps);
});

// One row of the table: read points at one of the Reader constants, arguments is JSON text parsed
// for each row, and want is the whole printed line or "ERR " plus the reader's message.
struct ArgsCase {
  const char* name;
  const Reader* read;
  const char* arguments;  // JSON text
  std::string want;
};

// Pins the reader's exact messages as well as its values. A wrong type names the JSON kind found
// and the kind expected. A u32 out of range is an invalid value rather than an invalid type. Float
// syntax is rejected for u32 even when whole: 1e2 is reported as 100.0.
TEST(ReadArgs, ValuesAndMessages) {
  const std::vector<ArgsCase> cases = {
      // Missing arguments and missing required fields.
      {"no arguments", &kTranscript, "null", "ERR missing field `recording_id`"},
      {"empty object", &kTranscript, "{}", "ERR missing field `recording_id`"},
      {"report without report_id", &kReport, R"({"recording_id":"r"})",
       "ERR missing field `report_id`"},
      {"report without both: first in declaration order", &kReport, R"({"workspace_id":"w"})",
       "ERR missing field `recording_id`"},
      {"search without query", &kSearch, R"({"page":1})", "ERR missing field `query`"},
      {"nothing required", &kWorkspace, "{}", "ws=-"},
      {"nothing required, no arguments", &kList, "null", "ws=- folder=- page=- size=-"},
      // Names match exactly; other members are skipped whatever they hold.
      {"camel case is not the field", &kRecording, R"({"recordingId":"r"})",
       "ERR missing field `recording_id`"},
      {"letter case is not the field", &kRecording, R"({"Recording_id":"r"})",
       "ERR missing field `recording_id`"},
      {"unknown members ignored", &kRecording, R"({"recording_id":"r","extra":[1,{}],"page":"x"})",
       "rec=r ws=-"},
      // Text.
      {"all text fields", &kReport, R"({"recording_id":"r","report_id":"p","workspace_id":"w"})",
       "rec=r report=p ws=\"w\""},
      {"non-ASCII and empty text kept", &kSearch, R"({"query":"встреча","workspace_id":""})",
       "query=встреча ws=\"\" page=- size=-"},
      {"workspace id as integer", &kRecording, R"({"recording_id":"r","workspace_id":42})",
       "ERR invalid type: integer `42`, expected a string"},
      {"workspace id null is absent", &kRecording, R"({"recording_id":"r","workspace_id":null})",
       "rec=r ws=-"},
      {"required text null", &kRecording, R"({"recording_id":null})",
       "ERR invalid type: null, expected a string"},
      {"text as boolean", &kWorkspace, R"({"workspace_id":true})",
       "ERR invalid type: boolean `true`, expected a string"},
      {"text as array", &kWorkspace, R"({"workspace_id":["a"]})",
       "ERR invalid type: sequence, expected a string"},
      {"text as object", &kWorkspace, R"({"workspace_id":{"a":1}})",
       "ERR invalid type: map, expected a string"},
      {"text as float", &kRecording, R"({"recording_id":2.5})",
       "ERR invalid type: floating point `2.5`, expected a string"},
      // u32.
      {"page and size", &kList, R"({"page":3,"page_size":50,"folder_id":"f"})",
       "ws=- folder=\"f\" page=3 size=50"},
      {"page 0 is read as 0", &kList, R"({"page":0})", "ws=- folder=- page=0 size=-"},
      {"page null is absent", &kList, R"({"page":null})", "ws=- folder=- page=- size=-"},
      {"largest u32", &kList, R"({"page":4294967295})", "ws=- folder=- page=4294967295 size=-"},
      {"past u32", &kList, R"({"page":4294967296})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {"negative page", &kList, R"({"page":-1})", "ERR invalid value: integer `-1`, expected u32"},
      {"whole float page", &kList, R"({"page":2.0})",
       "ERR invalid type: floating point `2.0`, expected u32"},
      {"exponent page", &kSearch, R"({"query":"q","page_size":1e2})",
       "ERR invalid type: floating point `100.0`, expected u32"},
      {"page as text", &kList, R"({"page":"2"})", "ERR invalid type: string \"2\", expected u32"},
      {"quote and backslash escaped", &kList, R"({"page":"a\"b\\c"})",
       R"(ERR invalid type: string "a\"b\\c", expected u32)"},
      // f64 and boolean.
      {"integer from_sec as a double", &kTranscript, R"({"recording_id":"r","from_sec":90})",
       "rec=r ws=- from=90.0 to=- ts=-"},
      {"window and flag", &kTranscript,
       R"({"recording_id":"r","from_sec":1.5,"to_sec":-2,"timestamps":false})",
       "rec=r ws=- from=1.5 to=-2.0 ts=false"},
      {"from_sec as text", &kTranscript, R"({"recording_id":"r","from_sec":"90"})",
       "ERR invalid type: string \"90\", expected f64"},
      {"timestamps as text", &kTranscript, R"({"recording_id":"r","timestamps":"false"})",
       "ERR invalid type: string \"false\", expected a boolean"},
      {"timestamps null is absent", &kTranscript, R"({"recording_id":"r","timestamps":null})",
       "rec=r ws=- from=- to=- ts=-"},
      // Members are read in byte order of their names; the missing field comes last.
      {"first failing name in byte order", &kTranscript,
       R"({"workspace_id":1,"from_sec":"x","recording_id":"r"})",
       "ERR invalid type: string \"x\", expected f64"},
      {"bad member before missing field", &kTranscript, R"({"workspace_id":5})",
       "ERR invalid type: integer `5`, expected a string"},
      // The arguments themselves.
      {"arguments as an array", &kRecording, R"(["r"])",
       "ERR invalid type: sequence, expected struct RecordingArgs"},
  };
  // SCOPED_TRACE adds the row's name to any failure, so a single loop can check the whole table.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // "null" parses to JSON null, which the rows show is read like an empty object: only required
    // fields can then fail. A top-level array is refused with the record's own name.
    EXPECT_EQ((*row.read)(Json::parse(row.arguments)), row.want);
  }
}

// A wrong-typed text is quoted by its first 64 bytes, cut between characters and marked "…",
// however long it is; a shorter one is quoted whole.
TEST(ReadArgs, AWrongTypedTextIsQuotedByItsFirst64Bytes) {
  // The 64-byte prefix that every long text in this test is expected to be cut down to.
  const std::string a64(64, 'a');
  // Each quote character comes out as backslash plus quote, two bytes, so 64 quotes fill 128 bytes
  // of message even though only 64 bytes of the value were kept.
  std::string quotes64;  // 64 quotes as the message escapes them
  for (int i = 0; i < 64; ++i) quotes64 += "\\\"";
  struct Row {
    const char* name;
    const Reader* read;
    // Built as a Json value rather than parsed from text, so the 100,000-byte strings and the
    // quote run need no JSON escaping in the source.
    Json arguments;
    std::string want;
  };
  // The "я" rows rely on UTF-8 taking two bytes per character. With 63 'a' the first "я" would
  // fill bytes 64 and 65, so it is dropped whole and 63 bytes remain. With 62 'a' the first "я"
  // ends exactly at byte 64, so it is kept. Text of exactly 64 bytes gets no "…" mark.
  const std::vector<Row> rows = {
      {"100,000 bytes",
       &kList,
       {{"page", std::string(100'000, 'a')}},
       "ERR invalid type: string \"" + a64 + "\"…, expected u32"},
      {"the arguments themselves", &kRecording, std::string(100'000, 'a'),
       "ERR invalid type: string \"" + a64 + "\"…, expected struct RecordingArgs"},
      // "я" takes bytes 64 and 65: it is left out whole.
      {"a character across the cut",
       &kTranscript,
       {{"recording_id", "r"}, {"from_sec", std::string(63, 'a') + "яяя"}},
       "ERR invalid type: string \"" + std::string(63, 'a') + "\"…, expected f64"},
      {"a character ending at the cut",
       &kTranscript,
       {{"recording_id", "r"}, {"timestamps", std::string(62, 'a') + "яя"}},
       "ERR invalid type: string \"" + std::string(62, 'a') + "я\"…, expected a boolean"},
      {"64 bytes are quoted whole",
       &kList,
       {{"page_size", a64}},
       "ERR invalid type: string \"" + a64 + "\", expected u32"},
      // The cut is made before escaping: 64 quotes come out escaped, all of them.
      {"escapes do not count",
       &kList,
       {{"page", std::string(100, '"')}},
       "ERR invalid type: string \"" + quotes64 + "\"…, expected u32"},
  };
  // Each row is already Json, so it is passed to the reader directly without parsing.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ((*row.read)(row.arguments), row.want);
  }
}

// Names are expected in byte order, the order in which the catalogue array lists them.
TEST(Catalogue, ListsNineReadOnlyToolsByName) {
  // tool_definitions hands back a reference to one array. The loop below compares addresses with
  // tool_definition, which shows that lookup by name points into this same array.
  const Json& tools = tool_definitions();
  std::vector<std::string> names;
  for (const Json& tool : tools) {
    SCOPED_TRACE(tool.dump());
    names.push_back(tool["name"].get<std::string>());
    // Exactly four members are allowed: name, annotations, description and inputSchema, the ones
    // read here. ASSERT stops this entry before the later lines index into something unexpected.
    ASSERT_EQ(tool.size(), 4u);
    // The comparison is on text, so annotations must hold readOnlyHint true and nothing else.
    EXPECT_EQ(compact(tool["annotations"]), R"({"readOnlyHint":true})");
    EXPECT_TRUE(tool["description"].is_string());
    // Only the schema's top level is checked for title and description. The properties keep their
    // own descriptions, as SchemasAndTexts shows.
    EXPECT_FALSE(tool["inputSchema"].contains("title"));
    EXPECT_FALSE(tool["inputSchema"].contains("description"));
    EXPECT_EQ(tool_definition(names.back()), &tool);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"get_recording", "get_report", "get_transcript",
                                      "list_folders", "list_local_recordings", "list_recordings",
                                      "list_reports", "list_workspaces", "search_recordings"}));
  // Lookup is exact and case-sensitive. A name differing in one letter's case, or an empty name,
  // gives nullptr.
  EXPECT_EQ(tool_definition("list_Folders"), nullptr);
  EXPECT_EQ(tool_definition(""), nullptr);
}

// The objects clients receive, byte for byte.
TEST(Catalogue, SchemasAndTexts) {
  struct Row {
    const char* tool;
    const char* member;
    std::string want;
  };
  // The expected texts show members in sorted key order. Tools without arguments have only an
  // empty properties object and type, with no $schema and no required. An optional field's type is
  // an array of its kind and "null". The u32 fields carry format uint32 and minimum 0, and the
  // doubles carry format double.
  const std::vector<Row> rows = {
      {"list_workspaces", "inputSchema", R"({"properties":{},"type":"object"})"},
      {"list_local_recordings", "inputSchema", R"({"properties":{},"type":"object"})"},
      {"list_folders", "inputSchema",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"workspace_id":)"
       R"({"description":"Workspace id from list_workspaces. Defaults to the workspace active in )"
       R"(the app.","type":["string","null"]}},"type":"object"})"},
      {"get_report", "inputSchema",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"recording_id":)"
       R"({"description":"Recording id from list_recordings.","type":"string"},"report_id":)"
       R"({"description":"Report id from list_reports.","type":"string"},"workspace_id":)"
       R"({"description":"Workspace the recording belongs to. Defaults to the workspace active )"
       R"(in the app.","type":["string","null"]}},"required":["recording_id","report_id"],)"
       R"("type":"object"})"},
      {"list_recordings", "inputSchema",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"folder_id":)"
       R"({"description":"Folder id from list_folders. Omit for all recordings of the )"
       R"(workspace.","type":["string","null"]},"page":{"description":"1-based page number. )"
       R"(Default 1.","format":"uint32","minimum":0,"type":["integer","null"]},"page_size":)"
       R"({"description":"Items per page, 1..100. Default 20.","format":"uint32","minimum":0,)"
       R"("type":["integer","null"]},"workspace_id":{"description":"Workspace id from )"
       R"(list_workspaces. Defaults to the workspace active in the app.","type":["string",)"
       R"("null"]}},"type":"object"})"},
      {"get_transcript", "inputSchema",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"from_sec":)"
       R"({"description":"Start of the range in seconds (inclusive). Use the value from a )"
       R"(\"continued\" marker to fetch the next page.","format":"double","type":["number",)"
       R"("null"]},"recording_id":{"description":"Recording id from list_recordings.","type":)"
       R"("string"},"timestamps":{"description":"Prefix each line with [mm:ss]. Default true; )"
       R"(pass false for a bare dialogue.","type":["boolean","null"]},"to_sec":{"description":)"
       R"("End of the range in seconds (exclusive).","format":"double","type":["number","null"]})"
       R"(,"workspace_id":{"description":"Workspace the recording belongs to. Defaults to the )"
       R"(workspace active in the app.","type":["string","null"]}},"required":["recording_id"],)"
       R"("type":"object"})"},
      {"get_transcript", "description",
       R"("Transcript as plain text: a two-line header, then one line per speaker turn '[mm:ss] )"
       R"(Name: text'. Long transcripts are paged: when the text ends with the line '--- )"
       R"(continued: from_sec=N ---', call again with from_sec=N to get the next page.")"},
      {"list_recordings", "description",
       R"("Recordings of a workspace, newest first, paginated. Returns JSON {total, page, )"
       R"(page_size, items:[{id, title, date, duration_sec, speakers_count, is_processed, )"
       R"(status_code, folder, is_access_locked, access_until}]}. Locked recordings have no )"
       R"(readable transcript or reports on the current plan.")"},
      {"get_report", "description",
       R"("One report as Markdown, with '# {type}' as the first line.")"},
  };
  // The trace names both the tool and the member, since one tool can appear in several rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.member);
    const Json* tool = tool_definition(row.tool);
    // ASSERT rather than EXPECT, so a missing tool ends the row before the null pointer is
    // dereferenced.
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(compact((*tool)[row.member]), row.want);
  }
}

// Every property that a schema announces is a field that the reader takes, with the type that the
// schema gives, and "required" names exactly what the reader misses.
TEST(Catalogue, SchemasAgreeWithTheReader) {
  // Seven tools map to the reader of their record. list_workspaces and list_local_recordings are
  // left out: their schemas, pinned above, have empty properties.
  const std::map<std::string, const Reader*> readers = {
      {"get_recording", &kRecording},   {"get_report", &kReport},
      {"get_transcript", &kTranscript}, {"list_folders", &kWorkspace},
      {"list_recordings", &kList},      {"list_reports", &kRecording},
      {"search_recordings", &kSearch},
  };
  // Maps a JSON Schema type name to the wording the reader uses after "expected", for example
  // "integer" to "u32".
  const std::map<std::string, std::string> expected_kind = {
      {"string", "a string"}, {"integer", "u32"}, {"number", "f64"}, {"boolean", "a boolean"}};
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    // Dereferenced without a null check. This relies on each name here being in the catalogue,
    // which ListsNineReadOnlyToolsByName checks.
    const Json& schema = (*tool_definition(name))["inputSchema"];
    Json filled = Json::object();
    // A schema without "required" gives an empty array, so the loop is skipped. For each required
    // name in order, the reader must first report exactly that name missing, which checks that
    // "required" lists the fields in the order the reader looks for them. Each is then filled with
    // "x", a string, because every required field here is text.
    for (const auto& field : schema.value("required", Json::array())) {
      EXPECT_EQ((*read)(filled), "ERR missing field `" + field.get<std::string>() + "`");
      filled[field.get<std::string>()] = "x";
    }
    // rfind with position 0 is a starts-with test: once every required field is present, the read
    // must succeed.
    EXPECT_EQ((*read)(filled).rfind("ERR", 0), std::string::npos);
    // Each property in turn is set to an empty object, which no field kind accepts. The message
    // must name the schema's kind. A property the reader did not take would be skipped, the read
    // would succeed, and the comparison would fail.
    for (const auto& [property, type] : schema["properties"].items()) {
      SCOPED_TRACE(property);
      Json wrong = filled;
      wrong[property] = Json::object();
      // For a nullable property the first array entry is its value kind, so ["integer","null"]
      // gives "integer" and then "u32".
      const std::string kind = type["type"].is_array() ? type["type"][0] : type["type"];
      EXPECT_EQ((*read)(wrong), "ERR invalid type: map, expected " + expected_kind.at(kind));
      // A property the schema marks nullable must read null exactly as if it were absent, so the
      // printed record matches the one without it.
      if (type["type"].is_array()) {
        Json null_value = filled;
        null_value[property] = nullptr;
        EXPECT_EQ((*read)(null_value), (*read)(filled));
      }
    }
  }
}

}  // namespace
}  // namespace mk::mcp::tools

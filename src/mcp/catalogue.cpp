/*
 * Builds the fixed catalogue of nine read-only tools that MCP clients list, each with a name, a
 * description, a JSON Schema for its arguments and a read-only annotation. Argument records are
 * described as lists of `FieldSpec`s. `record_schema` turns each list into an object schema with
 * `field_schema`, and `definition` wraps the schema with the tool's name and text.
 * `build_catalogue` runs once, on the first call to `tool_definitions`, and the result lives for
 * the rest of the program; `tool_definition` searches it by name.
 */
#include "mcp/catalogue.hpp"

#include <array>
#include <initializer_list>
#include <string>

namespace mk::mcp::tools {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// `Text` is the only kind that is required. Every optional kind also allows JSON null.
enum class Kind { Text, OptionalText, OptionalU32, OptionalDouble, OptionalBool };

struct FieldSpec {
  std::string_view name;
  Kind kind;
  std::string_view description;
};

constexpr std::string_view kWorkspaceFromList =
    "Workspace id from list_workspaces. Defaults to the workspace active in the app.";
constexpr std::string_view kWorkspaceOfRecording =
    "Workspace the recording belongs to. Defaults to the workspace active in the app.";
constexpr std::string_view kRecordingId = "Recording id from list_recordings.";
constexpr std::string_view kPage = "1-based page number. Default 1.";
constexpr std::string_view kPageSize = "Items per page, 1..100. Default 20.";

Json field_schema(const FieldSpec& field) {
  Json schema = Json::object();
  switch (field.kind) {
    case Kind::Text:
      schema["type"] = "string";
      break;
    case Kind::OptionalText:
      schema["type"] = Json::array({"string", "null"});
      break;
    case Kind::OptionalU32:
      schema["type"] = Json::array({"integer", "null"});
      // "minimum" 0 rules out negative numbers; "format" only names the width expected.
      schema["format"] = "uint32";
      schema["minimum"] = 0;
      break;
    case Kind::OptionalDouble:
      schema["type"] = Json::array({"number", "null"});
      schema["format"] = "double";
      break;
    case Kind::OptionalBool:
      schema["type"] = Json::array({"boolean", "null"});
      break;
  }
  // An empty description leaves the key out entirely rather than writing "".
  if (!field.description.empty()) schema["description"] = field.description;
  return schema;
}

// The input schema of an argument record, fields in declaration order: optional fields are never
// required, and "required" is left out when nothing is.
Json record_schema(std::initializer_list<FieldSpec> fields) {
  // Declares the 2020-12 meta-schema so that clients read the keywords by that draft.
  Json schema = {{"$schema", kMetaSchema}, {"type", "object"}, {"properties", Json::object()}};
  for (const FieldSpec& field : fields) {
    schema["properties"][std::string(field.name)] = field_schema(field);
    // `push_back` on a missing key creates the array. With no `Text` field, "required" never
    // appears: `workspace_args` has none, while `recording_args` gets ["recording_id"].
    if (field.kind == Kind::Text) schema["required"].push_back(field.name);
  }
  return schema;
}

// The two tools without arguments share this one, without "$schema".
Json empty_schema() { return {{"type", "object"}, {"properties", Json::object()}}; }

Json definition(std::string_view name, std::string_view description, Json input_schema) {
  // Every tool gets `readOnlyHint` true, since none of them changes anything.
  return {{"name", name},
          {"description", description},
          {"inputSchema", std::move(input_schema)},
          {"annotations", {{"readOnlyHint", true}}}};
}

Json build_catalogue() {
  // Each argument schema is built once here and may be shared by several tools; `recording_args`
  // serves both `get_recording` and `list_reports`.
  const Json workspace_args = record_schema({
      {"workspace_id", Kind::OptionalText, kWorkspaceFromList},
  });
  const Json recording_args = record_schema({
      {"recording_id", Kind::Text, kRecordingId},
      {"workspace_id", Kind::OptionalText, kWorkspaceOfRecording},
  });
  const Json report_args = record_schema({
      {"recording_id", Kind::Text, kRecordingId},
      {"report_id", Kind::Text, "Report id from list_reports."},
      {"workspace_id", Kind::OptionalText, kWorkspaceOfRecording},
  });
  const Json list_recordings_args = record_schema({
      {"workspace_id", Kind::OptionalText, kWorkspaceFromList},
      {"folder_id", Kind::OptionalText,
       "Folder id from list_folders. Omit for all recordings of the workspace."},
      {"page", Kind::OptionalU32, kPage},
      {"page_size", Kind::OptionalU32, kPageSize},
  });
  const Json search_args = record_schema({
      {"query", Kind::Text, "Full-text query over titles and transcripts."},
      {"workspace_id", Kind::OptionalText, kWorkspaceFromList},
      {"page", Kind::OptionalU32, kPage},
      {"page_size", Kind::OptionalU32, kPageSize},
  });
  const Json transcript_args = record_schema({
      {"recording_id", Kind::Text, kRecordingId},
      {"workspace_id", Kind::OptionalText, kWorkspaceOfRecording},
      {"from_sec", Kind::OptionalDouble,
       "Start of the range in seconds (inclusive). Use the value from a \"continued\" marker to "
       "fetch the next page."},
      {"to_sec", Kind::OptionalDouble, "End of the range in seconds (exclusive)."},
      {"timestamps", Kind::OptionalBool,
       "Prefix each line with [mm:ss]. Default true; pass false for a bare dialogue."},
  });

  // Listed in byte order of the names, which is how clients must see them.
  Json tools = Json::array();
  tools.push_back(definition("get_recording",
                             "Details of one recording: title, date, duration, speakers, language, "
                             "processing state, access lock, whether an MP3 exists on this device.",
                             recording_args));
  tools.push_back(definition(
      "get_report", "One report as Markdown, with '# {type}' as the first line.", report_args));
  tools.push_back(definition(
      "get_transcript",
      "Transcript as plain text: a two-line header, then one line per speaker turn '[mm:ss] Name: "
      "text'. Long transcripts are paged: when the text ends with the line '--- continued: "
      "from_sec=N ---', call again with from_sec=N to get the next page.",
      transcript_args));
  tools.push_back(definition("list_folders",
                             "Folder tree of a workspace with recording counts. Returns JSON [{id, "
                             "name, count, children}].",
                             workspace_args));
  // Sorted by byte order: "list_local_recordings" comes before "list_recordings" because 'l'
  // (0x6C) is less than 'r' (0x72). Any new tool must be placed in this order.
  tools.push_back(definition(
      "list_local_recordings",
      "Recordings stored on this device that are not processed yet (recorded, uploading, "
      "processing) or kept locally. Metadata only. Returns JSON [{id, title, created_at, "
      "duration_sec, size_bytes, status, recording_id}].",
      empty_schema()));
  tools.push_back(definition(
      "list_recordings",
      "Recordings of a workspace, newest first, paginated. Returns JSON {total, page, page_size, "
      "items:[{id, title, date, duration_sec, speakers_count, is_processed, status_code, folder, "
      "is_access_locked, access_until}]}. Locked recordings have no readable transcript or "
      "reports on the current plan.",
      list_recordings_args));
  tools.push_back(definition(
      "list_reports",
      "AI reports generated for a recording. Returns JSON [{id, type, status, created_at}].",
      recording_args));
  tools.push_back(definition("list_workspaces",
                             "List workspaces (personal and organizations) the signed-in user can "
                             "read. Returns JSON [{id, name, is_personal, is_active}].",
                             empty_schema()));
  tools.push_back(definition("search_recordings",
                             "Full-text search over recording titles and transcripts. Same shape "
                             "as list_recordings plus match:{type, snippet}.",
                             search_args));
  return tools;
}

}  // namespace

const nlohmann::json& tool_definitions() {
  // A function-local static is initialized once, in a thread-safe way, on first use. The returned
  // reference stays valid until the program exits.
  static const Json kTools = build_catalogue();
  return kTools;
}

const nlohmann::json* tool_definition(std::string_view name) {
  for (const Json& tool : tool_definitions()) {
    // A linear scan of nine entries that matches the exact name, including case. The pointer
    // refers into the static catalogue, so it never dangles.
    if (tool["name"].get_ref<const std::string&>() == name) return &tool;
  }
  return nullptr;
}

}  // namespace mk::mcp::tools

// api/models/smart_reports.hpp: report templates, template drafts and report runs as they travel
// between the backend and the page.
//
// Every field tolerates a missing key; plain texts read null as "", optional texts as absent, and
// `is_active`, `ui_order` and `input_schema` refuse null. The items of `input_schema` and the input
// values of a run are free JSON, written back with every object's keys in ascending order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace mk::api::models {

// The values a user filled in for a template's input fields: a JSON object, one member per field
// key, each any JSON value. Its members go out in ascending key order (the backend takes any).
struct InputValues {
  nlohmann::json members = nlohmann::json::object();

  friend bool operator==(const InputValues&, const InputValues&) = default;
};

}  // namespace mk::api::models

namespace mk::json {

// Only an object reads ("invalid type: null, expected a map" for anything else); a key given
// twice keeps its last value, as a map does.
template <>
struct Codec<api::models::InputValues> {
  static void read(Reader& r, api::models::InputValues& out) {
    const char open = r.open("a map", true, false);
    nlohmann::json members = nlohmann::json::object();
    std::string key;
    bool first = true;
    while (r.next_key(first, key)) {
      r.colon();
      members[key] = r.read_raw();
    }
    r.close(open);
    out.members = std::move(members);
  }
  static nlohmann::ordered_json write(const api::models::InputValues& v) {
    return Codec<nlohmann::json>::write(v.members);
  }
  static void append(std::string& out, const api::models::InputValues& v) {
    Codec<nlohmann::json>::append(out, v.members);
  }
  static std::string debug(const api::models::InputValues& v) {
    return Codec<nlohmann::json>::debug(v.members);
  }
  static nlohmann::ordered_json describe(Definitions&) { return {{"kind", "map"}}; }
};

}  // namespace mk::json

namespace mk::api::models {

// A category of public templates; the page lists them by ascending `ui_order`.
struct TemplateCategory {
  std::string slug;
  std::string name;
  std::string description;
  std::optional<std::string> icon_url;
  std::int32_t ui_order = 0;
};
MK_RECORD(TemplateCategory, MK_NULL_AS_DEFAULT(slug), MK_NULL_AS_DEFAULT(name),
          MK_NULL_AS_DEFAULT(description), MK_FIELD(icon_url), MK_DEFAULT(ui_order))

// A template as a list shows it; also the reply to the creation of an own template.
struct ReportTemplateMeta {
  std::string guid;
  std::string name;
  std::string description;
  bool is_active = false;
  std::optional<std::string> created_at;
};
MK_RECORD(ReportTemplateMeta, MK_NULL_AS_DEFAULT(guid), MK_NULL_AS_DEFAULT(name),
          MK_NULL_AS_DEFAULT(description), MK_DEFAULT(is_active), MK_FIELD(created_at))

// A template or template draft in full; read from the backend and from the page's `body`.
struct ReportTemplateDetail {
  std::string guid;
  std::string name;
  std::string description;
  bool is_active = false;
  std::optional<std::string> created_at;
  std::string user_prompt_template;
  std::vector<nlohmann::json> input_schema;  // one field description per item, passed on as is
  std::optional<std::string> updated_at;
  std::optional<std::string> user_report_description;
  std::optional<std::string> user_input_fields_description;
};
MK_RECORD(ReportTemplateDetail, MK_NULL_AS_DEFAULT(guid), MK_NULL_AS_DEFAULT(name),
          MK_NULL_AS_DEFAULT(description), MK_DEFAULT(is_active), MK_FIELD(created_at),
          MK_NULL_AS_DEFAULT(user_prompt_template), MK_DEFAULT(input_schema), MK_FIELD(updated_at),
          MK_FIELD(user_report_description), MK_FIELD(user_input_fields_description))

// The body that asks for a generated draft; `draft_guid` (the draft to generate again) is left
// out when absent, while an empty one goes out as "".
struct DraftGenerateRequest {
  std::string description;
  std::optional<std::string> input_fields_description;
  std::optional<std::string> draft_guid;
};
MK_RECORD(DraftGenerateRequest, MK_FIELD(description), MK_FIELD(input_fields_description),
          MK_FIELD(draft_guid).omit_if_absent())

// The body that stores the user's edits of a draft.
struct UpdateDraftRequest {
  std::string name;
  std::optional<std::string> description;  // absent for an empty description
  std::string user_prompt_template;
  std::vector<nlohmann::json> input_schema;

  // From the page's record: the draft is named by the path, so the record's guid, flags and
  // dates stay behind; an empty description (not one of spaces) becomes absent.
  static UpdateDraftRequest from_detail(const ReportTemplateDetail& detail);
};
MK_RECORD(UpdateDraftRequest, MK_FIELD(name), MK_FIELD(description), MK_FIELD(user_prompt_template),
          MK_FIELD(input_schema))

inline UpdateDraftRequest UpdateDraftRequest::from_detail(const ReportTemplateDetail& detail) {
  UpdateDraftRequest out;
  out.name = detail.name;
  if (!detail.description.empty()) out.description = detail.description;
  out.user_prompt_template = detail.user_prompt_template;
  out.input_schema = detail.input_schema;
  return out;
}

// The body of a test run of a draft on a recording.
struct DraftTestRequest {
  std::string conference_guid;
  InputValues input_values;
};
MK_RECORD(DraftTestRequest, MK_FIELD(conference_guid), MK_FIELD(input_values))

// The body of a report run of a template on a recording (named in the path).
struct GenerateReportRequest {
  std::string template_guid;
  InputValues input_values;
};
MK_RECORD(GenerateReportRequest, MK_FIELD(template_guid), MK_FIELD(input_values))

// The reply of a test run: the report the backend started and its status word, uninterpreted.
struct DraftTestResponse {
  std::string report_guid;
  std::string status;
};
MK_RECORD(DraftTestResponse, MK_NULL_AS_DEFAULT(report_guid), MK_NULL_AS_DEFAULT(status))

// The reply of a report run; the same shape as a test run's.
struct GenerateReportResponse {
  std::string report_guid;
  std::string status;
};
MK_RECORD(GenerateReportResponse, MK_NULL_AS_DEFAULT(report_guid), MK_NULL_AS_DEFAULT(status))

// The reply of a draft confirmation.
struct StatusResponse {
  std::string status;
};
MK_RECORD(StatusResponse, MK_NULL_AS_DEFAULT(status))

}  // namespace mk::api::models

// api/smart_reports.hpp: the report-template catalogue, template drafts, test runs and report runs.
//
// Each call logs "<VERB> <path>" once (info, before the first send; the resend after a token
// refresh does not repeat it), goes through the send with one refresh and reads the reply whole:
// a body that breaks off is Internal "<parse text>: error reading response body", one that does
// not decode Internal "<parse text>: error decoding response body". The backend's business errors
// stay "api.http_error" with "status" and "body". Ids from the page go into the path
// percent-encoded; an empty id, "." or "..", or one holding a control character is refused before
// anything is sent.
//
// Block their thread (the blocking pool).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/models/smart_reports.hpp"
#include "core/error.hpp"

namespace mk::api {

// The limit of a draft generation and of a test run, on each send: the backend writes while the
// request waits, so the client's overall limit is far too short.
inline constexpr std::chrono::milliseconds kSlowRequestLimit{120000};

// GET "/smart-reports/categories"; "Parse template categories error".
Result<std::vector<models::TemplateCategory>> get_template_categories(const ApiClient& client);
// GET "/smart-reports/categories/{slug}/templates"; "Parse category templates error".
Result<std::vector<models::ReportTemplateMeta>> get_category_templates(const ApiClient& client,
                                                                       std::string_view slug);
// GET "/smart-reports/templates/my"; "Parse my templates error".
Result<std::vector<models::ReportTemplateMeta>> get_my_templates(const ApiClient& client);
// GET "/smart-reports/templates/my/{guid}"; "Parse my template detail error".
Result<models::ReportTemplateDetail> get_my_template_detail(const ApiClient& client,
                                                            std::string_view guid);
// POST "/smart-reports/templates/my" with the whole record; "Parse create template error".
Result<models::ReportTemplateMeta> create_my_template(const ApiClient& client,
                                                      const models::ReportTemplateDetail& body);

// GET "/smart-reports/templates/draft"; "Parse drafts error".
Result<std::vector<models::ReportTemplateDetail>> get_drafts(const ApiClient& client);
// GET "/smart-reports/templates/draft/{guid}"; "Parse draft detail error".
Result<models::ReportTemplateDetail> get_draft_detail(const ApiClient& client,
                                                      std::string_view guid);
// POST "/smart-reports/templates/draft/generate" under `limit` per send; "Parse generate draft
// error".
Result<models::ReportTemplateDetail> generate_draft(
    const ApiClient& client, const std::string& description,
    const std::optional<std::string>& input_fields_description,
    const std::optional<std::string>& draft_guid,
    std::chrono::milliseconds limit = kSlowRequestLimit);
// PUT "/smart-reports/templates/draft/{guid}" with the `UpdateDraftRequest` made from `body`;
// logs a second line "PUT {}: name_chars={} prompt_chars={} fields={}". "Parse update draft
// error".
Result<models::ReportTemplateDetail> update_draft(const ApiClient& client, std::string_view guid,
                                                  const models::ReportTemplateDetail& body);
// DELETE "/smart-reports/templates/draft/{guid}"; any 2xx is success, its body unread.
Status delete_draft(const ApiClient& client, std::string_view guid);

// POST "/smart-reports/templates/draft/{guid}/test" under `limit` per send; "Parse test draft
// error".
Result<models::DraftTestResponse> test_draft(const ApiClient& client, std::string_view guid,
                                             const std::string& conference_guid,
                                             const models::InputValues& input_values,
                                             std::chrono::milliseconds limit = kSlowRequestLimit);
// POST "/smart-reports/templates/draft/{guid}/confirm" without a body; "Parse confirm draft
// error".
Result<models::StatusResponse> confirm_draft(const ApiClient& client, std::string_view guid);
// POST "/smart-reports/{conf}/generate"; "Parse generate report error".
Result<models::GenerateReportResponse> generate_report(const ApiClient& client,
                                                       std::string_view conf_id,
                                                       const std::string& template_guid,
                                                       const models::InputValues& input_values);
// DELETE "/smart-reports/{conf}/reports/{report}"; any 2xx is success, its body unread.
Status delete_report(const ApiClient& client, std::string_view conf_id,
                     std::string_view report_guid);

}  // namespace mk::api

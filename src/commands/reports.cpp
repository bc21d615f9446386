// The page's commands of the recordings library: a recording's reports and the file exports.
#include <optional>
#include <string>

#include "api/export.hpp"
#include "api/models/reports.hpp"
#include "api/reports.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// Fetches the conference's reports through the state's API client; any backend error passes out
// unchanged through MK_TRY, otherwise the response is answered as a record.
Returns<api::models::ReportsResponse> reports_list(Call& call, std::string conf_id) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::ReportsResponse reports, api::get_reports(*state->api_client, conf_id));
  return answer_record(reports);
}

// Same path as reports_list for one report, picked by conference and report id.
Returns<api::models::Report> report_get(Call& call, std::string conf_id, std::string report_id) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Report report, api::get_report(*state->api_client, conf_id, report_id));
  return answer_record(report);
}

// An absent options argument becomes a default-constructed DocxExportOptions. The export writes to
// save_path, and success answers null.
Answer conference_export_docx(Call& call, std::string id, std::string save_path,
                              std::optional<api::models::DocxExportOptions> options) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_docx(*state->api_client, id,
                                 options.value_or(api::models::DocxExportOptions{}), save_path));
  return nullptr;
}

// Writes the conference's export to save_path; success answers null and any error passes out.
Answer conference_export_xlsx(Call& call, std::string id, std::string save_path) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_xlsx(*state->api_client, id, save_path));
  return nullptr;
}

Answer conference_export_srt(Call& call, std::string id, std::string save_path) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_srt(*state->api_client, id, save_path));
  return nullptr;
}

// The format string passes to the backend call unchanged; nothing here checks it.
Answer conference_export_tags(Call& call, std::string id, std::string format,
                              std::string save_path) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_tags(*state->api_client, id, format, save_path));
  return nullptr;
}

// Like conference_export_tags, but for one report picked by conference and report id.
Answer report_export(Call& call, std::string conf_id, std::string report_id, std::string format,
                     std::string save_path) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_report(*state->api_client, conf_id, report_id, format, save_path));
  return nullptr;
}

// Each row runs as a Task; the quoted keys, such as "confId" and "savePath", are read from the
// call in parameter order.
const CommandRow kReportRows[] = {
    {.name = "reports_list", .mode = Mode::Task, .handler = bind<reports_list, "confId">},
    {.name = "report_get", .mode = Mode::Task, .handler = bind<report_get, "confId", "reportId">},
    {.name = "conference_export_docx",
     .mode = Mode::Task,
     .handler = bind<conference_export_docx, "id", "savePath", "options">},
    {.name = "conference_export_xlsx",
     .mode = Mode::Task,
     .handler = bind<conference_export_xlsx, "id", "savePath">},
    {.name = "conference_export_srt",
     .mode = Mode::Task,
     .handler = bind<conference_export_srt, "id", "savePath">},
    {.name = "conference_export_tags",
     .mode = Mode::Task,
     .handler = bind<conference_export_tags, "id", "format", "savePath">},
    {.name = "report_export",
     .mode = Mode::Task,
     .handler = bind<report_export, "confId", "reportId", "format", "savePath">},
};

}  // namespace

std::span<const CommandRow> report_rows() { return kReportRows; }

}  // namespace mk::commands

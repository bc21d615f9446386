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

Answer reports_list(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::ReportsResponse reports, api::get_reports(*state->api_client, conf_id));
  return answer_record(reports);
}

Answer report_get(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto report_id, call.arg<std::string>("reportId"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Report report, api::get_report(*state->api_client, conf_id, report_id));
  return answer_record(report);
}

Answer conference_export_docx(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto save_path, call.arg<std::string>("savePath"));
  MK_TRY(auto options, call.arg<std::optional<api::models::DocxExportOptions>>("options"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_docx(*state->api_client, id,
                                 options.value_or(api::models::DocxExportOptions{}), save_path));
  return nullptr;
}

Answer conference_export_xlsx(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto save_path, call.arg<std::string>("savePath"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_xlsx(*state->api_client, id, save_path));
  return nullptr;
}

Answer conference_export_srt(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto save_path, call.arg<std::string>("savePath"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_srt(*state->api_client, id, save_path));
  return nullptr;
}

Answer conference_export_tags(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto format, call.arg<std::string>("format"));
  MK_TRY(auto save_path, call.arg<std::string>("savePath"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_tags(*state->api_client, id, format, save_path));
  return nullptr;
}

Answer report_export(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto report_id, call.arg<std::string>("reportId"));
  MK_TRY(auto format, call.arg<std::string>("format"));
  MK_TRY(auto save_path, call.arg<std::string>("savePath"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::export_report(*state->api_client, conf_id, report_id, format, save_path));
  return nullptr;
}

const CommandRow kReportRows[] = {
    {.name = "reports_list", .mode = Mode::Task, .handler = reports_list},
    {.name = "report_get", .mode = Mode::Task, .handler = report_get},
    {.name = "conference_export_docx", .mode = Mode::Task, .handler = conference_export_docx},
    {.name = "conference_export_xlsx", .mode = Mode::Task, .handler = conference_export_xlsx},
    {.name = "conference_export_srt", .mode = Mode::Task, .handler = conference_export_srt},
    {.name = "conference_export_tags", .mode = Mode::Task, .handler = conference_export_tags},
    {.name = "report_export", .mode = Mode::Task, .handler = report_export},
};

}  // namespace

std::span<const CommandRow> report_rows() { return kReportRows; }

}  // namespace mk::commands

// api/reports.hpp: a recording's AI reports: the list with the state of their generation, one
// report in full, and the export of one report to a file.
//
// Block their thread (the blocking pool); go through the send with one refresh. The local MCP
// server's report tools run the same reads on their own surface's client.
#pragma once

#include <string_view>

#include "api/client.hpp"
#include "api/models/reports.hpp"
#include "core/error.hpp"

namespace mk::api {

// GET "/smart-reports/{conf}/reports?include_status=true". Logs "GET {}" (info) and the reply's
// length with its first 500 bytes (debug); a reply that does not read gives Internal
// "Parse reports list error: {}" after an error line and "Response was: {}" with 2000 bytes.
Result<models::ReportsResponse> get_reports(const ApiClient& client, std::string_view conf_id);

// GET "/smart-reports/{conf}/reports/{report}", logged the same way; Internal
// "Parse report error: {}".
Result<models::Report> get_report(const ApiClient& client, std::string_view conf_id,
                                  std::string_view report_id);

// The code of a report export's JSON answer: "export.report_not_found" for an object whose
// "status" is the string "failure", else "export.engine_failed".
ApiErrorCode report_export_json_error(std::string_view text);

// POST "/smart-reports/{conf}/reports/{report}/export?export_type={format}" down the export road
// (api/export.hpp), its JSON answers mapped by `report_export_json_error`.
Status export_report(const ApiClient& client, std::string_view conf_id, std::string_view report_id,
                     std::string_view format, std::string_view save_path);

}  // namespace mk::api

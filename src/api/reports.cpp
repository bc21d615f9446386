/*
 * Reads a recording's report list and a single report as JSON, and exports one report to a file.
 * Both reads go through read_text_reply, which sends a GET through send_read_whole, turns the body
 * into text, logs a short preview and decodes the text into the requested model type. Each id is
 * passed through id_segment before its path is built, so a refused id fails before anything is
 * logged or sent. Export builds a POST path and hands it to save_export together with
 * report_export_json_error, which classifies JSON answers.
 */
#include "api/reports.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/export.hpp"
#include "api/ids.hpp"
#include "api/organizations.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::reports";
constexpr std::size_t kPreviewBytes = 500;
constexpr std::size_t kFailurePreviewBytes = 2000;

// GETs `path` and reads the reply text as a T; `what` names the reply in the log lines.
template <class T>
Result<T> read_text_reply(const ApiClient& client, const std::string& path, std::string_view what,
                          std::string_view parse_error) {
  MK_LOG_INFO(kLog, "GET {}", path);
  // The request is passed as a builder lambda rather than a built request, so the send can build
  // it again when it has to. It captures path by reference, which holds because send_read_whole
  // returns before this function does.
  MK_TRY(WholeReply reply,
         send_read_whole(client, [&path](const ApiClient& c) { return c.get(path); }));
  // A body that cannot be turned into text returns early, with "Read body error" as its context.
  MK_TRY(const std::string text, reply_text(reply, "Read body error"));
  MK_LOG_DEBUG(kLog, "{} ({} bytes): {}", what, text.size(), log_prefix(text, kPreviewBytes));
  // Decoding happens after the success-style debug line, so even a reply that fails to decode has
  // already been logged at the short length. The failure branch then adds the longer excerpt.
  auto record = json::read_value<T>(text);
  if (!record.ok()) {
    // For example, get_report gives "Parse report error: " followed by the reader's own message.
    std::string message = std::string(parse_error) + ": " + record.error().text();
    MK_LOG_ERROR(kLog, "{}", message);
    MK_LOG_DEBUG(kLog, "Response was: {}", log_prefix(text, kFailurePreviewBytes));
    return AppError::internal(std::move(message));
  }
  return std::move(record).value();
}

}  // namespace

Result<models::ReportsResponse> get_reports(const ApiClient& client, std::string_view conf_id) {
  // A refused id returns id_segment's error, and no request is made.
  MK_TRY(std::string conf, id_segment(conf_id));
  return read_text_reply<models::ReportsResponse>(
      client, "/smart-reports/" + conf + "/reports?include_status=true", "Reports list response",
      "Parse reports list error");
}

Result<models::Report> get_report(const ApiClient& client, std::string_view conf_id,
                                  std::string_view report_id) {
  MK_TRY(std::string conf, id_segment(conf_id));
  MK_TRY(std::string report, id_segment(report_id));
  return read_text_reply<models::Report>(client, "/smart-reports/" + conf + "/reports/" + report,
                                         "Report response", "Parse report error");
}

ApiErrorCode report_export_json_error(std::string_view text) {
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object. Such text falls through to "export.engine_failed". For example, {"status":"failure"}
  // maps to not-found, while {"status":"error"}, a bare string or non-JSON text all map to
  // engine_failed.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    const auto status = doc.find("status");
    if (status != doc.end() && status->is_string() &&
        status->get_ref<const std::string&>() == "failure") {
      return ApiErrorCode("export.report_not_found");
    }
  }
  return ApiErrorCode("export.engine_failed");
}

Status export_report(const ApiClient& client, std::string_view conf_id, std::string_view report_id,
                     std::string_view format, std::string_view save_path) {
  MK_TRY(std::string conf, id_segment(conf_id));
  MK_TRY(std::string report, id_segment(report_id));
  // Only the format is percent-encoded here, because conf and report have already been encoded by
  // id_segment.
  const std::string path = "/smart-reports/" + conf + "/reports/" + report +
                           "/export?export_type=" + percent::encode(format);
  // The lambda captures path by reference, which is valid because save_export finishes before
  // export_report returns.
  return save_export(
      client, save_path, [&path](const ApiClient& c) { return c.post(path); },
      report_export_json_error);
}

}  // namespace mk::api

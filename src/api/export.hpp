// api/export.hpp: the file exports: the download road shared by every export.
//
// An export saves a file that the backend builds to the path the user picked in the program's own
// save dialog during this session; any other path is refused before anything is sent
// ("export.path_not_granted"). The answer streams into a new temporary file beside the target,
// which replaces the target only once the whole body is in; on any failure the temporary file
// goes and an existing file at the target stays as it was.
//
//   MK_TRY_STATUS(api::export_xlsx(client, conference_id, save_path));
//
// The calls block their thread (the blocking pool); each goes through the send with one refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "api/client.hpp"
#include "api/models/reports.hpp"
#include "core/error.hpp"

namespace mk::api {

// Each export request's own time-out, from the start of the request to the end of the body; the
// resend after a token refresh gets its own.
inline constexpr std::chrono::seconds kExportTimeout{90};
// The longest file an export saves; a longer answer fails with "export.too_large".
inline constexpr std::uint64_t kExportMaxBytes = 512ull * 1024 * 1024;
// The most of a JSON or HTML answer kept in memory to be logged and mapped.
inline constexpr std::size_t kExportErrorTextMaxBytes = 1024 * 1024;

// Turns the text of a JSON answer into the error code the page receives.
using ExportJsonMapper = ApiErrorCode (*)(std::string_view text);

// "export.engine_failed", whatever the text: the mapper of every export but the report's.
ApiErrorCode export_engine_failed(std::string_view text);

// True when the first Content-Type holds only visible ASCII and tabs and begins with the 16 bytes
// "application/json" (case-sensitive); whatever follows does not matter.
bool is_json_answer(const HeaderList& headers);
// True when the first Content-Type's media type is text/html (case-insensitive).
bool is_html_answer(const HeaderList& headers);

// "export.not_found" for an "api.http_error" with "status" "404" whose body's first business key
// is "item_not_found"; every other error unchanged.
AppError map_export_error(AppError error);

struct ExportLimits {
  std::uint64_t max_bytes = kExportMaxBytes;
};

// The export road: refuses a `save_path` that the save dialog did not return in this session,
// sends `build`'s request (built again for the resend after a 498 and a token refresh), maps a
// failed status through `map_export_error`, answers a JSON answer with `json_error`'s code and an
// HTML page with "export.engine_failed" (both logged as a warning, never saved), streams a file
// answer into a temporary file beside the target and renames it over the target once complete.
// Errors besides those: Network before the answer's head, Internal "Download error: {}" when the
// body breaks off, "export.too_large" (parameter "max_bytes") past the limit, Internal
// "IO error: {}" when the file cannot be written.
Status save_export(const ApiClient& client, std::string_view save_path,
                   const std::function<RequestBuilder(const ApiClient&)>& build,
                   ExportJsonMapper json_error = export_engine_failed,
                   const ExportLimits& limits = {});

// The four exports of a recording; `id` and `format` are percent-encoded into their places.
// POST "/conference/docx?conference_id={}" with the options as the JSON body.
Status export_docx(const ApiClient& client, std::string_view id,
                   const models::DocxExportOptions& options, std::string_view save_path);
// POST "/conference/xlsx?conference_id={}", no body.
Status export_xlsx(const ApiClient& client, std::string_view id, std::string_view save_path);
// GET "/conference/get_srt_subtitles?conference_id={}".
Status export_srt(const ApiClient& client, std::string_view id, std::string_view save_path);
// GET "/conference/{}/tags/export?export_format={}".
Status export_tags(const ApiClient& client, std::string_view id, std::string_view format,
                   std::string_view save_path);

}  // namespace mk::api

/*
 * Downloads an export answer into a temporary file beside the user's chosen target, and renames it
 * over the target only once the whole body is in and the status and Content-Type check out.
 * `save_export` builds each request through a callback that resets one shared `Attempt` record. A
 * 2xx file body streams into the `PartFile`, a JSON or HTML body into memory, and afterwards one
 * error is picked from what the `Attempt` saw. `PartFile` owns the temporary file and unlinks it
 * unless `commit` succeeds. The four export calls only build their path and request and hand them
 * to `save_export`.
 */
#include "api/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "api/ids.hpp"
#include "api/organizations.hpp"
#include "core/fs.hpp"
#include "core/granted_paths.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::export";
constexpr std::string_view kJsonType = "application/json";
// How much of a JSON answer's (500) or HTML answer's (200) decoded text goes into the warning.
constexpr std::size_t kJsonLogBytes = 500;
constexpr std::size_t kHtmlLogBytes = 200;
// Room left in a file name for the temporary file's dot, random part and suffix.
constexpr std::size_t kTempNameBytes = 200;
// Each attempt draws a fresh random part; only EEXIST retries, any other open failure stops at
// once.
constexpr unsigned kTempAttempts = 16;

// The portable text of an errno value, used for every IO error in this file.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// True for text made only of printable ASCII and tabs; an empty text passes.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Lowers only A–Z, so any other byte, non-ASCII included, stays as it is whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// What a 2xx answer carries.
enum class AnswerKind { File, Json, Html };

// JSON is checked before HTML; anything else counts as the file itself, including an answer
// without Content-Type.
AnswerKind classify(const HeaderList& headers) {
  if (is_json_answer(headers)) return AnswerKind::Json;
  if (is_html_answer(headers)) return AnswerKind::Html;
  return AnswerKind::File;
}

AppError too_large(const ExportLimits& limits) {
  MK_LOG_WARN(kLog, "export answer longer than {} bytes, nothing saved", limits.max_bytes);
  return AppError::api(
      ApiErrorCode("export.too_large").with_param("max_bytes", std::to_string(limits.max_bytes)));
}

// A JSON or HTML answer in place of the file: logged, mapped, never saved.
AppError answer_error(AnswerKind kind, const std::string& body, ExportJsonMapper json_error) {
  // Decoded lossily so a body with invalid UTF-8 still logs and maps; the HTML branch never calls
  // `json_error`.
  const std::string text = utf8::decode_lossy(body);
  if (kind == AnswerKind::Html) {
    MK_LOG_WARN(kLog, "export returned an HTML page instead of a file ({} bytes): {}", text.size(),
                log_prefix(text, kHtmlLogBytes));
    return AppError::api(ApiErrorCode("export.engine_failed"));
  }
  MK_LOG_WARN(kLog, "export returned JSON instead of a file: {}", log_prefix(text, kJsonLogBytes));
  return AppError::api(json_error(text));
}

// The new file beside the target, created exclusively under a name of its own; removed unless
// committed.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // Drops the descriptor before unlinking; after a successful commit temp_ is empty, so the
  // renamed file is not removed by its temporary name.
  ~PartFile() {
    if (fd_.get() >= 0 || !temp_.empty()) {
      fd_ = fs::UniqueFd();
      ::unlink(temp_.c_str());
    }
  }

  // Example: target "dir/report.docx" gives "dir/.report.docx.<first 12 characters of
  // uuid::v4_simple()>.part", the name cut to 200 bytes first. O_EXCL makes a taken name fail with
  // EEXIST and retry, and O_NOFOLLOW refuses a symbolic link at that name.
  Status open(const std::filesystem::path& target) {
    target_ = target;
    const std::string name = target.filename().string();
    // A target such as "dir/" has an empty file name.
    if (name.empty()) return AppError::io("the path names no file");
    const std::filesystem::path dir = target.parent_path();
    for (unsigned attempt = 0; attempt < kTempAttempts; ++attempt) {
      const std::string temp_name =
          "." + name.substr(0, kTempNameBytes) + "." + uuid::v4_simple().substr(0, 12) + ".part";
      const std::filesystem::path temp = dir / temp_name;
      // The user's document: the usual bits of a new file (0666 less the umask).
      const int fd =
          ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fs::UniqueFd(fd);
        temp_ = temp;
        return {};
      }
      if (errno != EEXIST) return AppError::io(errno_text(errno));
    }
    return AppError::io(errno_text(EEXIST));
  }

  int fd() const { return fd_.get(); }

  // Syncs the complete file and renames it over the target.
  Status commit() {
    // The data is synced before the rename so the target never names a file whose bytes are not
    // yet on disk; each early return leaves temp_ set, so the destructor removes the temporary
    // file.
    if (::fsync(fd_.get()) != 0) return AppError::io(errno_text(errno));
    // Close is checked because a deferred write error can surface there.
    if (::close(fd_.release()) != 0) return AppError::io(errno_text(errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return AppError::io(errno_text(errno));
    temp_.clear();
    const std::filesystem::path dir = target_.parent_path();
    // Syncs the folder so the rename itself persists; a target with no folder part syncs the
    // current folder.
    fs::sync_folder(dir.empty() ? std::filesystem::path(".") : dir);
    return {};
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  fs::UniqueFd fd_;
};

// What one send saw of a 2xx answer as it streamed in.
struct Attempt {
  bool head = false;  // a 2xx head arrived with a body
  AnswerKind kind = AnswerKind::File;
  std::uint64_t bytes = 0;
  // Capped at kExportErrorTextMaxBytes.
  std::string text;  // of a JSON or HTML answer
  // Set when the cap cut the text, which also stops the transfer.
  bool text_cut = false;
  bool too_large = false;
  // The first failed write into the part file; it stops the transfer.
  std::optional<AppError> write_error;
};

// Appends the id as one encoded path segment; an id that `id_segment` refuses fails here, before
// any send.
Result<std::string> id_query(std::string_view path, std::string_view id) {
  MK_TRY(std::string segment, id_segment(id));
  return std::string(path) + segment;
}

}  // namespace

// Ignores the text: every JSON answer maps to the same code.
ApiErrorCode export_engine_failed(std::string_view) { return ApiErrorCode("export.engine_failed"); }

bool is_json_answer(const HeaderList& headers) {
  const auto type = find_header(headers, "Content-Type");
  // Example: "application/json; charset=utf-8" and "application/jsonp" both count;
  // "Application/JSON" does not, nor a type holding a control character other than tab.
  return type && visible_ascii_or_tab(*type) && type->starts_with(kJsonType);
}

bool is_html_answer(const HeaderList& headers) {
  const auto type = find_header(headers, "Content-Type");
  if (!type) return false;
  constexpr std::string_view kHtml = "text/html";
  if (type->size() < kHtml.size()) return false;
  // The first 9 bytes compare case-insensitively, then the type must end or go on with ';', space
  // or tab: "Text/HTML;charset=x" passes, "text/htmlx" does not.
  for (std::size_t i = 0; i < kHtml.size(); ++i) {
    if (lower((*type)[i]) != kHtml[i]) return false;
  }
  if (type->size() == kHtml.size()) return true;
  const char next = (*type)[kHtml.size()];
  return next == ';' || next == ' ' || next == '\t';
}

AppError map_export_error(AppError error) {
  if (!is_api_code(error, "api.http_error")) return error;
  const auto& params = error.api_code().params();
  const auto status = params.find("status");
  const auto body = params.find("body");
  // The status is compared as the text "404".
  if (status == params.end() || status->second != "404" || body == params.end()) return error;
  if (first_business_key(body->second) != "item_not_found") return error;
  return AppError::api(ApiErrorCode("export.not_found"));
}

Status save_export(const ApiClient& client, std::string_view save_path,
                   const std::function<RequestBuilder(const ApiClient&)>& build,
                   ExportJsonMapper json_error, const ExportLimits& limits) {
  // Only where the user chose in the program's own save dialog, so the page cannot name a file.
  const auto target = granted_paths::resolve(save_path, granted_paths::Kind::Saved);
  // Refused before the temporary file is created and before any request.
  if (!target) {
    MK_LOG_WARN(kLog, "export refused: the path was not chosen in the save dialog");
    return AppError::api(ApiErrorCode("export.path_not_granted"));
  }
  PartFile part;
  // Created before sending, so a target folder that cannot be written fails without a request.
  MK_TRY_STATUS(part.open(*target));

  Attempt attempt;
  auto make = [&](const ApiClient& c) {
    // Reset on each build because `send_refreshing` may build again for the resend after a token
    // refresh; the callbacks write into this one record and into `part`.
    attempt = Attempt{};
    RequestBuilder builder = build(c);
    builder.timeout(kExportTimeout);
    builder.on_head([&](long status, const HeaderList& headers) {
      // True lets the client read a non-2xx body for its status error; false stops the transfer.
      if (status < 200 || status > 299) return true;  // kept for the status check
      attempt.head = true;
      attempt.kind = classify(headers);
      if (attempt.kind != AnswerKind::File) return true;
      const auto length = content_length(headers);
      // A Content-Length above the limit stops the transfer before any body byte is written;
      // without the header, the byte count below enforces the limit.
      if (length && *length > limits.max_bytes) {
        attempt.too_large = true;
        return false;
      }
      return true;
    });
    builder.on_success_body([&](std::string_view piece) {
      if (attempt.kind != AnswerKind::File) {
        // The text never grows past the cap, so room cannot go below zero. Example: with the 1 MiB
        // cap and 1048000 bytes kept, a 1000-byte piece keeps 576 bytes and stops the transfer.
        const std::size_t room = kExportErrorTextMaxBytes - attempt.text.size();
        if (piece.size() > room) {
          attempt.text.append(piece.substr(0, room));
          attempt.text_cut = true;
          return false;
        }
        attempt.text.append(piece);
        return true;
      }
      // Counted before writing, so the piece that crosses the limit is never written.
      attempt.bytes += piece.size();
      if (attempt.bytes > limits.max_bytes) {
        attempt.too_large = true;
        return false;
      }
      if (auto written = fs::write_all(part.fd(), piece); !written.ok()) {
        attempt.write_error = std::move(written).error();
        return false;
      }
      return true;
    });
    return builder;
  };

  // A body that breaks off needs the transfer's own error text, which the shared send folds into
  // a Network error.
  auto sent = client.send_refreshing(make);
  // The send itself failed (Network, refresh, or a status error it reports), mapped like any
  // export error.
  if (!sent.ok()) return map_export_error(std::move(sent).error());
  HttpResult& result = *sent;
  // A stop from our own callbacks also ends the transfer in error, so the cause they recorded is
  // reported before the transfer's text.
  if (!result.ok()) {
    if (attempt.too_large) return too_large(limits);
    if (attempt.write_error) return std::move(*attempt.write_error);
    if (attempt.head && attempt.kind != AnswerKind::File) {
      // A JSON or HTML answer that could not be read whole is mapped from what is kept of it.
      return answer_error(attempt.kind, attempt.text_cut ? attempt.text : std::string(),
                          json_error);
    }
    // A file body that broke off after its 2xx head keeps the transfer's own error chain.
    if (attempt.head) return AppError::internal("Download error: " + result.error().chain());
    // No 2xx head arrived: the error is converted and mapped like any other send error.
    return map_export_error(result.error().to_app_error());
  }
  // The status check; a failed status goes through the 404 "item_not_found" mapping.
  auto checked = check_response(std::move(result).response());
  if (!checked.ok()) return map_export_error(std::move(checked).error());
  // Classified again from the final headers, so only a file answer gets committed; a JSON or HTML
  // text read whole is mapped from all of it.
  const AnswerKind kind = classify(checked->headers);
  if (kind != AnswerKind::File) return answer_error(kind, attempt.text, json_error);
  return part.commit();
}

Status export_docx(const ApiClient& client, std::string_view id,
                   const models::DocxExportOptions& options, std::string_view save_path) {
  MK_TRY(std::string path, id_query("/conference/docx?conference_id=", id));
  // Serialised once, so the resend after a refresh carries the same bytes; the lambdas hold path
  // and body by reference, which stay alive for the whole blocking call.
  const std::string body = json::to_json_text(options);
  return save_export(client, save_path,
                     [&](const ApiClient& c) { return std::move(c.post(path).json_text(body)); });
}

Status export_xlsx(const ApiClient& client, std::string_view id, std::string_view save_path) {
  MK_TRY(std::string path, id_query("/conference/xlsx?conference_id=", id));
  return save_export(client, save_path, [&](const ApiClient& c) { return c.post(path); });
}

Status export_srt(const ApiClient& client, std::string_view id, std::string_view save_path) {
  MK_TRY(std::string path, id_query("/conference/get_srt_subtitles?conference_id=", id));
  return save_export(client, save_path, [&](const ApiClient& c) { return c.get(path); });
}

Status export_tags(const ApiClient& client, std::string_view id, std::string_view format,
                   std::string_view save_path) {
  MK_TRY(std::string segment, id_segment(id));
  // Both the id (as a segment) and the format (percent-encoded) go into the path; the query key is
  // fixed.
  const std::string path =
      "/conference/" + segment + "/tags/export?export_format=" + percent::encode(format);
  return save_export(client, save_path, [&](const ApiClient& c) { return c.get(path); });
}

}  // namespace mk::api

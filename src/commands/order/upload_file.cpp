// The import upload: the shared chunk loop over a picked or extracted file.
#include "commands/order/upload_file.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "api/upload.hpp"
#include "core/granted_paths.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "media/scratch.hpp"
#include "rt/busy.hpp"
#include "rt/cancel.hpp"
#include "upload/chunks.hpp"

namespace mk::commands::order {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::order";
constexpr auto kFileImportTtl = std::chrono::seconds(900);

// The file the page may have sent: one the user picked or dropped in this session (its granted
// bytes, also behind a repaired non-UTF-8 name), or an extraction in the scratch folder. The page
// cannot name any other local file.
std::optional<std::filesystem::path> allowed_source(const std::string& text,
                                                    const std::filesystem::path& scratch) {
  if (auto granted = granted_paths::resolve(text, granted_paths::Kind::Opened)) return granted;
  std::filesystem::path as_given(text);
  if (media::scratch::is_inside(as_given, scratch)) return as_given;
  return std::nullopt;
}

}  // namespace

Status order_upload_file(const Env& env, const std::string& id, const std::string& path,
                         const std::string& identifier, const std::string& filename) {
  const std::filesystem::path scratch = media::scratch::scratch_dir(env.data_dir);
  std::optional<std::filesystem::path> source = allowed_source(path, scratch);
  if (!source) return AppError::api(ApiErrorCode("order.path_not_granted"));

  std::error_code ec;
  std::optional<upload::ChunkFile> file = upload::ChunkFile::open(*source, ec);
  if (!file) {
    MK_LOG_WARN(kLog, "order_upload_file: cannot open source file: {}", os_error_text(ec));
    return AppError::api(ApiErrorCode("order.source_file_unreadable"));
  }
  MK_TRY(const std::uint64_t size, file->size());
  const std::uint32_t total = api::chunk_count(size);

  rt::CancellationToken token;
  busy::BusyGuard entry =
      busy::BusyGuard::begin(env.busy, busy::BusyKind::FileImport, kFileImportTtl, token);

  upload::ChunkHooks hooks;
  hooks.before_chunk = [&entry](std::uint32_t) { entry.touch(); };
  hooks.after_chunk = [&](std::uint32_t n, std::uint64_t bytes_done) -> Status {
    const UploadProgressPayload payload{
        .id = id,
        .chunks_uploaded = n,
        .total_chunks = total,
        .bytes_uploaded = bytes_done,
    };
    upload::emit_quietly(env.emit, "order_upload_progress", json::write_record(payload));
    return ok_status();
  };
  // A failed presence check is silent here: the chunk is simply sent.
  MK_TRY_STATUS(upload::send_chunks(*env.api, *file, size, identifier, filename, token, hooks));

  media::scratch::remove_extracted(*source, scratch);
  return ok_status();
}

}  // namespace mk::commands::order

#include "upload/chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "api/upload.hpp"

namespace mk::upload {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace

std::optional<ChunkFile> ChunkFile::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = last_os_error();
    return std::nullopt;
  }
  return ChunkFile(fd);
}

ChunkFile::ChunkFile(ChunkFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

ChunkFile::~ChunkFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> ChunkFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return AppError::io(os_error_text(last_os_error()));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> ChunkFile::read_at(std::uint64_t offset, std::size_t length) const {
  // A fresh string per chunk: upload_chunk takes it by value, and malloc hands the block just
  // freed back for the next one.
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n =
        ::pread(fd_, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io(os_error_text(last_os_error()));
    }
    if (n == 0) return AppError::io("failed to fill whole buffer");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Result<ChunkTally> send_chunks(const api::ApiClient& api, const ChunkFile& file, std::uint64_t size,
                               std::string_view identifier, std::string_view filename,
                               const rt::CancellationToken& cancel, const ChunkHooks& hooks) {
  ChunkTally tally;
  tally.total = api::chunk_count(size);
  std::uint64_t done = 0;
  for (std::uint32_t n = 1; n <= tally.total; ++n) {
    if (cancel.is_cancelled()) return AppError::cancelled();
    if (hooks.before_chunk) hooks.before_chunk(n);

    const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * api::kChunkSize;
    const std::uint64_t length =
        std::min(static_cast<std::uint64_t>(n) * api::kChunkSize, size) - offset;

    Result<bool> held = api::check_chunk(api, n, identifier);
    if (held.ok() && *held) {
      ++tally.held;
    } else {
      if (!held.ok() && hooks.presence_failed) hooks.presence_failed(n, held.error());
      MK_TRY(std::string bytes, file.read_at(offset, static_cast<std::size_t>(length)));
      auto sent =
          api::upload_chunk(api, std::move(bytes), n, tally.total, identifier, filename, cancel);
      if (!sent.ok()) return std::move(sent).error();
    }

    done += length;
    if (hooks.after_chunk) MK_TRY_STATUS(hooks.after_chunk(n, done));
  }
  return tally;
}

}  // namespace mk::upload

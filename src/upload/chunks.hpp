// upload/chunks.hpp: the one chunk loop that sends a local file under a resumable identifier — the
// draft upload and the import of a picked file both go through it.
//
//   std::error_code ec;
//   auto file = upload::ChunkFile::open(path, ec);
//   if (!file) refuse(ec);
//   MK_TRY(std::uint64_t size, file->size());
//   MK_TRY(auto tally, upload::send_chunks(api, *file, size, identifier, filename, token, hooks));
//
// Blocks its thread (the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api/client.hpp"
#include "core/error.hpp"
#include "rt/cancel.hpp"

namespace mk::upload {

// A file opened read-only once (close-on-exec), read chunk by chunk at fixed offsets.
class ChunkFile {
 public:
  // None with `ec` set to the system's error when the file cannot be opened.
  static std::optional<ChunkFile> open(const std::filesystem::path& path, std::error_code& ec);

  ChunkFile(ChunkFile&& o) noexcept;
  ChunkFile& operator=(ChunkFile&&) = delete;
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  ~ChunkFile();

  // The length from the open file; "IO error: {}" when it cannot be read.
  Result<std::uint64_t> size() const;

  // Exactly `length` bytes from `offset`; a file that got shorter is "IO error: {}".
  Result<std::string> read_at(std::uint64_t offset, std::size_t length) const;

 private:
  explicit ChunkFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ChunkHooks {
  // Before chunk n is looked at (after the cancellation check): the busy entry's touch.
  std::function<void(std::uint32_t n)> before_chunk;
  // The presence check of chunk n failed; the chunk is sent anyway.
  std::function<void(std::uint32_t n, const AppError& error)> presence_failed;
  // Chunk n is on the backend, sent or found there; `bytes_done` covers chunks 1..n. An error
  // ends the loop with it.
  std::function<Status(std::uint32_t n, std::uint64_t bytes_done)> after_chunk;
};

struct ChunkTally {
  std::uint32_t total = 0;
  std::uint32_t held = 0;  // found on the backend, not sent
};

// Sends chunks 1..chunk_count(size) of `file` in order: asks whether the backend holds each and
// sends the ones it lacks (a failed presence check sends). "cancelled" when `cancel` fires before a
// chunk or during a network back-off pause; else the first read or send error.
// Posts go one at a time and the hooks run in chunk order on the calling thread; the presence
// checks of the next chunks (a few at most) and the disk read of the next chunk to post run on
// two threads of the call's own meanwhile. At most two chunks are in memory.
Result<ChunkTally> send_chunks(const api::ApiClient& api, const ChunkFile& file, std::uint64_t size,
                               std::string_view identifier, std::string_view filename,
                               const rt::CancellationToken& cancel, const ChunkHooks& hooks);

}  // namespace mk::upload

#include "upload/chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "api/upload.hpp"
#include "rt/thread.hpp"

namespace mk::upload {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

// Presence answers the backend has not been asked for yet while a chunk is posted: each check
// costs a round trip, which would otherwise come on top of every post.
constexpr std::uint32_t kPresenceAhead = 8;

// Asks the backend about the chunks ahead of the one being sent, on a thread of its own, at most
// `kPresenceAhead` chunks beyond the one last taken. Answers are handed out in chunk order.
// Destroying it waits for the check under way, if any (a check is never cut short).
class PresenceAhead {
 public:
  PresenceAhead(const api::ApiClient& api, std::string_view identifier, std::uint32_t total)
      : api_(api), identifier_(identifier), total_(total) {
    thread_ = rt::spawn_named("mk-upload-ask", [this] { run(); });
  }
  PresenceAhead(const PresenceAhead&) = delete;
  PresenceAhead& operator=(const PresenceAhead&) = delete;

  ~PresenceAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The answer for chunk `n`; chunks are taken in ascending order, each once.
  Result<bool> take(std::uint32_t n) {
    std::unique_lock lock(mu_);
    taken_ = n;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !answers_.empty() || finished_; });
    if (answers_.empty()) return AppError::internal("the presence checks stopped");
    Result<bool> held = std::move(answers_.front());
    answers_.pop_front();
    return held;
  }

 private:
  void run() {
    struct Finish {
      PresenceAhead& self;
      ~Finish() {
        {
          std::lock_guard lock(self.mu_);
          self.finished_ = true;
        }
        self.cv_.notify_all();
      }
    } finish{*this};
    for (std::uint32_t n = 1; n <= total_; ++n) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || n <= taken_ + kPresenceAhead; });
        if (stop_) return;
      }
      Result<bool> held = api::check_chunk(api_, n, identifier_);
      {
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(held));
      }
      cv_.notify_all();
    }
  }

  const api::ApiClient& api_;
  const std::string identifier_;
  const std::uint32_t total_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<bool>> answers_;  // guarded by mu_; from chunk taken_ (or taken_ + 1) on
  std::uint32_t taken_ = 0;           // guarded by mu_
  bool stop_ = false;                 // guarded by mu_
  bool finished_ = false;             // guarded by mu_
  std::thread thread_;
};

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
  std::optional<PresenceAhead> ahead;
  if (tally.total > 0) ahead.emplace(api, identifier, tally.total);
  for (std::uint32_t n = 1; n <= tally.total; ++n) {
    if (cancel.is_cancelled()) return AppError::cancelled();
    if (hooks.before_chunk) hooks.before_chunk(n);

    const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * api::kChunkSize;
    const std::uint64_t length =
        std::min(static_cast<std::uint64_t>(n) * api::kChunkSize, size) - offset;

    Result<bool> held = ahead->take(n);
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

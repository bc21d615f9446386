#include "upload/chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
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

// The thread of one helper of the chunk loop, with the lock and condition its owner shares with
// it. Declared after everything the body touches; destroying it stops the thread and waits for
// the step under way. `finished` is set however the body ends.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;      // guarded by mu
  bool finished = false;  // guarded by mu
  std::thread thread;

  void start(std::string name, std::function<void()> body) {
    thread = rt::spawn_named(std::move(name), [this, body = std::move(body)] {
      struct Finish {
        Worker& w;
        ~Finish() {
          {
            std::lock_guard lock(w.mu);
            w.finished = true;
          }
          w.cv.notify_all();
        }
      } finish{*this};
      body();
    });
  }

  ~Worker() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

// Asks the backend about the chunks ahead of the one being sent, at most `kPresenceAhead` chunks
// beyond the one last taken. Answers are handed out in chunk order. A check under way is never
// cut short.
class PresenceAhead {
 public:
  PresenceAhead(const api::ApiClient& api, std::string_view identifier, std::uint32_t total)
      : api_(api), identifier_(identifier), total_(total) {
    w_.start("mk-upload-ask", [this] { run(); });
  }

  // The answer for chunk `n`; chunks are taken in ascending order, each once.
  Result<bool> take(std::uint32_t n) {
    std::unique_lock lock(w_.mu);
    taken_ = n;
    w_.cv.notify_all();
    w_.cv.wait(lock, [this] { return !answers_.empty() || w_.finished; });
    if (answers_.empty()) return AppError::internal("the presence checks stopped");
    Result<bool> held = std::move(answers_.front());
    answers_.pop_front();
    return held;
  }

  // Whether the chunk after the one last taken is known to be on the backend already.
  bool next_known_held() {
    std::lock_guard lock(w_.mu);
    return !answers_.empty() && answers_.front().ok() && *answers_.front();
  }

 private:
  void run() {
    for (std::uint32_t n = 1; n <= total_; ++n) {
      {
        std::unique_lock lock(w_.mu);
        w_.cv.wait(lock, [&] { return w_.stop || n <= taken_ + kPresenceAhead; });
        if (w_.stop) return;
      }
      Result<bool> held = api::check_chunk(api_, n, identifier_);
      {
        std::lock_guard lock(w_.mu);
        answers_.push_back(std::move(held));
      }
      w_.cv.notify_all();
    }
  }

  const api::ApiClient& api_;
  const std::string identifier_;
  const std::uint32_t total_;
  std::deque<Result<bool>> answers_;  // guarded by w_.mu; from the chunk after taken_ on
  std::uint32_t taken_ = 0;           // guarded by w_.mu
  Worker w_;
};

// Reads the next chunk to send while the current one is posted, so the disk read does not come
// between two posts. One chunk at most waits beside the one being sent.
class ReadAhead {
 public:
  explicit ReadAhead(const ChunkFile& file) : file_(file) {
    w_.start("mk-upload-read", [this] { run(); });
  }

  // Starts reading `length` bytes at `offset` unless another read is waiting to be taken.
  void start(std::uint64_t offset, std::size_t length) {
    {
      std::lock_guard lock(w_.mu);
      if (wanted_) return;
      wanted_ = Span{offset, length};
    }
    w_.cv.notify_all();
  }

  // The bytes at `offset`: those of the read started for them, else read here.
  Result<std::string> take(std::uint64_t offset, std::size_t length) {
    {
      std::unique_lock lock(w_.mu);
      if (wanted_ && wanted_->offset == offset && wanted_->length == length) {
        w_.cv.wait(lock, [this] { return read_.has_value() || w_.finished; });
        std::optional<Result<std::string>> bytes = std::exchange(read_, std::nullopt);
        wanted_.reset();
        if (bytes) return std::move(*bytes);
      } else if (wanted_) {
        // A read of other bytes is dropped (once it is no longer under way).
        w_.cv.wait(lock, [this] { return !reading_ || w_.finished; });
        wanted_.reset();
        read_.reset();
      }
    }
    return file_.read_at(offset, length);
  }

 private:
  struct Span {
    std::uint64_t offset = 0;
    std::size_t length = 0;
  };

  void run() {
    for (;;) {
      Span span;
      {
        std::unique_lock lock(w_.mu);
        w_.cv.wait(lock, [this] { return w_.stop || (wanted_ && !read_); });
        if (w_.stop) return;
        span = *wanted_;
        reading_ = true;
      }
      Result<std::string> bytes = file_.read_at(span.offset, span.length);
      {
        std::lock_guard lock(w_.mu);
        reading_ = false;
        read_ = std::move(bytes);
      }
      w_.cv.notify_all();
    }
  }

  const ChunkFile& file_;
  std::optional<Span> wanted_;               // guarded by w_.mu
  std::optional<Result<std::string>> read_;  // guarded by w_.mu; the bytes of `wanted_`
  bool reading_ = false;                     // guarded by w_.mu
  Worker w_;
};

// Where chunk n (from 1) starts, and its length.
std::uint64_t chunk_offset(std::uint32_t n) {
  return static_cast<std::uint64_t>(n - 1) * api::kChunkSize;
}
std::size_t chunk_length(std::uint32_t n, std::uint64_t size) {
  return static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(n) * api::kChunkSize, size) -
                                  chunk_offset(n));
}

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
  std::optional<ReadAhead> reader;
  if (tally.total > 0) {
    ahead.emplace(api, identifier, tally.total);
    reader.emplace(file);
  }
  for (std::uint32_t n = 1; n <= tally.total; ++n) {
    if (cancel.is_cancelled()) return AppError::cancelled();
    if (hooks.before_chunk) hooks.before_chunk(n);

    const std::uint64_t length = chunk_length(n, size);
    Result<bool> held = ahead->take(n);
    if (held.ok() && *held) {
      ++tally.held;
    } else {
      if (!held.ok() && hooks.presence_failed) hooks.presence_failed(n, held.error());
      MK_TRY(std::string bytes, reader->take(chunk_offset(n), length));
      if (n < tally.total && !ahead->next_known_held()) {
        reader->start(chunk_offset(n + 1), chunk_length(n + 1, size));
      }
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

/*
 * Filters log records by level and target, turns each one into a text line, and hands that line to
 * one background writer thread per output: the console, and a log file that is renamed by UTC day.
 * A call to log() checks the filter, then sends the record to the test sink if one is set, then to
 * Logger::write. Logger::write formats the line and pushes it onto each Queue. Each Queue's thread
 * writes its lines in chunks, either to standard output or to a DailyFile. A DailyFile switches to
 * a new file at UTC midnight and deletes the oldest files. init() must run for records to reach
 * any output; until it does, only the test sink sees them.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace mk::logging {
namespace {

// The target of the logger's own records, the ones init writes about where the log goes.
constexpr std::string_view kLog = "mirekoda_recorder::logging";

constexpr std::string_view kFilePrefix = "recorder";
constexpr std::string_view kFileSuffix = "log";
// prune_old_files keeps one fewer than this, so that the day's file brings the folder back to this
// count.
constexpr std::size_t kMaxFiles = 5;
// The writer hands the console and the file at most this much per write call.
constexpr std::size_t kWriteChunkBytes = 64 * 1024;
// After each round of writing, the writer lets lines gather this long.
constexpr std::chrono::microseconds kBatchPause{1000};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// ---- text ----------------------------------------------------------------------------------

// The system's description of an error number, as "Permission denied (os error 13)".
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

// Strips only spaces and tabs, so a directive containing a newline fails to parse instead of being
// trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case-insensitive, so "Info" and "INFO" are both accepted. "off" becomes 5, a minimum that
// belongs to no Level.
std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return static_cast<int>(Level::Trace);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "warn") return static_cast<int>(Level::Warn);
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "off") return 5;
  return std::nullopt;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      // Padded to five characters like TRACE, DEBUG and ERROR, so the target column starts at the
      // same place on every line.
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value that matches none of the enumerators.
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";  // magenta
    case Level::Debug:
      return "\x1b[34m";  // blue
    case Level::Info:
      return "\x1b[32m";  // green
    case Level::Warn:
      return "\x1b[33m";  // yellow
    case Level::Error:
      return "\x1b[31m";  // red
  }
  return "";
}

void append(fmt::memory_buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

// Writes exactly `width` digits with zero padding and drops any higher digits: 7 at width 2 gives
// "07", and 2025 at width 2 gives "25". The buffer allows a width of at most 10.
void append_digits(fmt::memory_buffer& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, digits + width);
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC.
void append_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward the past, so a time before the epoch lands on the earlier day and the time
  // within the day stays non-negative.
  const auto us = floor<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const auto in_day = (us - day).count();  // microseconds since midnight, never negative
  const int year = static_cast<int>(ymd.year());
  // A year outside 0 to 9999 is printed by fmt in at least five characters, so -1 becomes "-0001"
  // and 10000 stays "10000".
  if (year >= 0 && year <= 9999) {
    append_digits(out, static_cast<unsigned>(year), 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:05}", year);
  }
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  // For example, 45,296,000,123 µs since midnight gives 45296 s, which prints as 12:34:56, and a
  // remainder of 123, which prints as .000123.
  const auto secs = static_cast<unsigned>(in_day / 1'000'000);
  append_digits(out, secs / 3600, 2);
  out.push_back(':');
  append_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, secs % 60, 2);
  out.push_back('.');
  append_digits(out, static_cast<unsigned>(in_day % 1'000'000), 6);
  out.push_back('Z');
}

// Produces "recorder.YYYY-MM-DD.log". The date fields have a fixed width, so sorting the names by
// their bytes also sorts them by date, and prune_old_files depends on that.
std::string day_file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", kFilePrefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     kFileSuffix);
}

// ---- files ---------------------------------------------------------------------------------

std::chrono::system_clock::time_point now_on(const WallClock& clock) {
  // An empty clock means the system clock. A WallClock lets a caller control when the day changes.
  return clock ? clock() : std::chrono::system_clock::now();
}

// An Appender with no file, carrying the message that init logs as the reason.
Appender directory_error(const std::error_code& ec) {
  return {nullptr, "failed to create log directory: " + os_error_text(ec.value())};
}

// The log holds the user's id, request addresses and e-mail addresses: the folder and its files
// are the user's alone, also when an earlier version made them readable for others.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// create_dirs sets the mode only on a folder it creates, so chmod then tightens a folder that
// already existed. A failed chmod is ignored.
std::error_code make_log_dir(const std::filesystem::path& dir) {
  if (std::error_code ec = fs::create_dirs(dir, kDirMode); ec) return ec;
  (void)::chmod(dir.c_str(), kDirMode);
  return {};
}

// Opens (appending, creating) the file of `day` in `dir`, creating the folder when it is missing.
int open_day_file(const std::filesystem::path& dir, std::chrono::sys_days day,
                  std::filesystem::path* path, std::string* error) {
  *path = dir / day_file_name(day);
  // O_APPEND makes every write land at the end of the file, and O_CLOEXEC keeps the descriptor out
  // of child processes.
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  // Only a missing folder (ENOENT) leads to creating it and trying once more. Any other error goes
  // on to the failure message below.
  if (fd < 0 && errno == ENOENT) {
    if (std::error_code ec = make_log_dir(dir); ec) {
      *error = directory_error(ec).error;
      return -1;
    }
    fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  }
  if (fd < 0) {
    *error = "failed to create log file: " + os_error_text(errno);
    return -1;
  }
  (void)::fchmod(fd, kFileMode);
  // The mode passed to open applies only when the file is created, so fchmod also tightens a file
  // that already existed.
  return fd;
}

void report_listing_error(int err) {
  fmt::print(stderr, "Error reading the log directory/files: {}\n", os_error_text(err));
}

// Keeps at most four "recorder*log" files, so that today's file makes five.
void prune_old_files(const std::filesystem::path& dir) {
  // One matching file, holding its creation time when statx reports one.
  struct Candidate {
    std::filesystem::path path;
    std::string name;
    bool has_birth_time;
    std::int64_t birth_sec;
    std::uint32_t birth_nsec;
  };
  std::vector<Candidate> files;
  std::error_code ec;
  // If the folder can't be listed, the problem goes to stderr and nothing is removed. A file that
  // statx can't read is only left out of the count.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    report_listing_error(ec.value());
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      report_listing_error(ec.value());
      break;
    }
    std::string name = it->path().filename().string();
    if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix) || !utf8::is_valid(name)) {
      continue;
    }
    struct statx st {};
    if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME, &st) !=
        0) {
      report_listing_error(errno);
      continue;
    }
    // The path is checked with AT_SYMLINK_NOFOLLOW, so a symbolic link or a folder with a matching
    // name is never counted or removed.
    if (!S_ISREG(st.stx_mode)) continue;
    const bool has_birth = (st.stx_mask & STATX_BTIME) != 0;
    files.push_back({it->path(), std::move(name), has_birth, has_birth ? st.stx_btime.tv_sec : 0,
                     has_birth ? st.stx_btime.tv_nsec : 0});
  }
  // With fewer than five matches, nothing is removed.
  if (files.size() < kMaxFiles) return;

  // Creation time where every file has one; otherwise the date in the name decides.
  const bool by_birth =
      std::all_of(files.begin(), files.end(), [](const Candidate& c) { return c.has_birth_time; });
  // When every file has a creation time, the oldest sorts first, with the name breaking ties.
  // Otherwise the date in the name alone decides the order.
  std::sort(files.begin(), files.end(), [by_birth](const Candidate& a, const Candidate& b) {
    if (by_birth && (a.birth_sec != b.birth_sec || a.birth_nsec != b.birth_nsec)) {
      return a.birth_sec != b.birth_sec ? a.birth_sec < b.birth_sec : a.birth_nsec < b.birth_nsec;
    }
    return a.name < b.name;
  });
  // Five matching files leave 5 − 4 = 1 to remove, and seven leave 3. The oldest come first after
  // the sort.
  const std::size_t excess = files.size() - (kMaxFiles - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    // A failed unlink is reported to stderr and the remaining files are still tried.
    if (::unlink(files[i].path.c_str()) != 0) {
      fmt::print(stderr, "Failed to remove old log file {}: {}\n", files[i].path.string(),
                 os_error_text(errno));
    }
  }
}

// ---- the process-wide logger ----------------------------------------------------------------

std::atomic<Logger*> g_logger{nullptr};  // set once by init, never deleted
// Makes init run its setup at most once.
std::once_flag g_init_once;

// Built on first use and never destroyed, so threads that log while the process exits are safe.
const Filter& process_filter() {
  // The filter is read from the environment once, on the first record. Changes to the variable
  // after that have no effect.
  static const Filter* const filter_ptr = new Filter(filter());
  return *filter_ptr;
}

// is_set lets log() skip the mutex completely when no test sink is installed.
struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<const TestSink> sink;  // guarded by mu
  std::atomic<bool> is_set{false};
};

SinkSlot& sink_slot() {
  // Never freed, for the same reason as process_filter.
  static SinkSlot* const slot = new SinkSlot;
  return *slot;
}

}  // namespace

// ---- Filter ----------------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view directives) {
  // Items are separated by commas. A bare level sets the default, and "target=level" adds a
  // directive for that target. Empty items are skipped, and one bad item rejects the whole string.
  // For example, "info, mk::net=debug" gives a default of info and one directive.
  Filter f;
  bool any = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = directives.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? directives.size() : comma;
    const std::string_view item = trim(directives.substr(start, end - start));
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        f.default_min_level_ = *level;
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.directives_.end()) {
          same->min_level = *level;  // a repeated target: the later directive wins
        } else {
          f.directives_.push_back({std::string(target), *level});
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Text holding no item at all, such as "" or " , ", counts as a failure, so filter_for falls
  // back to the default filter.
  if (!any) return std::nullopt;
  // Longest target first, so enabled() finds the most specific prefix. With
  // "mk=warn,mk::net=debug", the target "mk::net::x" matches "mk::net" before "mk".
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// This dereferences without a check, so it relies on kDefaultFilter parsing.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    // A plain byte-prefix test, so a directive for "mk::net" also applies to "mk::network". The
    // first match decides, even when its level turns the record away.
    if (target.starts_with(d.target)) return static_cast<int>(level) >= d.min_level;
  }
  return static_cast<int>(level) >= default_min_level_;
}

// An unparsable value is dropped as a whole in favour of the default filter; none of its valid
// items are kept.
Filter filter_for(const char* env_value) {
  if (env_value != nullptr) {
    if (auto parsed = Filter::parse(env_value)) return *std::move(parsed);
  }
  return Filter::default_filter();
}

Filter filter() { return filter_for(std::getenv(kFilterEnv)); }

// Colours stay on unless NO_COLOR is set to a non-empty value that is valid UTF-8. An empty value
// leaves them on.
bool colours_for(const char* no_color_value) {
  if (no_color_value == nullptr) return true;
  const std::string_view value(no_color_value);
  return value.empty() || !utf8::is_valid(value);
}

// ---- format ----------------------------------------------------------------------------------

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool coloured) {
  // The layout is "time LEVEL target: message name=value ...". The colour codes only wrap pieces
  // of it, so the coloured line is the plain line with escape sequences added.
  fmt::memory_buffer out;
  if (coloured) append(out, kDim);
  append_time(out, time);
  if (coloured) append(out, kReset);
  out.push_back(' ');
  if (coloured) append(out, level_colour(level));
  append(out, level_text(level));
  if (coloured) append(out, kReset);
  out.push_back(' ');
  if (coloured) append(out, kDim);
  append(out, target);
  out.push_back(':');
  if (coloured) append(out, kReset);
  out.push_back(' ');
  append(out, message);
  for (const Field& field : fields) {
    out.push_back(' ');
    if (coloured) append(out, kItalic);
    append(out, field.name);
    if (coloured) {
      append(out, kReset);
      append(out, kDim);
    }
    out.push_back('=');
    if (coloured) append(out, kReset);
    append(out, field.value);
  }
  out.push_back('\n');
  return std::string(out.data(), out.size());
}

// ---- DailyFile -------------------------------------------------------------------------------

Appender build_appender(const std::filesystem::path& log_dir, WallClock clock) {
  // The folder is created first, and old files are pruned before the day's file is opened, so at
  // most five files remain after a restart.
  if (std::error_code ec = make_log_dir(log_dir); ec) return directory_error(ec);
  std::unique_ptr<DailyFile> file(new DailyFile(log_dir, std::move(clock)));
  const auto day = std::chrono::floor<std::chrono::days>(now_on(file->clock_));
  prune_old_files(log_dir);
  std::string error;
  file->fd_ = open_day_file(log_dir, day, &file->path_, &error);
  if (file->fd_ < 0) return {nullptr, std::move(error)};
  // The next UTC midnight. DailyFile::write compares against it to decide when to switch files.
  file->next_day_ = day + std::chrono::days(1);
  return {std::move(file), {}};
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyFile::write(std::string_view bytes) {
  const auto now = now_on(clock_);
  // The switch happens on the first write at or after midnight, not at midnight itself. If the new
  // file can't be opened, lines keep going to the previous one.
  if (now >= next_day_) {
    const auto day = std::chrono::floor<std::chrono::days>(now);
    next_day_ = day + std::chrono::days(1);  // a failed switch is not retried before the next day
    prune_old_files(dir_);
    std::filesystem::path path;
    std::string error;
    const int fd = open_day_file(dir_, day, &path, &error);
    if (fd < 0) {
      fmt::print(stderr, "Couldn't create writer for logs: {}\n", error);
    } else {
      ::close(fd_);
      fd_ = fd;
      path_ = std::move(path);
    }
  }
  (void)fs::write_all(fd_, bytes);  // a failed write (disk full) loses these lines; logging goes on
}

// ---- Logger ----------------------------------------------------------------------------------

// A bounded queue of lines and the thread that empties it into `sink`. Lines being written still
// count against the capacity, so at most `capacity` lines are held at any time.
class Logger::Queue {
 public:
  Queue(std::size_t capacity, std::function<void(std::string_view)> sink, const char* thread_name)
      : capacity_(capacity), sink_(std::move(sink)) {
    // Not rt::spawn_named: the runtime library logs through this one, so it cannot be used here.
    thread_ = std::thread([this, thread_name] {
      // Naming the thread makes the writer easy to pick out in thread listings.
      pthread_setname_np(pthread_self(), thread_name);
      // A closed pipe on standard output must fail the write, not end the process.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      run();
    });
  }

  // stopping_ is set under the lock. run() returns only once the queue is empty, so join waits for
  // every line already queued to be written.
  ~Queue() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
  }

  void push(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      // A full queue drops the line and counts it, so a caller never waits on a slow console or
      // disk.
      if (held_ >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      lines_.push_back(std::move(line));
      ++held_;
      ++queued_total_;
      wake = writer_idle_;
    }
    // Only a sleeping writer needs the system call; a busy one finds the line on its next round.
    if (wake) work_cv_.notify_one();
  }

  bool flush(std::chrono::steady_clock::time_point deadline) {
    // A flush from the writer thread itself, for example from a sink that logs, would wait on its
    // own progress, so it returns false at once.
    if (std::this_thread::get_id() == thread_.get_id()) return false;
    std::unique_lock lock(mu_);
    // Waits only for the lines queued before this call. With queued_total_ at 10 and
    // written_total_ at 7, the wait ends when three more lines are written or when the deadline
    // passes.
    const std::uint64_t target = queued_total_;
    return done_cv_.wait_until(lock, deadline, [&] { return written_total_ >= target; });
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // The whole pending vector is swapped out under the lock and written outside it, so push never
  // waits on I/O.
  void run() {
    std::vector<std::string> batch;
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        while (lines_.empty() && !stopping_) {
          writer_idle_ = true;
          work_cv_.wait(lock);
          writer_idle_ = false;
        }
        if (lines_.empty()) return;  // stopping, and everything is written
        batch.swap(lines_);
      }
      for (const std::string& line : batch) {
        // Lines are joined into writes of up to 64 KiB. With 60 KiB already gathered, a 10 KiB
        // line sends those 60 KiB first. A single line longer than the limit goes out on its own.
        if (!chunk.empty() && chunk.size() + line.size() > kWriteChunkBytes) write_chunk(chunk);
        chunk += line;
      }
      write_chunk(chunk);
      const std::size_t count = batch.size();
      batch.clear();
      {
        std::lock_guard lock(mu_);
        // held_ is reduced only after the write, which is how lines being written still count
        // against the capacity.
        held_ -= count;
        written_total_ += count;
      }
      done_cv_.notify_all();
      // While lines keep coming, collect them for a moment instead of being woken for each one:
      // callers only wake a writer that sleeps on an empty queue.
      std::this_thread::sleep_for(kBatchPause);
    }
  }

  // The chunk is cleared even when the sink throws, so the lost lines are not sent again.
  void write_chunk(std::string& chunk) {
    if (chunk.empty()) return;
    try {
      sink_(chunk);
    } catch (...) {
      // A sink that throws loses its lines; the writer goes on.
    }
    chunk.clear();
  }

  const std::size_t capacity_;
  const std::function<void(std::string_view)> sink_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<std::string> lines_;   // guarded by mu_
  std::size_t held_ = 0;             // queued or being written; guarded by mu_
  std::uint64_t queued_total_ = 0;   // guarded by mu_
  std::uint64_t written_total_ = 0;  // guarded by mu_
  bool writer_idle_ = false;         // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// There is a console queue only when a console function was given, and a file queue only when
// there is a file.
Logger::Logger(LoggerOptions options)
    : clock_(std::move(options.clock)),
      coloured_(options.coloured),
      file_(std::move(options.file)) {
  if (options.console) {
    console_queue_ =
        std::make_unique<Queue>(options.queue_lines, std::move(options.console), "mk-log-out");
  }
  if (file_) {
    // The queue's thread holds a raw pointer. It stays valid because the destructor stops that
    // queue before file_ is released.
    DailyFile* file = file_.get();
    file_queue_ = std::make_unique<Queue>(
        options.queue_lines, [file](std::string_view bytes) { file->write(bytes); }, "mk-log-file");
  }
}

Logger::~Logger() {
  // The writers go first: the file queue's thread uses file_.
  console_queue_.reset();
  file_queue_.reset();
}

// One timestamp serves both lines. Only the console gets a coloured copy; otherwise it receives a
// copy of the file's line.
void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields) {
  const auto now = now_on(clock_);
  if (file_queue_) {
    std::string line = format_line(now, level, target, message, fields, false);
    if (console_queue_) {
      console_queue_->push(coloured_ ? format_line(now, level, target, message, fields, true)
                                     : line);
    }
    file_queue_->push(std::move(line));
  } else if (console_queue_) {
    console_queue_->push(format_line(now, level, target, message, fields, coloured_));
  }
}

// Both queues share one deadline, so the total wait stays near `timeout`. The file queue is
// flushed even if the console queue timed out, and the result is true only if both finished.
bool Logger::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool done = true;
  if (console_queue_) done = console_queue_->flush(deadline) && done;
  if (file_queue_) done = file_queue_->flush(deadline) && done;
  return done;
}

std::uint64_t Logger::dropped_console_lines() const {
  return console_queue_ ? console_queue_->dropped() : 0;
}

std::uint64_t Logger::dropped_file_lines() const {
  return file_queue_ ? file_queue_->dropped() : 0;
}

// ---- the process-wide interface ------------------------------------------------------------

void init(const std::filesystem::path& log_dir) {
  // Runs once. Later calls, including calls with a different folder, change nothing.
  std::call_once(g_init_once, [&log_dir] {
    Appender appender = build_appender(log_dir);
    const bool has_file = appender.file != nullptr;
    LoggerOptions options;
    options.coloured = colours_for(std::getenv("NO_COLOR"));
    options.console = [](std::string_view text) { (void)fs::write_all(STDOUT_FILENO, text); };
    options.file = std::move(appender.file);
    // Never deleted: records may come from any thread until the process ends.
    g_logger.store(new Logger(std::move(options)), std::memory_order_release);
    // At exit, flushes with flush's default timeout, so lines still queued get written.
    std::atexit([] { flush(); });
    if (has_file) {
      // The logger's first record states where the file log goes, or why there is none and the
      // output is the console only.
      MK_LOG_INFO(kLog, "Логи пишутся в {}", debug_quote(log_dir.string()));
    } else {
      MK_LOG_WARN(kLog, "Файловый лог недоступен ({}) — только stdout", appender.error);
    }
  });
}

bool enabled(Level level, std::string_view target) {
  return process_filter().enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  // The filter runs before anything is formatted, so a filtered-out record costs only the prefix
  // checks.
  if (!enabled(level, target)) return;
  const std::span<const Field> field_span(fields.begin(), fields.size());
  SinkSlot& slot = sink_slot();
  // The acquire pairs with the release in set_test_sink. The sink is copied under the lock and
  // called outside it, so a concurrent replacement can't free it during the call.
  if (slot.is_set.load(std::memory_order_acquire)) {
    std::shared_ptr<const TestSink> sink;
    {
      std::lock_guard lock(slot.mu);
      sink = slot.sink;
    }
    if (sink) {
      if (field_span.empty()) {
        (*sink)(level, target, message);
      } else {
        // The test sink takes no fields, so each field is appended to the message as "
        // name=value".
        std::string text(message);
        for (const Field& f : field_span)
          fmt::format_to(std::back_inserter(text), " {}={}", f.name, f.value);
        (*sink)(level, target, text);
      }
    }
  }
  // Before init, g_logger is null and records reach only the test sink.
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->write(level, target, message, field_span);
  }
}

// Does nothing before init. Whether the queues emptied in time is not reported.
void flush(int timeout_ms) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->flush(std::chrono::milliseconds(timeout_ms));
  }
}

// An empty function removes the sink. is_set is stored under the lock, so it always agrees with
// slot.sink.
void set_test_sink(TestSink sink) {
  SinkSlot& slot = sink_slot();
  std::shared_ptr<const TestSink> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::exchange(slot.sink,
                        sink ? std::make_shared<const TestSink>(std::move(sink)) : nullptr);
    slot.is_set.store(slot.sink != nullptr, std::memory_order_release);
  }
}  // `old` goes here, outside the lock

}  // namespace mk::logging

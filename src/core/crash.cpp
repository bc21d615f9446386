#include "core/crash.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

#ifndef MK_APP_VERSION
#error "MK_APP_VERSION must be defined by the build"
#endif

namespace mk::crash {
namespace {

constexpr std::string_view kAppVersion = MK_APP_VERSION;
constexpr std::string_view kUnknownPanic = "unknown panic";
constexpr std::string_view kUnknownLocation = "unknown";
constexpr int kPanicLogFlushMs = 1000;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

// Built once at install time and never freed, so that the hook only reads it.
struct ReportPaths {
  std::string crash_dir;    // <data_dir>/crash
  std::string report;       // <crash_dir>/last_panic.json
  std::string temp_prefix;  // <report>.tmp. (the writing thread's id follows)
};

std::atomic<const ReportPaths*> g_paths{nullptr};
std::atomic<WallSecondsFn> g_clock{nullptr};
// Set once a report of this process's end is written, so that the abort that follows a panic or
// an uncaught exception does not replace it with "fatal signal SIGABRT".
std::atomic<bool> g_reported{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[kSignalCount];
// Lets the handler run after the installing thread overflowed its stack.
alignas(16) char g_alt_stack[64 * 1024];

constexpr std::size_t kMaxDecimalDigits = 20;  // of a 64-bit value

// Writes `value` in decimal into `out` without allocating; the number of digits.
std::size_t decimal(std::uint64_t value, char (&out)[kMaxDecimalDigits]) {
  char reversed[kMaxDecimalDigits];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// Buffered writes to a file descriptor, without allocation; remembers the first failure.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  void raw(std::string_view s) {
    for (char c : s) put(c);
  }

  void put(char c) {
    if (len_ == sizeof(buf_)) drain();
    buf_[len_++] = c;
  }

  // A JSON string; invalid UTF-8 becomes U+FFFD so that the report stays readable.
  void json_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
      const utf8::Step step = utf8::step(p + i, s.size() - i);
      if (!step.valid) {
        raw("\xEF\xBF\xBD");
      } else if (step.length > 1) {
        raw(s.substr(i, step.length));
      } else {
        const unsigned char c = p[i];
        switch (c) {
          case '"':
            raw("\\\"");
            break;
          case '\\':
            raw("\\\\");
            break;
          case '\b':
            raw("\\b");
            break;
          case '\f':
            raw("\\f");
            break;
          case '\n':
            raw("\\n");
            break;
          case '\r':
            raw("\\r");
            break;
          case '\t':
            raw("\\t");
            break;
          default:
            if (c < 0x20) {
              raw("\\u00");
              put(kHex[c >> 4]);
              put(kHex[c & 0xF]);
            } else {
              put(static_cast<char>(c));
            }
        }
      }
      i += step.length;
    }
    put('"');
  }

  void number(std::uint64_t value) {
    char text[kMaxDecimalDigits];
    raw(std::string_view(text, decimal(value, text)));
  }

  bool finish() {
    drain();
    return ok_;
  }

 private:
  void drain() {
    std::size_t done = 0;
    while (ok_ && done < len_) {
      const ssize_t n = ::write(fd_, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    len_ = 0;
  }

  int fd_;
  char buf_[512];
  std::size_t len_ = 0;
  bool ok_ = true;
};

// Appends to a fixed buffer; false once it would overflow.
struct PathBuilder {
  char buf[PATH_MAX];
  std::size_t len = 0;
  bool ok = true;

  void add(std::string_view s) {
    if (len + s.size() >= sizeof(buf)) {
      ok = false;
      return;
    }
    std::memcpy(buf + len, s.data(), s.size());
    len += s.size();
    buf[len] = '\0';
  }
  void add_number(std::uint64_t value) {
    char text[kMaxDecimalDigits];
    add(std::string_view(text, decimal(value, text)));
  }
};

// mkdir -p with permission bits 0777 (narrowed by the umask).
bool make_dirs(std::string_view dir) {
  PathBuilder path;
  path.add(dir);
  if (!path.ok || path.len == 0) return false;
  for (std::size_t i = 1; i < path.len; ++i) {
    if (path.buf[i] != '/') continue;
    path.buf[i] = '\0';
    ::mkdir(path.buf, 0777);  // existing parents are fine; the last step tells
    path.buf[i] = '/';
  }
  if (::mkdir(path.buf, 0777) == 0) return true;
  struct stat st;
  return errno == EEXIST && ::stat(path.buf, &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t unix_seconds_or_zero() {
  std::int64_t secs = 0;
  if (WallSecondsFn clock = g_clock.load(std::memory_order_acquire)) {
    secs = clock();
  } else {
    struct timespec ts;
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    secs = ts.tv_sec;
  }
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Writes the report. Safe in a signal handler: no allocation, no lock; any failure is silent.
void write_report(std::string_view message, std::string_view location) noexcept {
  const ReportPaths* paths = g_paths.load(std::memory_order_acquire);
  if (paths == nullptr || !make_dirs(paths->crash_dir)) return;
  // Each thread writes its own temporary file, so two panics at once cannot mix their bytes.
  PathBuilder temp;
  temp.add(paths->temp_prefix);
  temp.add_number(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  if (!temp.ok) return;
  const int fd = ::open(temp.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  FdWriter out(fd);
  out.raw("{\"app_version\":");
  out.json_string(kAppVersion);
  out.raw(",\"message\":");
  out.json_string(message);
  out.raw(",\"os\":\"linux\",\"panic_location\":");
  out.json_string(location);
  out.raw(",\"timestamp\":");
  out.number(unix_seconds_or_zero());
  out.put('}');
  bool ok = out.finish();
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.buf, paths->report.c_str()) != 0) ::unlink(temp.buf);
}

std::string_view signal_message(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "fatal signal SIGSEGV";
    case SIGBUS:
      return "fatal signal SIGBUS";
    case SIGFPE:
      return "fatal signal SIGFPE";
    case SIGILL:
      return "fatal signal SIGILL";
    case SIGABRT:
      return "fatal signal SIGABRT";
  }
  return "fatal signal";
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!g_reported.exchange(true)) write_report(signal_message(sig), kUnknownLocation);

  // Hand the signal on to the handler that was there before (the default one ends the process).
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] != sig) continue;
    struct sigaction previous = g_previous_actions[i];
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
      previous.sa_handler = SIG_DFL;  // an ignored fault would only repeat forever
    }
    ::sigaction(sig, &previous, nullptr);
  }
  // A fault repeats when the handler returns and meets the previous handler then; a signal that
  // was sent (raise, abort, kill) has to be sent again. It stays pending until we return.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  std::string message(kUnknownPanic);
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& text) {
      message = text;
    } catch (const char* text) {
      message = text != nullptr ? text : kUnknownPanic;
    } catch (...) {
    }
  }
  if (!g_reported.exchange(true)) write_report(message, kUnknownLocation);
  logging::flush(kPanicLogFlushMs);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_handlers() {
  g_previous_terminate = std::set_terminate(on_terminate);

  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof(g_alt_stack);
    ::sigaltstack(&alt, nullptr);
  }

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
}

}  // namespace

void install_panic_hook(std::filesystem::path data_dir) {
  const std::filesystem::path crash_dir = data_dir / "crash";
  const std::filesystem::path report = crash_dir / "last_panic.json";
  // Never freed: a hook running on another thread may still read the previous paths.
  g_paths.store(new ReportPaths{crash_dir.string(), report.string(), report.string() + ".tmp."},
                std::memory_order_release);
  static std::once_flag once;
  std::call_once(once, install_handlers);
}

void panic(std::string message, std::source_location where) {
  const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line());
  write_report(message, location);
  g_reported.store(true);
  std::fprintf(stderr, "panic at %s: %s\n", location.c_str(), message.c_str());
  logging::flush(kPanicLogFlushMs);
  std::abort();
}

void fatal_exit(std::string message, std::source_location where) {
  const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line());
  write_report(message, location);
  g_reported.store(true);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  logging::flush(kPanicLogFlushMs);
  std::_Exit(kFatalExitStatus);
}

std::optional<std::string> take_report(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "crash" / "last_panic.json";
  std::string text;
  if (fs::read_file(path, text) || !utf8::is_valid(text)) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return text;
}

void set_wall_clock_for_testing(WallSecondsFn clock) {
  g_clock.store(clock, std::memory_order_release);
}

}  // namespace mk::crash

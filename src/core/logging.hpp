// core/logging.hpp: the process-wide structured logger.
//
// Every record has a level, a target (the emitting module's path under "mirekoda_recorder", e.g.
// "mirekoda_recorder::busy"), a message and optional named fields. A record that passes the filter
// is written to standard output and to the daily file "recorder.YYYY-MM-DD.log" (UTC dates).
//
//   namespace { constexpr std::string_view kLog = "mirekoda_recorder::busy"; }
//   MK_LOG_WARN(kLog, "busy: entry {} ({}) exceeded its TTL of {}", id, name, ttl);
//   mk::logging::log(Level::Info, kLog, "request done", {{"status", "200"}, {"ms", "12"}});
//
// The filter is "mirekoda_recorder=info,warn" unless the environment variable MIREKODA_LOG holds
// directives that parse (see `Filter`). Every record is formatted on the thread that logs it and
// handed to bounded queues (128000 lines each) that writer threads empty into standard output and
// the file; the caller never waits for either, and a line that finds its queue full is dropped.
// Queued lines are written at exit (`flush`, registered with atexit), waiting at most 2 s.
//
// Safe to call from any thread, before or after `init` (records before `init` are lost unless a
// test sink is installed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mk::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
};

// Sets up the logger once per process: the file writer in `log_dir` (or standard output only,
// after the fallback warning) and the filter. Later calls do nothing.
void init(const std::filesystem::path& log_dir);

// True when a record of this level and target passes the filter.
bool enabled(Level level, std::string_view target);

// Emits one record (the caller has checked `enabled` or accepts the check here).
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

// Flushes queued lines to the file, waiting at most `timeout_ms`. Called at exit.
void flush(int timeout_ms = 2000);

// Tests: every record that passes the filter is also handed to `sink`, synchronously on the
// thread that logs it, before `log` returns, so a test may assert right after the call. Works
// with or without `init`. Pass an empty function to remove it. The sink sees level, target and
// the formatted message (with the record's fields appended as " name=value"). The sink must not
// log, nor call `set_test_sink`.
using TestSink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_test_sink(TestSink sink);

// ------------------------------------------------------------------------------------------------
// The pieces `init` assembles. Public so that tests and benchmarks can build loggers of their own.

// The environment variable whose directives replace the default filter.
inline constexpr const char* kFilterEnv = "MIREKODA_LOG";
inline constexpr std::string_view kDefaultFilter = "mirekoda_recorder=info,warn";
// Lines each writer queue holds; a line that finds its queue full is dropped.
inline constexpr std::size_t kQueueLines = 128000;

// Which records are written. Directives are separated by commas; each is `target=level` (records
// whose target begins with `target`, a plain text prefix) or a bare `level` (every other target).
// Levels are trace, debug, info, warn, error and off, in any case. The longest matching target
// decides; a target no directive matches, without a bare level, is off.
class Filter {
 public:
  // Nothing when the text is empty or any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // "mirekoda_recorder=info,warn".
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int min_level;  // a Level, or kOff
  };
  static constexpr int kOff = 5;
  std::vector<Directive> directives_;  // longest target first
  int default_min_level_ = kOff;
};

// The filter for a value of MIREKODA_LOG (nullptr when unset): its directives when they parse,
// else the default.
Filter filter_for(const char* env_value);
// The filter of this process, from the environment.
Filter filter();

// Whether the console copy is coloured, given the value of NO_COLOR (nullptr when unset): only a
// non-empty value that is valid UTF-8 turns colours off.
bool colours_for(const char* no_color_value);

// One record as written, ended by a line feed:
// "2025-03-14T09:26:53.123456Z  WARN mirekoda_recorder::busy: message name=value".
// `coloured` adds the console's escape sequences (time dimmed, level in its colour, ...).
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool coloured);

// A source of wall-clock time; empty means std::chrono::system_clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Appender;
class DailyFile;

// Builds the daily log file for `log_dir`: "recorder.YYYY-MM-DD.log", one file per UTC day,
// opened for appending. Creates the folder if missing, prunes old files (when five or more regular
// files named "recorder*log" are there, the oldest by creation time, or by name where the file
// system keeps none, are deleted until four remain; failures are reported on standard error and
// do not stop anything) and opens today's file.
Appender build_appender(const std::filesystem::path& log_dir, WallClock clock = {});

// The daily log file. Used by one writer thread at a time.
class DailyFile {
 public:
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Appends `bytes` to the current day's file. At the first write of a new UTC day it prunes old
  // files and switches to that day's file; if that fails it says so on standard error and goes
  // on with the old file. A failed write loses the bytes.
  void write(std::string_view bytes);
  // The file written now.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Appender build_appender(const std::filesystem::path& log_dir, WallClock clock);
  DailyFile(std::filesystem::path dir, WallClock clock)
      : dir_(std::move(dir)), clock_(std::move(clock)) {}

  std::filesystem::path dir_;
  WallClock clock_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::chrono::system_clock::time_point next_day_;  // start of the UTC day after the open file's
};

// The daily file, or the text of the error that prevented it: "failed to create log directory: "
// or "failed to create log file: ", then the system's text and "(os error N)".
struct Appender {
  std::unique_ptr<DailyFile> file;
  std::string error;
};

// What a Logger is built from.
struct LoggerOptions {
  WallClock clock;                                // the records' time
  bool coloured = false;                          // colours in the console copy
  std::function<void(std::string_view)> console;  // receives console text; empty: no console copy
  std::unique_ptr<DailyFile> file;                // empty: no file copy
  std::size_t queue_lines = kQueueLines;          // per copy
};

// Formats records and writes them through one queue and writer thread per copy.
class Logger {
 public:
  explicit Logger(LoggerOptions options);
  // Writes what is queued, then stops the writer threads.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats the record on the calling thread and queues it for each copy; never waits for a
  // writer. Does not check any filter.
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields = {});
  // Waits until every line queued before the call is written, at most `timeout`. False on
  // time-out, or when called from a writer thread.
  bool flush(std::chrono::milliseconds timeout);
  // Lines dropped because the copy's queue was full.
  std::uint64_t dropped_console_lines() const;
  std::uint64_t dropped_file_lines() const;

 private:
  class Queue;
  WallClock clock_;
  bool coloured_;
  std::unique_ptr<DailyFile> file_;
  std::unique_ptr<Queue> console_queue_;
  std::unique_ptr<Queue> file_queue_;
};

}  // namespace mk::logging

#define MK_LOG_AT(level, target, ...)                                \
  do {                                                               \
    if (::mk::logging::enabled(level, target))                       \
      ::mk::logging::log(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define MK_LOG_TRACE(target, ...) MK_LOG_AT(::mk::logging::Level::Trace, target, __VA_ARGS__)
#define MK_LOG_DEBUG(target, ...) MK_LOG_AT(::mk::logging::Level::Debug, target, __VA_ARGS__)
#define MK_LOG_INFO(target, ...) MK_LOG_AT(::mk::logging::Level::Info, target, __VA_ARGS__)
#define MK_LOG_WARN(target, ...) MK_LOG_AT(::mk::logging::Level::Warn, target, __VA_ARGS__)
#define MK_LOG_ERROR(target, ...) MK_LOG_AT(::mk::logging::Level::Error, target, __VA_ARGS__)

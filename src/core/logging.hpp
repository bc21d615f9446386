// core/logging.hpp: the process-wide structured logger.
//
// Every record has a level, a target (the emitting module's path under "mirekoda_recorder", e.g.
// "mirekoda_recorder::busy"), a message and optional named fields. A record that passes the filter
// is written to standard output and, through a bounded queue and one writer thread, to the daily
// file "recorder.YYYY-MM-DD.log". Logging never blocks the caller on the disk: a line that finds
// the queue full is dropped.
//
//   namespace { constexpr std::string_view kLog = "mirekoda_recorder::busy"; }
//   MK_LOG_WARN(kLog, "busy: entry {} ({}) exceeded its TTL of {}", id, name, ttl);
//   mk::logging::log(Level::Info, kLog, "request done", {{"status", "200"}, {"ms", "12"}});
//
// Safe to call from any thread, before or after `init` (records before `init` are lost unless a
// test sink is installed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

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

// Tests: every record that passes the filter is also handed to `sink` (on the logging thread).
// Pass an empty function to remove it. The sink sees level, target and the formatted message.
using TestSink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_test_sink(TestSink sink);

}  // namespace mk::logging

#define MK_LOG_AT(level, target, ...)                                                 \
  do {                                                                                \
    if (::mk::logging::enabled(level, target))                                        \
      ::mk::logging::log(level, target, ::fmt::format(__VA_ARGS__));                  \
  } while (0)
#define MK_LOG_TRACE(target, ...) MK_LOG_AT(::mk::logging::Level::Trace, target, __VA_ARGS__)
#define MK_LOG_DEBUG(target, ...) MK_LOG_AT(::mk::logging::Level::Debug, target, __VA_ARGS__)
#define MK_LOG_INFO(target, ...) MK_LOG_AT(::mk::logging::Level::Info, target, __VA_ARGS__)
#define MK_LOG_WARN(target, ...) MK_LOG_AT(::mk::logging::Level::Warn, target, __VA_ARGS__)
#define MK_LOG_ERROR(target, ...) MK_LOG_AT(::mk::logging::Level::Error, target, __VA_ARGS__)

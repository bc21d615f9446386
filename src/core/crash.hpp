// core/crash.hpp: panics (the system's fatal internal errors) and the crash report.
//
// `panic` records the message and the place that raised it in `crash/last_panic.json` of the
// application data folder (once `install_panic_hook` ran), then ends the process. A panic raised
// on a thread started with rt::spawn_named is also fatal: an invariant is broken.
//
// The hook also records an uncaught exception (std::terminate) and the fatal signals SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT, then hands them on to the handler installed before it. The
// report is one compact JSON object:
//   {"app_version":"0.13.0","message":"...","os":"linux","panic_location":"file:line","timestamp":N}
// "timestamp" is whole unix seconds, 0 when the clock reads before 1970. A later report replaces
// an earlier one whole: it is written to a temporary file beside it and renamed over it, so a
// write that fails half-way leaves the earlier report intact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>

namespace mk::crash {

// Installs the crash hook (terminate handler and fatal-signal handlers) for `data_dir`. The path
// of the report is built here, once, so that the hook never allocates. Called once by setup; a
// later call only changes the folder.
void install_panic_hook(std::filesystem::path data_dir);

// Raises a panic with `message` at the caller's source location: writes the report, prints
// "panic at file:line: message" on standard error, writes queued log lines (waiting at most
// 1 s) and aborts. Does not return.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The exit status of the program's fatal stops.
inline constexpr int kFatalExitStatus = 101;

// Ends the process on a fatal error that the program itself ran into (a setup step that failed):
// writes the report with `message` and the caller's source location (once `install_panic_hook`
// ran), prints `message` on standard error, writes queued log lines (waiting at most 1 s) and
// exits with `kFatalExitStatus`. Does not return.
[[noreturn]] void fatal_exit(std::string message,
                             std::source_location where = std::source_location::current());

// The report's text, once: reads `crash/last_panic.json` as UTF-8 and deletes it. Nothing when
// there is no readable report; a file that is not valid UTF-8 is left where it is. The text is
// returned as read, not parsed.
std::optional<std::string> take_report(const std::filesystem::path& data_dir);

// Tests: the wall clock the hook reads, in unix seconds (negative before 1970). Must be safe to
// call from a signal handler. nullptr restores the real clock.
using WallSecondsFn = std::int64_t (*)() noexcept;
void set_wall_clock_for_testing(WallSecondsFn clock);

}  // namespace mk::crash

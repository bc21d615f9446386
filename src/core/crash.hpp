// core/crash.hpp: panics (the system's fatal internal errors) and the crash report.
//
// `panic` records the message and the place that raised it in `crash/last_panic.json` of the
// application data folder (once `install_panic_hook` ran), then ends the process. A panic raised
// on a thread started with rt::spawn_named is also fatal: an invariant is broken.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>

namespace mk::crash {

// Installs the crash hook (terminate handler and fatal-signal handlers) for `data_dir`. The path
// of the report is built here, once, so that the hook never allocates. Called once by setup.
void install_panic_hook(std::filesystem::path data_dir);

// Raises a panic with `message` at the caller's source location. Does not return.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The report's text, once: reads `crash/last_panic.json` as UTF-8 and deletes it. Nothing when
// there is no readable report.
std::optional<std::string> take_report(const std::filesystem::path& data_dir);

}  // namespace mk::crash

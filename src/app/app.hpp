// app/app.hpp: the process entry's work: the argument scan, the assembly of the desktop shell and
// its event loop.
//
// `run` reads the one flag "--hidden", hands a second start over to the running instance (and
// ends it with status 0), builds the application context on a thread with an 8 MiB stack,
// assembles the shell (plugins: single instance, start at login with "--hidden", opener,
// navigation guard, dialogs, updater, window state, file drop; then the window-event handler, the
// setup step and the command dispatcher) and gives the main thread to the shell's event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace mk::app {

// Runs the program; returns (or ends the process with) its exit status.
int run(int argc, char** argv);

// True when one of the arguments (the program's path first) is exactly "--hidden": no case
// folding, no prefix, no "=value".
bool hidden_flag(std::span<const std::string> args);

// The application data folder: "ru.mirekoda.recorder" in $XDG_DATA_HOME when that is an absolute
// path, else in ~/.local/share (the home folder from $HOME, else the password database). Fails
// when no home folder can be found. `getenv` is replaceable for tests.
Result<std::filesystem::path> app_data_dir(
    const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace mk::app

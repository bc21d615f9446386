// rt/thread.hpp: the one way to start a plain thread.
//
// The thread gets a name (Linux keeps 15 characters) and its body runs inside a catch-all: an
// exception that escapes is logged at ERROR with the thread's name and never ends the process.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace mk::rt {

// Starts `body` on a new thread named `name`. The caller owns (joins) the thread.
std::thread spawn_named(std::string name, std::function<void()> body);

// Runs `body`, logging instead of propagating any exception. Returns false when one escaped.
bool run_guarded(std::string_view what, const std::function<void()>& body) noexcept;

}  // namespace mk::rt

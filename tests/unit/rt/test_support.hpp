// Helpers for the runtime tests: a wait for a condition and the thread name (the log capture is
// support/log_capture.hpp).
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <pthread.h>

#include "support/log_capture.hpp"

namespace mk::rt::testing {

// Waits until `pred` holds, checking every millisecond, for states that signal no event
// (a thread retiring, a handler being destroyed).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The calling thread's name.
inline std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace mk::rt::testing

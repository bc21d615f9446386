// Helpers for the runtime tests: a log capture and a wait for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>

#include "core/logging.hpp"

namespace mk::rt::testing {

class LogCapture {
 public:
  struct Record {
    logging::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    logging::set_test_sink(
        [this](logging::Level level, std::string_view target, std::string_view message) {
          {
            std::lock_guard lock(mu_);
            records_.push_back({level, std::string(target), std::string(message)});
          }
          cv_.notify_all();
        });
  }
  ~LogCapture() { logging::set_test_sink({}); }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits until a record at `level` whose message contains `needle` was seen.
  bool wait_for(logging::Level level, std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        if (r.level == level && r.message.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

  // True when the logger in this build hands records to the sink (a probe record is seen).
  bool sink_works() {
    logging::log(logging::Level::Error, "mirekoda_recorder::rt", "log capture probe");
    return wait_for(logging::Level::Error, "log capture probe", std::chrono::seconds(2));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;  // guarded by mu_
};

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

// Collects the log records emitted while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.hpp"

namespace mk::testing {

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
          std::lock_guard lock(mu_);
          records_.push_back({level, std::string(target), std::string(message)});
        });
  }
  ~LogCapture() { logging::set_test_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // How many records carry exactly this message.
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mu_);
    return std::count_if(records_.begin(), records_.end(),
                         [&](const Record& r) { return r.message == message; });
  }
  // How many records start with this text.
  std::size_t count_prefix(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return std::count_if(records_.begin(), records_.end(),
                         [&](const Record& r) { return r.message.starts_with(prefix); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

}  // namespace mk::testing

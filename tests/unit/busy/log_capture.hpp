// Collects the log records of a test through the logger's test sink.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/logging.hpp"

namespace mk::testing {

struct LogRecord {
  logging::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    logging::set_test_sink(
        [this](logging::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mu_);
          records_.push_back({level, std::string(target), std::string(message)});
        });
    // The sink is only as good as the logger behind it; find out whether records reach it.
    MK_LOG_WARN("mirekoda_recorder::test", "log capture probe");
    std::lock_guard lock(mu_);
    available_ = !records_.empty();
    records_.clear();
  }
  ~LogCapture() { logging::set_test_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool available() const { return available_; }

  std::vector<LogRecord> take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;  // guarded by mu_
  bool available_ = false;
};

}  // namespace mk::testing

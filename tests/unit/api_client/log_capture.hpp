// Collects the log records of a test through the logger's test sink.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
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
  // Installs a sink that copies each record into records_ under mu_. The lambda captures this, so
  // a copy of the object would leave the logger calling into the original; that is why copying is
  // deleted below.
  LogCapture() {
    logging::set_test_sink(
        [this](logging::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mu_);
          records_.push_back({level, std::string(target), std::string(message)});
        });
  }
  // Hands the logger an empty sink in place of the lambda that captured this object.
  ~LogCapture() { logging::set_test_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so a caller can read it while other threads keep logging.
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Messages that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.message.find(part) != std::string::npos) out.push_back(r.message);
    }
    return out;
  }
  // Counts by building the whole matching list. An empty part matches every message, because
  // finding an empty view returns 0.
  std::size_t count(std::string_view part) const { return matching(part).size(); }
  bool any_contains(std::string_view part) const { return count(part) > 0; }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;  // guarded by mu_
};

}  // namespace mk::testing

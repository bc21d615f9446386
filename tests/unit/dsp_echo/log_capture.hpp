// Collects the log records emitted while it lives (the test sink runs on the logging thread).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"

namespace mk::audio::test {

// Installs itself as the logging test sink on construction and removes the sink on destruction.
// Copying is deleted because the installed callback captures this.
class LogCapture {
 public:
  struct Record {
    logging::Level level;
    std::string message;
  };

  LogCapture() {
    // The callback runs on the logging thread, so it appends under mu_, and every reader takes the
    // same lock. The middle argument is ignored.
    logging::set_test_sink([this](logging::Level level, std::string_view, std::string_view msg) {
      std::lock_guard lock(mu_);
      records_.push_back({level, std::string(msg)});
    });
  }
  ~LogCapture() { logging::set_test_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so callers can iterate while records keep arriving.
  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Records whose message contains `part`.
  std::vector<Record> matching(std::string_view part) const {
    std::vector<Record> out;
    for (auto& r : records())
      if (r.message.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  std::size_t count(std::string_view part) const { return matching(part).size(); }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace mk::audio::test

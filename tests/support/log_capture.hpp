// Collects the log records emitted while it lives, through the logger's test sink.
//
//   mk::testing::LogCapture logs;
//   ... code that logs ...
//   EXPECT_EQ(logs.count_exact("Recording rec-1 paused"), 1u);
//   EXPECT_TRUE(logs.wait_for(logging::Level::Error, "panicked"));  // a record from another thread
//
// One capture at a time: the logger has a single test sink. Safe to read from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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
  using Record = LogRecord;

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

  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records so far; the capture starts empty again.
  std::vector<Record> take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

  // Records whose message contains `part`.
  std::vector<Record> matching(std::string_view part) const {
    return select([&](const Record& r) { return r.message.find(part) != std::string::npos; });
  }
  // Messages that contain `part`.
  std::vector<std::string> messages_containing(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& r : matching(part)) out.push_back(std::move(r.message));
    return out;
  }
  // Messages of the records at `level`.
  std::vector<std::string> messages_at(logging::Level level) const {
    std::vector<std::string> out;
    for (auto& r : select([&](const Record& r) { return r.level == level; })) {
      out.push_back(std::move(r.message));
    }
    return out;
  }

  // Messages whose target is exactly `target`, at any level or only at `level`.
  std::vector<std::string> messages_from(std::string_view target) const {
    std::vector<std::string> out;
    for (auto& r : select([&](const Record& r) { return r.target == target; })) {
      out.push_back(std::move(r.message));
    }
    return out;
  }
  std::vector<std::string> messages_from(std::string_view target, logging::Level level) const {
    std::vector<std::string> out;
    for (auto& r :
         select([&](const Record& r) { return r.target == target && r.level == level; })) {
      out.push_back(std::move(r.message));
    }
    return out;
  }

  // The records of `target` as "ERROR message", "WARN message" or "INFO message" (info and below).
  std::vector<std::string> lines_from(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : select([&](const Record& r) { return r.target == target; })) {
      const char* tag = r.level == logging::Level::Error  ? "ERROR "
                        : r.level == logging::Level::Warn ? "WARN "
                                                          : "INFO ";
      out.push_back(tag + r.message);
    }
    return out;
  }

  // How many messages contain `part`.
  std::size_t count_containing(std::string_view part) const { return matching(part).size(); }
  bool any_contains(std::string_view part) const { return count_containing(part) > 0; }
  // How many messages are exactly `message`.
  std::size_t count_exact(std::string_view message) const {
    return select([&](const Record& r) { return r.message == message; }).size();
  }
  // How many messages start with `prefix`.
  std::size_t count_prefix(std::string_view prefix) const {
    return select([&](const Record& r) { return r.message.starts_with(prefix); }).size();
  }

  // Waits until a record at `level` whose message contains `needle` was seen.
  bool wait_for(logging::Level level, std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
        return r.level == level && r.message.find(needle) != std::string::npos;
      });
    });
  }

  // True when the logger in this build hands records to the sink: a probe record is seen. The
  // probe is not kept among the records.
  bool available() {
    constexpr std::string_view kProbe = "log capture probe";
    logging::log(logging::Level::Error, "mirekoda_recorder::test", kProbe);
    const bool seen = wait_for(logging::Level::Error, kProbe, std::chrono::seconds(2));
    std::lock_guard lock(mu_);
    std::erase_if(records_, [&](const Record& r) {
      return r.target == "mirekoda_recorder::test" && r.message == kProbe;
    });
    return seen;
  }

 private:
  template <class Pred>
  std::vector<Record> select(Pred pred) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    std::copy_if(records_.begin(), records_.end(), std::back_inserter(out), pred);
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;  // guarded by mu_
};

}  // namespace mk::testing

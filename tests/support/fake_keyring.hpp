// A credential-store entry whose behaviour a test scripts: holds a secret, fails, or hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/keyring.hpp"

namespace mk::testing {

class FakeKeyring final : public auth::KeyringEntry {
 public:
  auth::SecretRead read() override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hang_; });
    auth::SecretRead out;
    if (read_error_) {
      out.outcome = auth::SecretRead::Outcome::Error;
      out.error = *read_error_;
    } else if (secret_) {
      out.outcome = auth::SecretRead::Outcome::Found;
      out.secret = *secret_;
    } else {
      out.outcome = auth::SecretRead::Outcome::NoEntry;
    }
    return out;
  }

  auth::SecretWrite write(std::span<const std::uint8_t> secret) override {
    std::unique_lock lock(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hang_ && !hang_writes_; });
    if (write_error_) return auth::SecretWrite{*write_error_};
    secret_.emplace(secret.begin(), secret.end());
    return {};
  }

  // A secret that hangs stays silent until `release`; the calls made meanwhile answer then.
  void hang() {
    set([&] { hang_ = true; });
  }
  void hang_writes() {
    set([&] { hang_writes_ = true; });
  }
  void release() {
    set([&] {
      hang_ = false;
      hang_writes_ = false;
    });
  }
  void set_secret(std::optional<std::vector<std::uint8_t>> s) {
    set([&] { secret_ = std::move(s); });
  }
  void set_read_error(std::optional<std::string> e) {
    set([&] { read_error_ = std::move(e); });
  }
  void set_write_error(std::optional<std::string> e) {
    set([&] { write_error_ = std::move(e); });
  }

  std::optional<std::vector<std::uint8_t>> secret() const {
    std::lock_guard lock(mu_);
    return secret_;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits until `n` writes have begun (10 s at most).
  bool wait_writes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_ >= n; });
  }

 private:
  template <class F>
  void set(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<std::uint8_t>> secret_;  // guarded by mu_
  std::optional<std::string> read_error_;            // guarded by mu_
  std::optional<std::string> write_error_;           // guarded by mu_
  bool hang_ = false;                                // guarded by mu_
  bool hang_writes_ = false;                         // guarded by mu_
  int reads_ = 0;                                    // guarded by mu_
  int writes_ = 0;                                   // guarded by mu_
};

}  // namespace mk::testing

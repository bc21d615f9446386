// auth/keyring.hpp: one entry of the desktop's credential store (the Secret Service).
//
// `KeyringEntry` is the raw entry: read or write its secret, blocking for as long as the store
// takes. `keyring_with_timeout` runs one such call on a plain thread of its own and gives up after
// the time-out (3 s for the token store), since a secret service may never answer; the thread is
// left to end by itself and its late answer is dropped.
//
//   auto entry = secret_service_entry("mirekoda-recorder", "enc_key");
//   std::optional<SecretRead> r = keyring_with_timeout<SecretRead>(
//       [entry] { return entry->read(); }, std::chrono::seconds(3));
//
// The entry's calls block; each may be made from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/thread.hpp"

namespace mk::auth {

// What reading the secret gave.
struct SecretRead {
  enum class Outcome : std::uint8_t { Invalid = 0, Found, NoEntry, Error };
  Outcome outcome = Outcome::Invalid;
  std::vector<std::uint8_t> secret;  // Found
  std::string error;                 // Error: the store's text
};

// What writing the secret gave: nothing, or the store's error text.
struct SecretWrite {
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

class KeyringEntry {
 public:
  virtual ~KeyringEntry() = default;
  // Blocks until the store answers.
  virtual SecretRead read() = 0;
  // Stores `secret` as raw bytes, replacing any secret of the entry. Blocks until the store
  // answers.
  virtual SecretWrite write(std::span<const std::uint8_t> secret) = 0;
};

// The Secret Service entry with attributes service=`service`, username=`user` (libsecret, the
// default collection).
std::shared_ptr<KeyringEntry> secret_service_entry(std::string service, std::string user);

// Runs `op` on a new detached thread and waits for its result at most `timeout`. Nothing when it
// did not answer in time or ended without an answer (then the warning "Keyring operation timed
// out — secret service may be unavailable" is logged).
template <class T>
std::optional<T> keyring_with_timeout(std::function<T()> op, std::chrono::milliseconds timeout);

namespace detail {
void log_keyring_timeout();
}

template <class T>
std::optional<T> keyring_with_timeout(std::function<T()> op, std::chrono::milliseconds timeout) {
  // The one-slot channel between the thread and the waiter; whichever leaves last frees it.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;  // guarded by mu
    bool ended = false;      // guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  try {
    rt::spawn_named("mk-keyring", [slot, op = std::move(op)] {
      std::optional<T> value;
      rt::run_guarded("keyring call", [&] { value = op(); });
      {
        std::lock_guard lock(slot->mu);
        slot->value = std::move(value);
        slot->ended = true;
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    detail::log_keyring_timeout();
    return std::nullopt;
  }
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, timeout, [&] { return slot->ended; });
  if (!slot->value) {
    lock.unlock();
    detail::log_keyring_timeout();
    return std::nullopt;
  }
  return std::move(slot->value);
}

}  // namespace mk::auth

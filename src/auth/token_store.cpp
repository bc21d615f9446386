/*
 * Keeps the access and refresh tokens in memory and mirrors them to an encrypted file whose key
 * lives in the system keyring. Each `set_tokens` bumps a request counter, and one background
 * thread started by the constructor answers with a write of the tokens as they are then; it finds
 * or creates the key lazily. `flush` waits for the writes requested so far. When the keyring
 * cannot be reached at construction, the tokens stay in memory and `retry_startup_load` can read
 * the file later. `clear` empties memory and deletes the file under the same lock the writer
 * holds.
 */
#include "auth/token_store.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::auth {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::auth::token_store";

void log_no_key() { MK_LOG_WARN(kLog, "No encryption key available — tokens kept in memory only"); }

// One call at a time on the entry. A store that timed out may still land later; a read queued
// behind it then sees that key instead of "no entry", so a second key is never made over it.
class SerializedEntry final : public KeyringEntry {
 public:
  explicit SerializedEntry(std::shared_ptr<KeyringEntry> inner) : inner_(std::move(inner)) {}
  SecretRead read() override {
    std::lock_guard lock(mu_);
    return inner_->read();
  }
  SecretWrite write(std::span<const std::uint8_t> secret) override {
    std::lock_guard lock(mu_);
    return inner_->write(secret);
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<KeyringEntry> inner_;
};

}  // namespace

KeyLookup load_key_from_keyring(const std::shared_ptr<KeyringEntry>& entry,
                                std::chrono::milliseconds timeout) {
  KeyLookup out;
  // A timeout yields Unavailable, not Missing, so no fresh key is generated over one that may
  // still exist.
  auto read = keyring_with_timeout<SecretRead>([entry] { return entry->read(); }, timeout);
  if (!read) {
    out.kind = KeyLookup::Kind::Unavailable;
    return out;
  }
  switch (read->outcome) {
    case SecretRead::Outcome::Found:
      // A stored secret of any other length counts as Missing, so the next save generates a new
      // key and stores it over this one.
      if (read->secret.size() == out.key.size()) {
        std::copy(read->secret.begin(), read->secret.end(), out.key.begin());
        out.kind = KeyLookup::Kind::Found;
      } else {
        MK_LOG_WARN(kLog, "Keychain enc_key has wrong length — will be regenerated");
        out.kind = KeyLookup::Kind::Missing;
      }
      break;
    case SecretRead::Outcome::NoEntry:
      out.kind = KeyLookup::Kind::Missing;
      break;
    // Read errors leave the key Unavailable: nothing is generated, and the lookup stays pending
    // for a retry.
    case SecretRead::Outcome::Error:
    case SecretRead::Outcome::Invalid:
      MK_LOG_WARN(kLog, "Keyring error reading enc_key: {}", read->error);
      out.kind = KeyLookup::Kind::Unavailable;
      break;
  }
  return out;
}

bool store_key_in_keyring(const std::shared_ptr<KeyringEntry>& entry, const TokenKey& key,
                          std::chrono::milliseconds timeout) {
  // The key is captured by value, so a write that lands after the timeout still has a valid copy.
  auto written = keyring_with_timeout<SecretWrite>(
      [entry, key] { return entry->write(std::span<const std::uint8_t>(key)); }, timeout);
  // A key the store did not take is never used for the file: a later run could not read it back.
  if (!written) {
    MK_LOG_WARN(kLog, "Keyring timed out storing encryption key — tokens kept in memory only");
    return false;
  }
  if (!written->ok()) {
    MK_LOG_WARN(kLog, "Failed to store encryption key in keyring: {} — tokens kept in memory only",
                *written->error);
    return false;
  }
  return true;
}

// Memory-only store: with an empty path, loading, persisting and `clear` do no file work, and no
// persist thread is started.
TokenStore::TokenStore() : keyring_timeout_(kKeyringTimeout) {}

TokenStore::TokenStore(std::filesystem::path path, Options options)
    : path_(std::move(path)),
      keyring_(std::make_shared<SerializedEntry>(
          options.keyring ? std::move(options.keyring)
                          : secret_service_entry(kKeyringService, kKeyringUser))),
      keyring_timeout_(options.keyring_timeout) {
  // Blocks for up to the keyring timeout. Only Unavailable marks the lookup pending; Missing is
  // left to the first save, which creates the key.
  const KeyLookup lookup = load_key_from_keyring(keyring_, keyring_timeout_);
  if (lookup.kind == KeyLookup::Kind::Found) key_ = lookup.key;
  key_lookup_pending_.store(lookup.kind == KeyLookup::Kind::Unavailable, std::memory_order_release);
  load_tokens_from_file();
  // Started last, because the loop reads fields through `this`.
  persist_thread_ = rt::spawn_named("mk-tokens", [this] { persist_loop(); });
}

TokenStore::~TokenStore() {
  {
    // Set under the loop's mutex so its wait cannot miss it. A pending request is still written
    // before the loop returns: requested 3 and done 2 give one last pass.
    std::lock_guard lock(persist_mu_);
    stopping_ = true;
  }
  persist_cv_.notify_all();
  if (persist_thread_.joinable()) persist_thread_.join();
}

// The two tokens sit under separate locks, so a reader can briefly see the new access token with
// the old refresh token.
void TokenStore::set_tokens(std::string access_token, std::optional<std::string> refresh_token) {
  {
    std::unique_lock lock(access_mu_);
    access_token_ = std::move(access_token);
  }
  if (refresh_token) {
    std::unique_lock lock(refresh_mu_);
    refresh_token_ = std::move(refresh_token);
  }
  request_persist();
}

std::optional<std::string> TokenStore::get_access_token() const {
  std::shared_lock lock(access_mu_);
  return access_token_;
}

std::optional<std::string> TokenStore::get_refresh_token() const {
  std::shared_lock lock(refresh_mu_);
  return refresh_token_;
}

bool TokenStore::has_tokens() const {
  std::shared_lock lock(access_mu_);
  return access_token_.has_value();
}

bool TokenStore::has_key() const {
  std::shared_lock lock(key_mu_);
  return key_.has_value();
}

void TokenStore::clear() {
  {
    std::unique_lock lock(access_mu_);
    access_token_.reset();
  }
  {
    std::unique_lock lock(refresh_mu_);
    refresh_token_.reset();
  }
  if (path_.empty()) return;
  // Under file_mu_, so a write that read the old tokens has finished before the file goes.
  std::lock_guard lock(file_mu_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

bool TokenStore::needs_startup_retry() const {
  // A retry applies only with no tokens in memory, a lookup left pending by Unavailable, and
  // something at the path; symlink_status does not follow a link.
  if (has_tokens()) return false;
  if (!key_lookup_pending_.load(std::memory_order_relaxed)) return false;
  if (path_.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path_, ec);
  return !ec && std::filesystem::exists(status);
}

bool TokenStore::retry_startup_load() {
  if (needs_startup_retry()) {
    const KeyLookup lookup = load_key_from_keyring(keyring_, keyring_timeout_);
    switch (lookup.kind) {
      case KeyLookup::Kind::Found:
        key_lookup_pending_.store(false, std::memory_order_release);
        {
          std::unique_lock lock(key_mu_);
          // A key that `ensure_key` set meanwhile is kept.
          if (!key_) key_ = lookup.key;
        }
        load_tokens_from_file();
        break;
      case KeyLookup::Kind::Missing:
        key_lookup_pending_.store(false, std::memory_order_release);
        break;
      case KeyLookup::Kind::Unavailable:
      case KeyLookup::Kind::Invalid:
        key_lookup_pending_.store(true, std::memory_order_release);
        break;
    }
  }
  // Also true when tokens were already present and nothing was retried.
  return has_tokens();
}

void TokenStore::load_tokens_from_file() {
  std::optional<TokenKey> key;
  {
    // The key is copied out so the file is read without holding key_mu_. A missing key, path or
    // readable file leaves the in-memory tokens untouched.
    std::shared_lock lock(key_mu_);
    key = key_;
  }
  if (!key || path_.empty()) return;
  auto tokens = secret_file::read_tokens(path_, *key);
  if (!tokens) return;
  {
    std::unique_lock lock(access_mu_);
    access_token_ = std::move(tokens->access_token);
  }
  std::unique_lock lock(refresh_mu_);
  refresh_token_ = std::move(tokens->refresh_token);
}

bool TokenStore::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(persist_mu_);
  // Only requests made before this call count. With requested 5 and done 4, it returns true once
  // the loop records 5, or false on timeout.
  const std::uint64_t target = persist_requested_;
  return persist_cv_.wait_for(lock, timeout, [&] { return persist_done_ >= target; });
}

void TokenStore::request_persist() {
  // With an empty path both counters stay 0, so `flush` returns true at once.
  if (path_.empty()) return;
  {
    std::lock_guard lock(persist_mu_);
    ++persist_requested_;
  }
  persist_cv_.notify_all();
}

void TokenStore::persist_loop() {
  std::unique_lock lock(persist_mu_);
  while (true) {
    // Requests coalesce: with requested 7 and done 4, one pass covers all and done becomes 7.
    persist_cv_.wait(lock, [&] { return stopping_ || persist_requested_ != persist_done_; });
    if (persist_requested_ == persist_done_) return;  // stopping, nothing pending
    const std::uint64_t target = persist_requested_;
    // Unlocked during the write, so `set_tokens` and `flush` are not held up by keyring or disk.
    lock.unlock();
    // Each pass writes the tokens as they are then, so changes that came meanwhile are included.
    rt::run_guarded("token persist", [this] { persist(); });
    lock.lock();
    // Recorded even when the pass wrote nothing or failed, so `flush` reports that passes ran, not
    // that they succeeded.
    persist_done_ = target;
    persist_cv_.notify_all();
  }
}

std::optional<TokenKey> TokenStore::ensure_key() {
  {
    std::shared_lock lock(key_mu_);
    if (key_) return key_;
  }
  // Serializes creation so two saves cannot each generate and store a different key; the second
  // check sees the first one's result.
  std::lock_guard create(key_create_mu_);
  {
    std::shared_lock lock(key_mu_);
    if (key_) return key_;  // another save made or found it meanwhile
  }
  const KeyLookup lookup = load_key_from_keyring(keyring_, keyring_timeout_);
  switch (lookup.kind) {
    case KeyLookup::Kind::Found: {
      key_lookup_pending_.store(false, std::memory_order_release);
      std::unique_lock lock(key_mu_);
      key_ = lookup.key;
      return key_;
    }
    case KeyLookup::Kind::Missing: {
      key_lookup_pending_.store(false, std::memory_order_release);
      TokenKey fresh{};
      // RAND_bytes returns 1 on success; otherwise this pass has no key and writes nothing.
      if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
        log_no_key();
        return std::nullopt;
      }
      // The fresh key is adopted only after the keyring has taken it.
      if (!store_key_in_keyring(keyring_, fresh, keyring_timeout_)) return std::nullopt;
      std::unique_lock lock(key_mu_);
      key_ = fresh;
      return key_;
    }
    case KeyLookup::Kind::Unavailable:
    case KeyLookup::Kind::Invalid:
      break;
  }
  // Unavailable keeps the lookup pending, so a startup retry can still read the existing file.
  // This pass writes nothing.
  key_lookup_pending_.store(true, std::memory_order_release);
  log_no_key();
  return std::nullopt;
}

void TokenStore::persist() {
  if (!has_tokens()) return;
  const auto key = ensure_key();
  if (!key) return;
  // Taken after the key is obtained, so a slow keyring does not hold up `clear`.
  std::lock_guard lock(file_mu_);
  auto access = get_access_token();
  if (!access) return;  // signed out meanwhile: `clear` removed the file
  StoredTokens tokens{std::move(*access), get_refresh_token()};
  // A write failure is only logged; the tokens stay in memory and the next request tries again.
  if (auto written = secret_file::write_tokens(path_, *key, tokens); !written.ok()) {
    MK_LOG_WARN(kLog, "Failed to write token file: {}", written.error().message());
  }
}

}  // namespace mk::auth

// auth/token_store.hpp: the signed-in user's access and refresh tokens, for the whole process.
//
// The tokens live in memory, where every backend request reads the access token, and encrypted in
// the token file `tokens.enc` (auth/secret_file.hpp), so that a restart keeps the user signed in.
// The file's 32-byte key lives in the desktop's Secret Service (service "mirekoda-recorder", user
// "enc_key", the raw bytes), never on disk. Every Secret Service call runs on a thread of its own
// and is given up after 3 s; without a key the tokens stay in memory for this run only.
//
//   auto store = std::make_shared<TokenStore>(data_dir / "tokens.enc");   // reads key and file
//   store->set_tokens("at", "rt");             // memory now; key and file on the store's thread
//   std::optional<std::string> at = store->get_access_token();
//
// A key is only ever used for the file once the Secret Service accepted it, and a run creates at
// most one key at a time. `set_tokens` and `clear` never wait on the Secret Service: the key
// lookup and the file write run on the store's own persist thread, in order; `clear` deletes the
// file before it returns. The constructor and `retry_startup_load` block up to 3 s on the Secret
// Service (start-up and the blocking pool call them). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "auth/keyring.hpp"
#include "auth/secret_file.hpp"

namespace mk::auth {

inline constexpr const char* kKeyringService = "mirekoda-recorder";
inline constexpr const char* kKeyringUser = "enc_key";
inline constexpr std::chrono::milliseconds kKeyringTimeout{3000};

// The outcome of reading the key from the Secret Service.
struct KeyLookup {
  enum class Kind : std::uint8_t {
    Invalid = 0,
    Found,        // `key` holds it
    Missing,      // the store has no such entry, or its secret is not 32 bytes
    Unavailable,  // no answer in time, or another error of the store
  };
  Kind kind = Kind::Invalid;
  TokenKey key{};
};

// Reads the key through `keyring_with_timeout`; logs the wrong-length and read-error warnings.
KeyLookup load_key_from_keyring(const std::shared_ptr<KeyringEntry>& entry,
                                std::chrono::milliseconds timeout);
// Stores the key through `keyring_with_timeout`. True when the store accepted it; else false after
// the warning, which says that the tokens are kept in memory only.
bool store_key_in_keyring(const std::shared_ptr<KeyringEntry>& entry, const TokenKey& key,
                          std::chrono::milliseconds timeout);

struct TokenStoreOptions {
  std::shared_ptr<KeyringEntry> keyring;  // null: the Secret Service entry
  std::chrono::milliseconds keyring_timeout = kKeyringTimeout;
};

class TokenStore {
 public:
  using Options = TokenStoreOptions;

  // A store in memory only: no file, no Secret Service (tests and tools).
  TokenStore();
  // The store of `path` (tokens.enc): reads the key, then the file when the key allows. Never
  // fails and never creates a key. Blocks up to the key-read time-out.
  explicit TokenStore(std::filesystem::path path, Options options = {});
  // Finishes the pending file work, then stops the persist thread.
  ~TokenStore();

  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Replaces the access token and, when given, the refresh token (none keeps the stored one);
  // the file follows on the persist thread. Never fails.
  void set_tokens(std::string access_token, std::optional<std::string> refresh_token);
  std::optional<std::string> get_access_token() const;
  std::optional<std::string> get_refresh_token() const;
  // Forgets both tokens and deletes the token file (a missing file is fine). The key stays.
  void clear();
  // Whether an access token is in memory.
  bool has_tokens() const;

  // True exactly when no access token is held, the last key read ended without an answer (or with
  // a store error other than "no entry"), and the token file exists.
  bool needs_startup_retry() const;
  // When a retry is needed, reads the key again and, if found, loads the file. Blocks up to the
  // key-read time-out. True when an access token is held afterwards.
  bool retry_startup_load();

  bool key_lookup_pending() const { return key_lookup_pending_.load(std::memory_order_relaxed); }
  bool has_key() const;
  const std::filesystem::path& path() const { return path_; }

  // Waits until the file work for every change made before the call is done; false on time-out.
  bool flush(std::chrono::milliseconds timeout);

 private:
  void load_tokens_from_file();
  void request_persist();
  void persist_loop();
  void persist();
  std::optional<TokenKey> ensure_key();

  // Each lock guards one value; no operation holds two of them, nor any while it waits on the
  // Secret Service or the disk.
  mutable std::shared_mutex access_mu_;
  std::optional<std::string> access_token_;  // guarded by access_mu_
  mutable std::shared_mutex refresh_mu_;
  std::optional<std::string> refresh_token_;  // guarded by refresh_mu_
  mutable std::shared_mutex key_mu_;
  std::optional<TokenKey> key_;  // guarded by key_mu_; once set, never changed

  std::atomic<bool> key_lookup_pending_{false};
  const std::filesystem::path path_;  // empty: memory only
  const std::shared_ptr<KeyringEntry> keyring_;
  const std::chrono::milliseconds keyring_timeout_;

  // Serializes key creation, so two saves never make two keys.
  std::mutex key_create_mu_;
  // Held while the file is written or deleted, with the tokens read under it.
  std::mutex file_mu_;

  // The persist thread: runs `persist` while changes are pending.
  std::mutex persist_mu_;
  std::condition_variable persist_cv_;
  std::uint64_t persist_requested_ = 0;  // guarded by persist_mu_
  std::uint64_t persist_done_ = 0;       // guarded by persist_mu_
  bool stopping_ = false;                // guarded by persist_mu_
  std::thread persist_thread_;
};

}  // namespace mk::auth

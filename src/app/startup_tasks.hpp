// app/startup_tasks.hpp: the three background tasks that the setup step starts.
//
// - the secret-store retry: while the desktop's secret service has given no definite answer
//   although a token file exists, it retries reading the file key after 2, 4, 8, 15 and 30 s
//   (each delay counted from the end of the previous attempt) and emits "auth://tokens-restored"
//   once the tokens are back in memory;
// - the session-expired listener: every session-expiry signal of the backend client drops the
//   per-user state at once and becomes the event "auth://session-expired";
// - the recordings-folder fallback notice: 500 ms after start, "recordings_path_fallback" with
//   {"current", "previous"}.
// Each event goes to every window. Every function returns at once; the work runs on `executor`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "rt/broadcast.hpp"
#include "rt/executor.hpp"

namespace mk {
class AppState;
}
namespace mk::auth {
class TokenStore;
}

namespace mk::app {

// Sends an event to every window. Any thread.
using EmitFn = std::function<void(std::string event, nlohmann::json payload)>;
// The application state, or null while none is registered. Any thread.
using StateFn = std::function<std::shared_ptr<AppState>()>;

// The retry delays, in order.
inline constexpr std::chrono::seconds kSecretStoreRetryDelays[] = {
    std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(15), std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kFallbackNoticeDelay{500};

// What the retry needs of the token store.
struct SecretStoreRetry {
  // Reads the key once more and loads the token file when one came back (blocking); true when
  // an access token is in memory afterwards.
  std::function<bool()> retry_load;
  // True while the secret service has given no definite answer.
  std::function<bool()> still_needed;

  static SecretStoreRetry of(std::shared_ptr<auth::TokenStore> store);
};

// Starts the secret-store retry. Each attempt runs on the blocking pool; on success it logs
// "Tokens restored after keyring retry" and emits "auth://tokens-restored" (null). It ends after
// that, when the retry is no longer needed, or after the fifth attempt, silently.
void spawn_secret_store_retry(SecretStoreRetry retry, EmitFn emit, rt::Executor& executor);

// Starts the listener over `subscription` (taken right after the backend client was built).
// Each signal logs "auth: refresh rejected — session expired", unloads the per-user state of
// `state()` (`unload_user_state` of state/user_session.hpp; nothing while there is no state), and
// then emits "auth://session-expired" (null), so a page that reacts to the event finds the user's
// drafts and MCP clients already gone. It ends when the broadcast closes.
void spawn_session_expired_listener(rt::Subscription<std::monostate> subscription, StateFn state,
                                    EmitFn emit, rt::Executor& executor);

// {"current": ..., "previous": ...}, each path as text with bytes that are not UTF-8 replaced by
// U+FFFD; an empty `previous` is the empty text.
nlohmann::json fallback_payload(const std::filesystem::path& previous,
                                const std::filesystem::path& current);

// Emits "recordings_path_fallback" with `fallback_payload` after 500 ms.
void spawn_fallback_notice(std::filesystem::path previous, std::filesystem::path current,
                           EmitFn emit, rt::Executor& executor);

}  // namespace mk::app

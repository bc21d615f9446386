#include "app/startup_tasks.hpp"

#include <cstddef>
#include <exception>
#include <iterator>
#include <string_view>
#include <utility>

#include "auth/token_store.hpp"
#include "core/fs.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"
#include "state/user_session.hpp"

namespace mk::app {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder";
constexpr std::size_t kRetryAttempts = std::size(kSecretStoreRetryDelays);

struct RetryTask : std::enable_shared_from_this<RetryTask> {
  RetryTask(SecretStoreRetry r, EmitFn e, rt::Executor& ex)
      : retry(std::move(r)), emit(std::move(e)), executor(ex) {}

  // Waits the next delay, then attempts on the pool.
  void schedule() {
    auto self = shared_from_this();
    executor.after(kSecretStoreRetryDelays[attempts],
                   [self] { self->executor.spawn_blocking([self] { self->attempt(); }); });
  }

  void attempt() {
    ++attempts;
    // A failed attempt counts as "not yet" and says nothing: the next attempt, or the end of the
    // schedule, follows.
    bool restored = false;
    try {
      restored = retry.retry_load();
    } catch (...) {
    }
    if (restored) {
      MK_LOG_INFO(kLog, "Tokens restored after keyring retry");
      emit("auth://tokens-restored", nullptr);
      return;
    }
    if (attempts < kRetryAttempts && retry.still_needed()) schedule();
  }

  SecretStoreRetry retry;
  EmitFn emit;
  rt::Executor& executor;
  std::size_t attempts = 0;  // touched by one attempt at a time
};

}  // namespace

SecretStoreRetry SecretStoreRetry::of(std::shared_ptr<auth::TokenStore> store) {
  return SecretStoreRetry{
      .retry_load = [store] { return store->retry_startup_load(); },
      .still_needed = [store] { return store->needs_startup_retry(); },
  };
}

void spawn_secret_store_retry(SecretStoreRetry retry, EmitFn emit, rt::Executor& executor) {
  std::make_shared<RetryTask>(std::move(retry), std::move(emit), executor)->schedule();
}

void spawn_session_expired_listener(rt::Subscription<std::monostate> subscription, StateFn state,
                                    EmitFn emit, rt::Executor& executor) {
  // Held by pointer: the executor's function must be copyable and a subscription is not.
  auto sub = std::make_shared<rt::Subscription<std::monostate>>(std::move(subscription));
  executor.spawn_long("mk-session-exp", [sub, state = std::move(state), emit = std::move(emit)] {
    while (sub->recv()) {
      MK_LOG_INFO(kLog, "auth: refresh rejected — session expired");
      // The tokens are gone already; the user's drafts and MCP clients go with them, before the
      // pages hear of it. A failure here must not end the listener.
      try {
        if (std::shared_ptr<AppState> current = state ? state() : nullptr) {
          mk::unload_user_state(*current);
        }
      } catch (const std::exception& e) {
        MK_LOG_WARN(kLog, "auth: unloading the user's state failed: {}", e.what());
      }
      emit("auth://session-expired", nullptr);
    }
  });
}

nlohmann::json fallback_payload(const std::filesystem::path& previous,
                                const std::filesystem::path& current) {
  return nlohmann::json{{"current", fs::path_text_lossy(current)},
                        {"previous", fs::path_text_lossy(previous)}};
}

void spawn_fallback_notice(std::filesystem::path previous, std::filesystem::path current,
                           EmitFn emit, rt::Executor& executor) {
  executor.after(kFallbackNoticeDelay,
                 [payload = fallback_payload(previous, current), emit = std::move(emit)] {
                   emit("recordings_path_fallback", payload);
                 });
}

}  // namespace mk::app

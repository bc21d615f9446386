/*
 * Assembles a sign-in context from one `AppState`. `user_state_of` gathers the per-user pieces,
 * and both `sign_in_context` and `unload_user_state` use it. The session hooks are lambdas that
 * capture the state by reference, so each call reads the live state rather than a snapshot taken
 * when the context was built.
 */
#include "state/user_session.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "audio/preview.hpp"
#include "auth/token_store.hpp"

namespace mk {

auth::TokenStore& token_store_of(AppState& state) {
  // When the state holds no store, the client's store is dereferenced without a check, so the
  // client must hold one.
  return state.token_store ? *state.token_store : *state.api_client->token_store();
}

auth::UserState user_state_of(AppState& state) {
  return auth::UserState{
      .data_dir = state.data_dir,
      .draft_store = state.draft_store.get(),
      .paths_history = state.paths_history.get(),
      .client_registry = state.mcp_server.client_registry().get(),
      .plan_gate = state.mcp_server.plan_gate().get(),
  };
}

auth::SignIn sign_in_context(AppState& state, const auth::ShellHooks& shell,
                             const rt::Clock& clock) {
  return auth::SignIn{
      .api = state.api_client,
      .tokens = token_store_of(state),
      .busy = *state.busy_registry,
      .user = user_state_of(state),
      .default_target_org = state.default_target_org,
      .session = auth::SessionHooks{
          .recording_active =
              [&state] {
                std::lock_guard lock(state.recording_session.mu);
                return state.recording_session.session != nullptr;
              },
          .stop_preview =
              [&state] {
                std::lock_guard lock(state.preview_session.mu);
                // The preview is taken out of its slot under the lock, so a second call finds null
                // and stops nothing; the result of `stop` is ignored.
                auto preview = std::exchange(state.preview_session.session, nullptr);
                if (preview) (void)preview->stop();
              },
          .clear_plan_limits = [&state] { state.subscription_limits.clear_for_sign_out(); },
          .set_authenticated = [&state](bool v) { state.authenticated.store(v); },
      },
      .shell = shell,
      .clock = clock,
  };
}

void unload_user_state(AppState& state) { auth::unload_user_state(user_state_of(state)); }

}  // namespace mk

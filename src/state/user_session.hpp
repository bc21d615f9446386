// state/user_session.hpp: the sign-in's view of the application state.
//
// The sign-in (auth/sign_in.hpp) works on the services it is handed and on hooks for what lies
// above it; this builds both from the one `AppState`, so the sign-in never sees the state itself.
//
//   const auth::SignIn ctx = sign_in_context(*state, shell_hooks, executor.clock());
//   MK_TRY(auto profile, auth::login_oauth(ctx, provider));
#pragma once

#include "auth/sign_in.hpp"
#include "rt/clock.hpp"
#include "state/app_state.hpp"

namespace mk {

// The token store of `state` (the client's when the state holds none).
auth::TokenStore& token_store_of(AppState& state);

// The per-user pieces of `state`: the data folder, the drafts store, the recordings folder
// history, the MCP client registry and plan gate.
auth::UserState user_state_of(AppState& state);

// The context of one sign-in command over `state`. The session hooks look at the recording slot,
// stop the level preview, clear the subscription limits and set the `authenticated` flag.
// `state`, `shell` and `clock` must outlive the context.
auth::SignIn sign_in_context(AppState& state, const auth::ShellHooks& shell,
                             const rt::Clock& clock);

// The per-user state of `state` after its tokens are gone (a session the backend ended).
void unload_user_state(AppState& state);

}  // namespace mk

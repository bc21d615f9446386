// auth/sign_in.hpp: signing in and out, and the per-user state that goes with it.
//
// Every way of signing in (browser sign-in, e-mail login with or without a one-time code,
// registration) ends in `finish_login`: store the tokens, fetch the profile, then
// `activate_draft_store`, which switches the per-user state (MCP client registry and plan gate,
// drafts store, recordings folder) to the user. Sign-out and a dropped session undo it with
// `unload_user_state`.
//
//   auth::SignIn ctx = sign_in_context(*state, hooks, executor.clock());   // state/user_session
//   MK_TRY(auto reply, api::auth::login_email(*ctx.api, email, password));
//   MK_TRY(auto profile, auth::finish_login(ctx, reply.ok()));
//
// The sign-in knows nothing of the application state: it gets the services it uses and hooks for
// what lies above it (the shell, the session slots, the subscription limits). Every function here
// blocks its thread (backend requests, file work, waits): run it on the blocking pool, never on
// the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/models/auth.hpp"
#include "auth/oauth_callback.hpp"
#include "core/error.hpp"
#include "core/rw_cell.hpp"
#include "rt/cancel.hpp"
#include "rt/clock.hpp"

namespace mk::api {
class ApiClient;
}
namespace mk::busy {
class BusyRegistry;
}
namespace mk::storage {
namespace drafts {
class DraftStore;
}
namespace paths {
class PathsHistory;
}
}  // namespace mk::storage
namespace mk::mcp::auth {
class ClientRegistry;
}  // namespace mk::mcp::auth
namespace mk::mcp::gate {
class PlanGate;
}  // namespace mk::mcp::gate

namespace mk::auth {

class TokenStore;

// What the sign-in needs of the desktop shell. The command glue builds it from the application
// handle; tests give their own.
struct ShellHooks {
  // Sends an event to every page. Any thread.
  std::function<void(std::string event, nlohmann::json payload)> emit;
  // Opens an address with the desktop's default handler; returns once the launcher answered,
  // without waiting for the browser.
  std::function<Status(const std::string& url)> open_url;
  // Rebuilds the tray from the state (the signed-in flag among it).
  std::function<void()> update_tray;
  // Destroys the recording overlay window when it exists.
  std::function<void()> destroy_overlay;
  // Runs work in the background; nobody waits for it.
  std::function<void(std::function<void()>)> spawn;
};

// The user's local state that a sign-in switches and a sign-out drops. A null piece is skipped.
struct UserState {
  std::filesystem::path data_dir;  // the default recordings folder is data_dir/"recordings"
  storage::drafts::DraftStore* draft_store = nullptr;
  storage::paths::PathsHistory* paths_history = nullptr;
  mcp::auth::ClientRegistry* client_registry = nullptr;
  mcp::gate::PlanGate* plan_gate = nullptr;
};

// What the sign-out and the session checks touch in the application state above the sign-in.
// An empty hook is skipped.
struct SessionHooks {
  std::function<bool()> recording_active;       // a recording session is in its slot
  std::function<void()> stop_preview;           // takes the level preview out and stops it
  std::function<void()> clear_plan_limits;      // the signed-out user's subscription limits
  std::function<void(bool)> set_authenticated;  // the flag the tray reads
};

// One sign-in command's context.
struct SignIn {
  std::shared_ptr<api::ApiClient> api;
  TokenStore& tokens;
  busy::BusyRegistry& busy;
  UserState user;
  // The workspace picked as the default recording target; may be null.
  std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org;
  SessionHooks session;
  const ShellHooks& shell;
  const rt::Clock& clock;  // the waits of the retries, sign-out and browser sign-in
};

// --- Shared steps ----------------------------------------------------------------------------

// Stores the tokens (a missing refresh token keeps the stored one), fetches the profile with the
// retries after a sign-in, and activates the user's state. On a final failure of the fetch the
// tokens are kept (Network, RateLimited) or cleared (else); once no tokens are left, the per-user
// state is unloaded too.
Result<api::models::UserProfile> finish_login(const SignIn& ctx,
                                              const api::models::AuthResponse& auth);
Result<api::models::UserProfile> finish_login(const SignIn& ctx, std::string access_token,
                                              std::optional<std::string> refresh_token);

// Switches the MCP client registry, the plan gate, the drafts store and the recordings folder to
// `user_id`; falls back to the default recordings folder when the chosen one cannot be used (and
// then emits "recordings_path_fallback"); moves drafts of the flat layout into the user's
// folder; makes the user's folders private (0700, files 0600); repairs the drafts tree; closes
// the backend sessions of drafts still "recorded" in the background. Never fails: every failure
// is logged. When the store cannot be switched it is not left active for another user.
void activate_draft_store(const SignIn& ctx, std::int64_t user_id);

// The per-user state after the tokens are gone: the MCP client registry unloaded, the plan gate
// emptied, the drafts store unloaded.
void unload_user_state(const UserState& user);

// Restricts the user's folder under `root` (root/H) to its owner: the folder and the draft
// folders in it 0700, their files 0600. Links are never followed. Nothing when it is missing.
void make_user_dir_private(const std::filesystem::path& root, std::int64_t user_id);

// --- E-mail login, one-time code, registration --------------------------------------------------

// `LoginResult` as the page receives it.
Result<nlohmann::ordered_json> login_email(const SignIn& ctx, std::string_view email,
                                           std::string_view password);
Result<api::models::UserProfile> otp_confirm(const SignIn& ctx, std::string_view challenge_token,
                                             std::string_view code);
Result<api::models::OtpResendResponse> otp_resend(const SignIn& ctx,
                                                  std::string_view challenge_token);

struct RegisterForm {
  std::string full_name;
  std::string email;
  std::string password;
  bool did_accept_policy = false;
  bool did_accept_terms_of_use = false;
  bool did_accept_newsletter = false;
};
Result<api::models::UserProfile> register_account(const SignIn& ctx, RegisterForm form);
// Records the acceptance (with the token, one refresh on 498), then fetches the profile.
Result<api::models::UserProfile> accept_terms_of_use(const SignIn& ctx);

// --- Sign-out and session checks ----------------------------------------------------------------

// Waits up to 10 s for background draft checks, then decides: a hard busy entry refuses
// ("logout_blocked"), a soft one asks first ("logout_needs_confirm") unless `force`, which
// cancels them and waits up to 10 s. Then: preview stopped, default workspace cleared, MCP state
// unloaded, backend told, tokens dropped, subscription limits cleared, drafts store unloaded,
// overlay destroyed. Fails only with the two refusals, having changed nothing.
Status logout(const SignIn& ctx, bool force);

// The signed-in user, or none. Switches the per-user state to the user when the drafts store is
// inactive or belongs to someone else. Unauthorized drops the tokens and the per-user state and
// answers none; other errors keep everything. Without tokens, state left from a dropped session
// is unloaded.
Result<std::optional<api::models::UserProfile>> current_user(const SignIn& ctx);

bool has_tokens(const TokenStore& tokens);
void set_authenticated(const SignIn& ctx, bool authenticated);
bool health_check(const api::ApiClient& client);

// --- Browser sign-in -----------------------------------------------------------------------------

// The browser sign-in: listens on 127.0.0.1 (a free port), opens the provider's login page in
// the browser and waits for the one callback with this attempt's id, then finishes the sign-in
// with its tokens. A newer attempt ends this one ("auth.oauth.superseded"). The waits follow
// `ctx.clock`.
Result<api::models::UserProfile> login_oauth(const SignIn& ctx, std::string_view provider,
                                             const OAuthLimits& limits = {});

// The token of the newest browser sign-in that bound its listener, if any (tests).
std::optional<rt::CancellationToken> oauth_active_token();

}  // namespace mk::auth

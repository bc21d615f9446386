// Signing in and out: finishing a sign-in, the per-user activation, e-mail login with a one-time
// code, registration, sign-out, session checks, health and the browser sign-in.
#include "auth/sign_in.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/recording_sessions.hpp"
#include "auth/token_store.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "mcp/auth.hpp"
#include "mcp/gate.hpp"
#include "rt/busy.hpp"
#include "storage/drafts.hpp"
#include "storage/integrity.hpp"
#include "storage/migrations.hpp"
#include "storage/paths.hpp"

namespace mk::auth {
namespace {

namespace stdfs = std::filesystem;
using api::models::AuthResponse;
using api::models::UserProfile;

// The sign-in's log lines keep the target they have always had.
constexpr std::string_view kLog = "mirekoda_recorder::commands::auth";
// Bounds both waits in logout, for the draft checks to clear and for cancelled soft operations to
// stop; the warning texts say 10s and must follow it.
constexpr auto kLogoutWait = std::chrono::seconds(10);

std::string debug_path(const stdfs::path& p) { return debug_quote(fs::path_text_lossy(p)); }

// Restricts one entry to its owner; links are left alone (their target may be anyone's).
void restrict_mode(const stdfs::path& p, stdfs::perms mode) {
  // symlink_status inspects a link itself instead of following it; a failed lookup skips the entry
  // silently, while a failed permissions change is only logged.
  std::error_code ec;
  const auto type = stdfs::symlink_status(p, ec).type();
  if (ec || type == stdfs::file_type::symlink) return;
  stdfs::permissions(p, mode, stdfs::perm_options::replace, ec);
  if (ec) MK_LOG_WARN(kLog, "Cannot restrict {}: {}", debug_path(p), ec.message());
}

// Directories become 0700 and files 0600; perm_options::replace sets exactly these bits.
constexpr auto kPrivateDir = stdfs::perms::owner_all;
constexpr auto kPrivateFile = stdfs::perms::owner_read | stdfs::perms::owner_write;

// The drafts store was not switched to `user_id`: it must not stay active for someone else.
void leave_store_to_nobody_else(storage::drafts::DraftStore* store, std::int64_t user_id) {
  // A missing or inactive store needs nothing, and one still active for this same user is kept.
  if (!store || !store->is_active()) return;
  if (store->user_id() == user_id) return;
  MK_LOG_WARN(kLog, "Drafts store of another user unloaded");
  store->unload();
}

}  // namespace

// --- Shared steps ----------------------------------------------------------------------------

void make_user_dir_private(const stdfs::path& root, std::int64_t user_id) {
  // Walks two levels only: the user directory, its direct entries, and the regular files inside
  // each direct subdirectory; a missing user directory or a link in its place returns at once.
  const stdfs::path user_dir = root / storage::drafts::user_dir_name(user_id);
  std::error_code ec;
  if (stdfs::symlink_status(user_dir, ec).type() != stdfs::file_type::directory) return;
  restrict_mode(user_dir, kPrivateDir);
  // An iteration error ends the loop quietly, while an error on one entry only skips that entry.
  for (stdfs::directory_iterator it(user_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto type = it->symlink_status(entry_ec).type();
    if (entry_ec) continue;
    if (type == stdfs::file_type::regular) {
      restrict_mode(it->path(), kPrivateFile);
      continue;
    }
    if (type != stdfs::file_type::directory) continue;
    restrict_mode(it->path(), kPrivateDir);
    std::error_code inner_ec;
    for (stdfs::directory_iterator f(it->path(), inner_ec), f_end; !inner_ec && f != f_end;
         f.increment(inner_ec)) {
      std::error_code file_ec;
      if (f->symlink_status(file_ec).type() == stdfs::file_type::regular && !file_ec) {
        restrict_mode(f->path(), kPrivateFile);
      }
    }
  }
}

// Each member may be null; present ones are unloaded or cleared in turn.
void unload_user_state(const UserState& user) {
  if (user.client_registry) user.client_registry->unload();
  if (user.plan_gate) user.plan_gate->clear();
  if (user.draft_store) user.draft_store->unload();
}

// Switches every per-user piece to user_id: registry, plan gate, old flat layout migration, the
// recordings folder with fallbacks, privacy of folders, integrity check, then stopping left-over
// recording sessions.
void activate_draft_store(const SignIn& ctx, std::int64_t user_id) {
  const UserState& user = ctx.user;
  if (user.client_registry) user.client_registry->switch_user(user_id);
  if (user.plan_gate) user.plan_gate->clear();

  const stdfs::path default_root = user.data_dir / "recordings";
  // A failed migration is only logged; activation goes on with the folders as they are.
  if (auto moved = storage::drafts::migrate_flat_to_user_dir(default_root, user_id); !moved.ok()) {
    MK_LOG_WARN(kLog, "Flat-to-user migration failed: {}", moved.error().message());
  }

  auto save_fallback = [&] {
    if (!user.paths_history) return;
    if (auto saved = user.paths_history->set_current(default_root); !saved.ok()) {
      MK_LOG_WARN(kLog, "Не удалось сохранить откат пути: {}", saved.error().message());
    }
  };

  // Without a paths history, the default root under data_dir is the current folder.
  const stdfs::path current = user.paths_history ? user.paths_history->current() : default_root;
  stdfs::path in_use = current;
  std::optional<stdfs::path> given_up;
  // Only a custom folder is tested for writability; e.g. an unmounted "/mnt/usb/rec" switches
  // in_use to data_dir/recordings and remembers it as given up.
  if (!fs::same_path(current, default_root) && !storage::paths::is_writable(current)) {
    MK_LOG_WARN(kLog, "Папка записей {} недоступна на запись — откат на {}", debug_path(current),
                debug_path(default_root));
    in_use = default_root;
    given_up = current;
    save_fallback();
  }

  storage::drafts::DraftStore* store = user.draft_store;
  if (!store) {
    MK_LOG_ERROR(kLog, "Хранилище черновиков не активировано: {}", "no drafts store");
    return;
  }
  const std::vector<stdfs::path> history =
      user.paths_history ? user.paths_history->history() : std::vector<stdfs::path>{};
  // Up to two attempts: the chosen folder, then the default root; when the chosen one already is
  // the default, the first failure ends activation.
  if (auto switched = store->switch_user(user_id, in_use, history); !switched.ok()) {
    if (fs::same_path(in_use, default_root)) {
      MK_LOG_ERROR(kLog, "Хранилище черновиков не активировано: {}", switched.error().debug());
      leave_store_to_nobody_else(store, user_id);
      return;
    }
    if (auto second = store->switch_user(user_id, default_root, history); !second.ok()) {
      MK_LOG_ERROR(kLog, "Хранилище черновиков не активировано: {}", second.error().debug());
      leave_store_to_nobody_else(store, user_id);
      return;
    }
    // given_up must take the failed folder before in_use is reassigned to the default root below.
    MK_LOG_WARN(kLog, "switch_user упал на {} — откат на {}", debug_path(in_use),
                debug_path(default_root));
    save_fallback();
    given_up = in_use;
    in_use = default_root;
  }

  // Recordings of one account are nobody else's business on a shared computer.
  make_user_dir_private(in_use, user_id);
  // The default root and every history root also get their user directory restricted, each path
  // handled once via same_path.
  if (!fs::same_path(in_use, default_root)) make_user_dir_private(default_root, user_id);
  for (const auto& root : history) {
    if (!fs::same_path(root, in_use) && !fs::same_path(root, default_root)) {
      make_user_dir_private(root, user_id);
    }
  }

  // The event fires whether the folder was dropped for not being writable or after a failed
  // switch.
  if (given_up && ctx.shell.emit) {
    nlohmann::json payload = nlohmann::json::object();
    payload["current"] = fs::path_text_lossy(in_use);
    payload["previous"] = fs::path_text_lossy(*given_up);
    ctx.shell.emit("recordings_path_fallback", std::move(payload));
  }

  // Runs after the switch so it checks the store of this user and folder.
  const storage::drafts::IntegrityReport report =
      storage::drafts::integrity_check(*store, ctx.clock);
  MK_LOG_INFO(kLog,
              "Integrity check: recovered_orphans={}, missing_recordings={}, fixed_paths={}, "
              "removed_empty_dirs={}",
              report.recovered_orphans, report.missing_recordings, report.fixed_paths,
              report.removed_empty_dirs);

  // Recorded drafts still tied to a recording session get that session stopped in the background;
  // each call's result is ignored.
  std::vector<std::string> sessions;
  for (const auto& draft : store->list()) {
    if (draft.status == storage::drafts::DraftStatus::Recorded && draft.recording_session_id) {
      sessions.push_back(*draft.recording_session_id);
    }
  }
  // Without a spawn hook the sessions are left as they are.
  if (sessions.empty() || !ctx.shell.spawn) return;
  ctx.shell.spawn([client = ctx.api, sessions = std::move(sessions)] {
    for (const auto& id : sessions) (void)api::recording_session_stop(*client, id);
  });
}

Result<UserProfile> finish_login(const SignIn& ctx, std::string access_token,
                                 std::optional<std::string> refresh_token) {
  // The tokens are stored before the profile is fetched; if the fetch fails and tokens remain, the
  // user state is left untouched.
  ctx.tokens.set_tokens(std::move(access_token), std::move(refresh_token));
  auto profile = api::auth::get_user_after_login(*ctx.api, ctx.clock);
  if (!profile.ok()) {
    // The fetch dropped the tokens: nothing may stay switched to whoever was signed in before.
    if (!ctx.tokens.has_tokens()) unload_user_state(ctx.user);
    return profile;
  }
  // Activates even when the store is already active for this user, unlike current_user, which
  // checks first.
  activate_draft_store(ctx, profile->id);
  return profile;
}

Result<UserProfile> finish_login(const SignIn& ctx, const AuthResponse& auth) {
  return finish_login(ctx, auth.access_token, auth.refresh_token);
}

// --- E-mail login, one-time code, registration --------------------------------------------------

Result<nlohmann::ordered_json> login_email(const SignIn& ctx, std::string_view email,
                                           std::string_view password) {
  // A reply that is not ok carries a one-time-code challenge; it is returned as is and nothing
  // local changes until otp_confirm completes the login.
  MK_TRY(api::models::OtpLoginResponse reply, api::auth::login_email(*ctx.api, email, password));
  if (!reply.is_ok()) return to_json(api::models::LoginResult{reply.challenge()});
  MK_TRY(UserProfile profile, finish_login(ctx, reply.ok()));
  return to_json(api::models::LoginResult{std::move(profile)});
}

Result<UserProfile> otp_confirm(const SignIn& ctx, std::string_view challenge_token,
                                std::string_view code) {
  MK_TRY(AuthResponse auth, api::auth::otp_confirm(*ctx.api, challenge_token, code));
  return finish_login(ctx, auth);
}

Result<api::models::OtpResendResponse> otp_resend(const SignIn& ctx,
                                                  std::string_view challenge_token) {
  return api::auth::otp_resend(*ctx.api, challenge_token);
}

Result<UserProfile> register_account(const SignIn& ctx, RegisterForm form) {
  const auto request = api::auth::make_register_request(
      std::move(form.full_name), std::move(form.email), std::move(form.password),
      form.did_accept_policy, form.did_accept_terms_of_use, form.did_accept_newsletter);
  MK_TRY(AuthResponse auth, api::auth::register_account(*ctx.api, request));
  return finish_login(ctx, auth);
}

// Returns a fresh profile without reactivating any user state.
Result<UserProfile> accept_terms_of_use(const SignIn& ctx) {
  MK_TRY_STATUS(api::auth::accept_terms_of_use(*ctx.api));
  return api::auth::get_user(*ctx.api);
}

// --- Sign-out and session checks ----------------------------------------------------------------

Status logout(const SignIn& ctx, bool force) {
  busy::BusyRegistry& registry = ctx.busy;

  static constexpr busy::BusyKind kDraftChecks[] = {
      busy::BusyKind::DraftSync, busy::BusyKind::DraftResolve, busy::BusyKind::DraftCheckStale};
  // A timeout only logs; the logout decision below still sees whatever is running.
  if (!registry.wait_until_clear(kDraftChecks, kLogoutWait)) {
    MK_LOG_WARN(kLog, "logout: background draft check still running after 10s");
  }

  // A missing recording_active hook counts as no recording.
  const bool recording_active = ctx.session.recording_active && ctx.session.recording_active();

  const busy::LogoutDecision decision =
      busy::decide_logout(registry.snapshot(), force, recording_active);
  // Blocked and NeedsConfirm return before anything is torn down, carrying the operation kinds as
  // the "kinds" parameter.
  switch (decision.outcome) {
    case busy::LogoutDecision::Outcome::Blocked: {
      const std::string kinds = busy::kinds_param(decision.kinds);
      MK_LOG_INFO(kLog, "logout blocked: {}", kinds);
      return AppError::api(ApiErrorCode("logout_blocked").with_param("kinds", kinds));
    }
    case busy::LogoutDecision::Outcome::NeedsConfirm:
      return AppError::api(ApiErrorCode("logout_needs_confirm")
                               .with_param("kinds", busy::kinds_param(decision.kinds)));
    case busy::LogoutDecision::Outcome::Proceed:
      break;
  }

  // Only a forced logout cancels soft operations, and waits only when at least one was cancelled.
  if (force) {
    if (const std::uint64_t cancelled = registry.cancel_soft(); cancelled > 0) {
      if (!registry.wait_soft_stopped(kLogoutWait)) {
        MK_LOG_WARN(kLog, "logout: {} soft operation(s) did not stop within 10s — proceeding",
                    cancelled);
      }
    }
  }

  if (ctx.session.stop_preview) ctx.session.stop_preview();

  // Local state is cleared before the backend sign-out call, and the stored tokens only after it.
  if (ctx.default_target_org) ctx.default_target_org->set(std::nullopt);
  if (ctx.user.client_registry) ctx.user.client_registry->unload();
  if (ctx.user.plan_gate) ctx.user.plan_gate->clear();
  api::auth::logout(*ctx.api);
  ctx.tokens.clear();
  // One user's plan must never limit the next user's recordings.
  if (ctx.session.clear_plan_limits) ctx.session.clear_plan_limits();
  if (ctx.user.draft_store) ctx.user.draft_store->unload();
  if (ctx.shell.destroy_overlay) ctx.shell.destroy_overlay();
  return ok_status();
}

Result<std::optional<UserProfile>> current_user(const SignIn& ctx) {
  storage::drafts::DraftStore* store = ctx.user.draft_store;
  MK_LOG_INFO(kLog, "auth_current_user called");
  // No tokens: returns no user instead of an error.
  if (!ctx.tokens.has_tokens()) {
    MK_LOG_INFO(kLog, "No tokens found, returning None");
    // A session the backend ended (its refresh refused) leaves no tokens but may leave the
    // user's state switched in.
    if (store && store->is_active()) unload_user_state(ctx.user);
    return std::optional<UserProfile>();
  }
  MK_LOG_INFO(kLog, "Tokens found, fetching user...");
  auto profile = api::auth::get_user(*ctx.api);
  if (profile.ok()) {
    MK_LOG_INFO(kLog, "User fetched: id={}", profile->id);
    // Activation runs only when the store is not already active for this user, so repeated calls
    // skip the migration and integrity work.
    const bool active_for_user = store && store->is_active() && store->user_id() == profile->id;
    if (!active_for_user) activate_draft_store(ctx, profile->id);
    return std::optional<UserProfile>(std::move(profile).value());
  }
  // Only an unauthorized reply signs the user out locally; other failures are returned with the
  // tokens kept.
  if (is_unauthorized(profile.error())) {
    MK_LOG_INFO(kLog, "Unauthorized, clearing tokens");
    ctx.tokens.clear();
    unload_user_state(ctx.user);
    return std::optional<UserProfile>();
  }
  MK_LOG_ERROR(kLog, "Failed to fetch user: {}", profile.error().debug());
  return std::move(profile).error();
}

bool has_tokens(const TokenStore& tokens) { return tokens.has_tokens(); }

void set_authenticated(const SignIn& ctx, bool authenticated) {
  if (ctx.session.set_authenticated) ctx.session.set_authenticated(authenticated);
  if (ctx.shell.update_tray) ctx.shell.update_tray();
}

bool health_check(const api::ApiClient& client) { return api::auth::health(client); }

// --- Browser sign-in -----------------------------------------------------------------------------

namespace {

// The newest browser sign-in that bound its listener; a newer one cancels it.
std::mutex g_active_mu;
// Holds the token of the newest browser sign-in, so the next one can cancel it.
std::optional<rt::CancellationToken> g_active;  // guarded by g_active_mu

}  // namespace

std::optional<rt::CancellationToken> oauth_active_token() {
  // Returns a copy taken under the lock.
  std::lock_guard lock(g_active_mu);
  return g_active;
}

Result<api::models::UserProfile> login_oauth(const SignIn& ctx, std::string_view provider,
                                             const OAuthLimits& limits) {
  MK_TRY(std::unique_ptr<OAuthCallbackServer> server, OAuthCallbackServer::bind());
  // A random callback id is embedded in the back address, so the listener answers only this
  // attempt's "/{id}/auth-callback" path.
  const std::string callback_id = uuid::v4_simple();
  const std::string back_address =
      fmt::format("http://127.0.0.1:{}/{}", server->port(), callback_id);
  const std::string fingerprint = uuid::v4_simple().substr(0, 16);
  const std::string address =
      oauth_login_address(ctx.api->base_url(), provider, back_address, fingerprint);

  rt::CancellationToken token;
  {
    std::lock_guard lock(g_active_mu);
    // Registering under the lock means at most one attempt stays registered; the older one sees
    // its token cancelled and ends as Superseded.
    if (g_active) g_active->cancel();  // ends the previous attempt
    g_active = token;
  }

  MK_TRY_STATUS(server->serve(callback_id, token, limits, ctx.clock));

  MK_LOG_INFO(kLog, "OAuth: waiting for the callback on port {}", server->port());
  // On failure the listener is ended by the cancelled token and the server's destructor.
  if (auto opened = ctx.shell.open_url(address); !opened.ok()) {
    token.cancel();
    return AppError::internal(fmt::format("Failed to open browser: {}", opened.error().message()));
  }

  // The token is cancelled and the listener stopped before the outcome is used, so the port is
  // closed either way.
  CallbackWait ended = server->wait(token, ctx.clock, limits.callback_wait);
  token.cancel();
  server->stop();
  {
    std::lock_guard lock(g_active_mu);
    // Resets only a cancelled token; a newer attempt that registered meanwhile keeps its live one.
    if (g_active && g_active->is_cancelled()) g_active.reset();
  }

  switch (ended.end) {
    case CallbackWait::End::Superseded:
      return AppError::api(ApiErrorCode("auth.oauth.superseded"));
    case CallbackWait::End::TimedOut:
      return AppError::internal("OAuth timeout — browser auth took too long");
    case CallbackWait::End::Closed:
    case CallbackWait::End::Invalid:
      return AppError::internal("OAuth callback channel closed");
    case CallbackWait::End::Outcome:
      break;
  }
  // With End::Outcome the outcome is always set; a failure reports the callback's text.
  if (const auto* failure = std::get_if<CallbackFailure>(&*ended.outcome)) {
    return AppError::internal(fmt::format("OAuth error: {}", failure->text));
  }
  auto& success = std::get<CallbackSuccess>(*ended.outcome);
  return finish_login(ctx, std::move(success.access_token), std::move(success.refresh_token));
}

}  // namespace mk::auth

// The sign-in's commands: finishing a sign-in, the per-user activation, e-mail login with a
// one-time code, registration, sign-out, session checks and health; the rows close the file.
#include "commands/auth.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/auth.hpp"
#include "core/json.hpp"
#include "api/recording_session.hpp"
#include "rt/executor.hpp"
#include "audio/preview.hpp"
#include "auth/token_store.hpp"
#include "commands/table.hpp"
#include "rt/busy.hpp"
#include "core/fs.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/window.hpp"
#include "storage/drafts.hpp"
#include "storage/integrity.hpp"
#include "storage/migrations.hpp"
#include "storage/paths.hpp"

namespace mk::commands::auth {
namespace {

namespace stdfs = std::filesystem;
using api::models::AuthResponse;
using api::models::UserProfile;

constexpr std::string_view kLog = "mirekoda_recorder::commands::auth";
constexpr auto kLogoutWait = std::chrono::seconds(10);

mk::auth::TokenStore& tokens(const AppState& state) {
  return state.token_store ? *state.token_store : *state.api_client->token_store();
}

std::string debug_path(const stdfs::path& p) { return debug_quote(fs::path_text_lossy(p)); }

// Restricts one entry to its owner; links are left alone (their target may be anyone's).
void restrict_mode(const stdfs::path& p, stdfs::perms mode) {
  std::error_code ec;
  const auto type = stdfs::symlink_status(p, ec).type();
  if (ec || type == stdfs::file_type::symlink) return;
  stdfs::permissions(p, mode, stdfs::perm_options::replace, ec);
  if (ec) MK_LOG_WARN(kLog, "Cannot restrict {}: {}", debug_path(p), ec.message());
}

constexpr auto kPrivateDir = stdfs::perms::owner_all;
constexpr auto kPrivateFile = stdfs::perms::owner_read | stdfs::perms::owner_write;

// The drafts store was not switched to `user_id`: it must not stay active for someone else.
void leave_store_to_nobody_else(AppState& state, std::int64_t user_id) {
  if (!state.draft_store || !state.draft_store->is_active()) return;
  if (state.draft_store->user_id() == user_id) return;
  MK_LOG_WARN(kLog, "Drafts store of another user unloaded");
  state.draft_store->unload();
}

}  // namespace

// --- Shared steps ----------------------------------------------------------------------------

void make_user_dir_private(const stdfs::path& root, std::int64_t user_id) {
  const stdfs::path user_dir = root / storage::drafts::user_dir_name(user_id);
  std::error_code ec;
  if (stdfs::symlink_status(user_dir, ec).type() != stdfs::file_type::directory) return;
  restrict_mode(user_dir, kPrivateDir);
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

void unload_user_state(AppState& state) {
  state.mcp_server.client_registry().unload();
  state.mcp_server.plan_gate().clear();
  if (state.draft_store) state.draft_store->unload();
}

void activate_draft_store(const SignIn& ctx, std::int64_t user_id) {
  AppState& state = ctx.state;
  state.mcp_server.client_registry().switch_user(user_id);
  state.mcp_server.plan_gate().clear();

  const stdfs::path default_root = state.data_dir / "recordings";
  if (auto moved = storage::drafts::migrate_flat_to_user_dir(default_root, user_id); !moved.ok()) {
    MK_LOG_WARN(kLog, "Flat-to-user migration failed: {}", moved.error().message());
  }

  auto save_fallback = [&] {
    if (!state.paths_history) return;
    if (auto saved = state.paths_history->set_current(default_root); !saved.ok()) {
      MK_LOG_WARN(kLog, "Не удалось сохранить откат пути: {}", saved.error().message());
    }
  };

  const stdfs::path current = state.paths_history ? state.paths_history->current() : default_root;
  stdfs::path in_use = current;
  std::optional<stdfs::path> given_up;
  if (!fs::same_path(current, default_root) && !storage::paths::is_writable(current)) {
    MK_LOG_WARN(kLog, "Папка записей {} недоступна на запись — откат на {}", debug_path(current),
                debug_path(default_root));
    in_use = default_root;
    given_up = current;
    save_fallback();
  }

  if (!state.draft_store) {
    MK_LOG_ERROR(kLog, "Хранилище черновиков не активировано: {}", "no drafts store");
    return;
  }
  const std::vector<stdfs::path> history =
      state.paths_history ? state.paths_history->history() : std::vector<stdfs::path>{};
  if (auto switched = state.draft_store->switch_user(user_id, in_use, history); !switched.ok()) {
    if (fs::same_path(in_use, default_root)) {
      MK_LOG_ERROR(kLog, "Хранилище черновиков не активировано: {}", switched.error().debug());
      leave_store_to_nobody_else(state, user_id);
      return;
    }
    if (auto second = state.draft_store->switch_user(user_id, default_root, history);
        !second.ok()) {
      MK_LOG_ERROR(kLog, "Хранилище черновиков не активировано: {}", second.error().debug());
      leave_store_to_nobody_else(state, user_id);
      return;
    }
    MK_LOG_WARN(kLog, "switch_user упал на {} — откат на {}", debug_path(in_use),
                debug_path(default_root));
    save_fallback();
    given_up = in_use;
    in_use = default_root;
  }

  // Recordings of one account are nobody else's business on a shared computer.
  make_user_dir_private(in_use, user_id);
  if (!fs::same_path(in_use, default_root)) make_user_dir_private(default_root, user_id);
  for (const auto& root : history) {
    if (!fs::same_path(root, in_use) && !fs::same_path(root, default_root)) {
      make_user_dir_private(root, user_id);
    }
  }

  if (given_up && ctx.shell.emit) {
    nlohmann::json payload = nlohmann::json::object();
    payload["current"] = fs::path_text_lossy(in_use);
    payload["previous"] = fs::path_text_lossy(*given_up);
    ctx.shell.emit("recordings_path_fallback", std::move(payload));
  }

  const storage::drafts::IntegrityReport report =
      storage::drafts::integrity_check(*state.draft_store, ctx.clock);
  MK_LOG_INFO(kLog,
              "Integrity check: recovered_orphans={}, missing_recordings={}, fixed_paths={}, "
              "removed_empty_dirs={}",
              report.recovered_orphans, report.missing_recordings, report.fixed_paths,
              report.removed_empty_dirs);

  std::vector<std::string> sessions;
  for (const auto& draft : state.draft_store->list()) {
    if (draft.status == storage::drafts::DraftStatus::Recorded && draft.recording_session_id) {
      sessions.push_back(*draft.recording_session_id);
    }
  }
  if (sessions.empty() || !ctx.shell.spawn) return;
  ctx.shell.spawn([client = state.api_client, sessions = std::move(sessions)] {
    for (const auto& id : sessions) (void)api::recording_session_stop(*client, id);
  });
}

Result<UserProfile> finish_login(const SignIn& ctx, std::string access_token,
                                 std::optional<std::string> refresh_token) {
  AppState& state = ctx.state;
  tokens(state).set_tokens(std::move(access_token), std::move(refresh_token));
  auto profile = api::auth::get_user_after_login(*state.api_client, ctx.clock);
  if (!profile.ok()) {
    // The fetch dropped the tokens: nothing may stay switched to whoever was signed in before.
    if (!tokens(state).has_tokens()) unload_user_state(state);
    return profile;
  }
  activate_draft_store(ctx, profile->id);
  return profile;
}

Result<UserProfile> finish_login(const SignIn& ctx, const AuthResponse& auth) {
  return finish_login(ctx, auth.access_token, auth.refresh_token);
}

// --- E-mail login, one-time code, registration --------------------------------------------------

Result<nlohmann::ordered_json> login_email(const SignIn& ctx, std::string_view email,
                                           std::string_view password) {
  MK_TRY(api::models::OtpLoginResponse reply,
         api::auth::login_email(*ctx.state.api_client, email, password));
  if (!reply.is_ok()) return to_json(api::models::LoginResult{reply.challenge()});
  MK_TRY(UserProfile profile, finish_login(ctx, reply.ok()));
  return to_json(api::models::LoginResult{std::move(profile)});
}

Result<UserProfile> otp_confirm(const SignIn& ctx, std::string_view challenge_token,
                                std::string_view code) {
  MK_TRY(AuthResponse auth, api::auth::otp_confirm(*ctx.state.api_client, challenge_token, code));
  return finish_login(ctx, auth);
}

Result<api::models::OtpResendResponse> otp_resend(const SignIn& ctx,
                                                  std::string_view challenge_token) {
  return api::auth::otp_resend(*ctx.state.api_client, challenge_token);
}

Result<UserProfile> register_account(const SignIn& ctx, RegisterForm form) {
  const auto request = api::auth::make_register_request(
      std::move(form.full_name), std::move(form.email), std::move(form.password),
      form.did_accept_policy, form.did_accept_terms_of_use, form.did_accept_newsletter);
  MK_TRY(AuthResponse auth, api::auth::register_account(*ctx.state.api_client, request));
  return finish_login(ctx, auth);
}

Result<UserProfile> accept_terms_of_use(const SignIn& ctx) {
  MK_TRY_STATUS(api::auth::accept_terms_of_use(*ctx.state.api_client));
  return api::auth::get_user(*ctx.state.api_client);
}

// --- Sign-out and session checks ----------------------------------------------------------------

Status logout(const SignIn& ctx, bool force) {
  AppState& state = ctx.state;
  busy::BusyRegistry& registry = *state.busy_registry;

  static constexpr busy::BusyKind kDraftChecks[] = {
      busy::BusyKind::DraftSync, busy::BusyKind::DraftResolve, busy::BusyKind::DraftCheckStale};
  if (!registry.wait_until_clear(kDraftChecks, kLogoutWait)) {
    MK_LOG_WARN(kLog, "logout: background draft check still running after 10s");
  }

  bool recording_active = false;
  {
    std::lock_guard lock(state.recording_session.mu);
    recording_active = state.recording_session.session != nullptr;
  }

  const busy::LogoutDecision decision =
      busy::decide_logout(registry.snapshot(), force, recording_active);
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

  if (force) {
    if (const std::uint64_t cancelled = registry.cancel_soft(); cancelled > 0) {
      if (!registry.wait_soft_stopped(kLogoutWait)) {
        MK_LOG_WARN(kLog, "logout: {} soft operation(s) did not stop within 10s — proceeding",
                    cancelled);
      }
    }
  }

  std::shared_ptr<audio::PreviewSession> preview;
  {
    std::lock_guard lock(state.preview_session.mu);
    preview = std::exchange(state.preview_session.session, nullptr);
    if (preview) (void)preview->stop();
  }

  state.default_target_org->set(std::nullopt);
  state.mcp_server.client_registry().unload();
  state.mcp_server.plan_gate().clear();
  api::auth::logout(*state.api_client);
  tokens(state).clear();
  // One user's plan must never limit the next user's recordings.
  state.subscription_limits.clear_for_sign_out();
  if (state.draft_store) state.draft_store->unload();
  if (ctx.shell.destroy_overlay) ctx.shell.destroy_overlay();
  return ok_status();
}

Result<std::optional<UserProfile>> current_user(const SignIn& ctx) {
  AppState& state = ctx.state;
  MK_LOG_INFO(kLog, "auth_current_user called");
  if (!tokens(state).has_tokens()) {
    MK_LOG_INFO(kLog, "No tokens found, returning None");
    // A session the backend ended (its refresh refused) leaves no tokens but may leave the
    // user's state switched in.
    if (state.draft_store && state.draft_store->is_active()) unload_user_state(state);
    return std::optional<UserProfile>();
  }
  MK_LOG_INFO(kLog, "Tokens found, fetching user...");
  auto profile = api::auth::get_user(*state.api_client);
  if (profile.ok()) {
    MK_LOG_INFO(kLog, "User fetched: id={}", profile->id);
    const bool active_for_user = state.draft_store && state.draft_store->is_active() &&
                                 state.draft_store->user_id() == profile->id;
    if (!active_for_user) activate_draft_store(ctx, profile->id);
    return std::optional<UserProfile>(std::move(profile).value());
  }
  if (is_unauthorized(profile.error())) {
    MK_LOG_INFO(kLog, "Unauthorized, clearing tokens");
    tokens(state).clear();
    unload_user_state(state);
    return std::optional<UserProfile>();
  }
  MK_LOG_ERROR(kLog, "Failed to fetch user: {}", profile.error().debug());
  return std::move(profile).error();
}

bool has_tokens(const AppState& state) { return tokens(state).has_tokens(); }

void set_authenticated(const SignIn& ctx, bool authenticated) {
  ctx.state.authenticated.store(authenticated);
  if (ctx.shell.update_tray) ctx.shell.update_tray();
}

bool health_check(const AppState& state) { return api::auth::health(*state.api_client); }

// --- Command glue ----------------------------------------------------------------------------

namespace {

constexpr auto kOpenerAnswerWait = std::chrono::seconds(10);

// Opens `url` on the main thread and waits for the launcher's answer.
Status open_with_browser(const std::string& url) {
  auto answer = std::make_shared<std::promise<Status>>();
  std::future<Status> done = answer->get_future();
  shell::run_on_main([url, answer] {
    shell::plugins::Opener::open_url(url, [answer](Status status) {
      try {
        answer->set_value(std::move(status));
      } catch (const std::future_error&) {
        // Answered already.
      }
    });
  });
  if (done.wait_for(kOpenerAnswerWait) != std::future_status::ready) {
    return AppError::internal("the desktop's launcher did not answer");
  }
  return done.get();
}

ShellHooks hooks_for(Call& call) {
  shell::Application* app = &call.app();
  rt::Executor* executor = &call.executor();
  return ShellHooks{
      .emit = [app](std::string event,
                    nlohmann::json payload) { app->emit(std::move(event), payload); },
      .open_url = open_with_browser,
      // The tray reads the flag when it builds its menu; it has no menu to rebuild yet.
      .update_tray = [] {},
      .destroy_overlay =
          [app] { app->with_window("overlay", [](shell::Window& window) { window.destroy(); }); },
      .spawn =
          [executor](std::function<void()> work) { executor->spawn_blocking(std::move(work)); },
  };
}

nlohmann::ordered_json profile_json(const UserProfile& profile) {
  return json::write_record(profile);
}

// Runs `body` with the sign-in context of this call.
template <class Body>
Answer with_sign_in(Call& call, const std::shared_ptr<AppState>& state, Body&& body) {
  const ShellHooks hooks = hooks_for(call);
  const SignIn ctx{.state = *state, .shell = hooks, .clock = call.executor().clock()};
  return body(ctx);
}

Answer profile_answer(Result<UserProfile> profile) {
  if (!profile.ok()) return std::move(profile).error();
  return profile_json(profile.value());
}

Answer auth_login_oauth(Call& call) {
  MK_TRY(auto provider, call.arg<std::string>("provider"));
  MK_TRY(auto state, call.state());
  return with_sign_in(
      call, state, [&](const SignIn& ctx) { return profile_answer(login_oauth(ctx, provider)); });
}

Answer auth_login_email(Call& call) {
  MK_TRY(auto email, call.arg<std::string>("email"));
  MK_TRY(auto password, call.arg<std::string>("password"));
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    auto result = login_email(ctx, email, password);
    if (!result.ok()) return std::move(result).error();
    return std::move(result).value();
  });
}

Answer auth_otp_confirm(Call& call) {
  MK_TRY(auto challenge_token, call.arg<std::string>("challengeToken"));
  MK_TRY(auto code, call.arg<std::string>("code"));
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) {
    return profile_answer(otp_confirm(ctx, challenge_token, code));
  });
}

Answer auth_otp_resend(Call& call) {
  MK_TRY(auto challenge_token, call.arg<std::string>("challengeToken"));
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    auto reply = otp_resend(ctx, challenge_token);
    if (!reply.ok()) return std::move(reply).error();
    return json::write_record(reply.value());
  });
}

Answer auth_register(Call& call) {
  RegisterForm form;
  MK_TRY(form.full_name, call.arg<std::string>("fullName"));
  MK_TRY(form.email, call.arg<std::string>("email"));
  MK_TRY(form.password, call.arg<std::string>("password"));
  MK_TRY(form.did_accept_policy, call.arg<bool>("didAcceptPolicy"));
  MK_TRY(form.did_accept_terms_of_use, call.arg<bool>("didAcceptTermsOfUse"));
  MK_TRY(form.did_accept_newsletter, call.arg<bool>("didAcceptNewsletter"));
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) {
    return profile_answer(register_account(ctx, std::move(form)));
  });
}

Answer auth_accept_terms_of_use(Call& call) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state,
                      [&](const SignIn& ctx) { return profile_answer(accept_terms_of_use(ctx)); });
}

Answer auth_logout(Call& call) {
  MK_TRY(auto force, call.arg<bool>("force"));
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    auto done = logout(ctx, force);
    if (!done.ok()) return std::move(done).error();
    return nullptr;
  });
}

Answer auth_current_user(Call& call) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    auto user = current_user(ctx);
    if (!user.ok()) return std::move(user).error();
    if (!user.value()) return nullptr;
    return profile_json(*user.value());
  });
}

Answer auth_has_tokens(Call& call) {
  MK_TRY(auto state, call.state());
  return nlohmann::ordered_json(has_tokens(*state));
}

Answer tray_set_authenticated(Call& call) {
  MK_TRY(auto v, call.arg<bool>("v"));
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    set_authenticated(ctx, v);
    return nullptr;
  });
}

Answer health_check(Call& call) {
  MK_TRY(auto state, call.state());
  return nlohmann::ordered_json(auth::health_check(*state));
}

const CommandRow kAuthRows[] = {
    {.name = "auth_login_oauth", .mode = Mode::Task, .handler = auth_login_oauth},
    {.name = "auth_login_email", .mode = Mode::Task, .handler = auth_login_email},
    {.name = "auth_otp_confirm", .mode = Mode::Task, .handler = auth_otp_confirm},
    {.name = "auth_otp_resend", .mode = Mode::Task, .handler = auth_otp_resend},
    {.name = "auth_register", .mode = Mode::Task, .handler = auth_register},
    {.name = "auth_accept_terms_of_use", .mode = Mode::Task, .handler = auth_accept_terms_of_use},
    {.name = "auth_logout", .mode = Mode::Task, .handler = auth_logout},
    {.name = "auth_current_user", .mode = Mode::Task, .handler = auth_current_user},
    {.name = "auth_has_tokens", .mode = Mode::Task, .handler = auth_has_tokens},
    {.name = "tray_set_authenticated", .mode = Mode::Task, .handler = tray_set_authenticated},
    {.name = "health_check", .mode = Mode::Task, .handler = health_check},
};

}  // namespace

}  // namespace mk::commands::auth

namespace mk::commands {

std::span<const CommandRow> auth_rows() { return auth::kAuthRows; }

}  // namespace mk::commands

// The sign-in's page commands: each decodes its arguments, builds the sign-in context from the
// shell and the state, calls auth/sign_in and maps the result to the page's answer.
#include <future>
#include <memory>
#include <utility>

#include "auth/sign_in.hpp"
#include "commands/table.hpp"
#include "core/json.hpp"
#include "overlay/overlay.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "state/user_session.hpp"
#include "tray/tray.hpp"

namespace mk::commands::auth {

using api::models::UserProfile;
using mk::auth::RegisterForm;
using mk::auth::ShellHooks;
using mk::auth::SignIn;

// --- Command glue ----------------------------------------------------------------------------

namespace {

// How long `open_with_browser` blocks its thread for the launcher's callback. After that the
// command fails with an internal error, even if the browser opens later.
constexpr auto kOpenerAnswerWait = std::chrono::seconds(10);

// Opens `url` on the main thread and waits for the launcher's answer.
Status open_with_browser(const std::string& url) {
  // The promise is held by a shared_ptr captured in both lambdas. It stays alive if the callback
  // fires after this function has timed out and returned.
  auto answer = std::make_shared<std::promise<Status>>();
  std::future<Status> done = answer->get_future();
  // Only the launcher call itself is posted to the main thread. This function's own thread blocks
  // below for up to ten seconds.
  shell::run_on_main([url, answer] {
    shell::plugins::Opener::open_url(url, [answer](Status status) {
      // `set_value` throws `future_error` when the promise is already satisfied. If the launcher
      // answers more than once, the first status is the one returned.
      try {
        answer->set_value(std::move(status));
      } catch (const std::future_error&) {
        // Answered already.
      }
    });
  });
  // On timeout the future is dropped unread. A late answer is still stored in the shared promise,
  // and nothing reads it.
  if (done.wait_for(kOpenerAnswerWait) != std::future_status::ready) {
    return AppError::internal("the desktop's launcher did not answer");
  }
  return done.get();
}

// The hooks capture raw pointers to this call's application and executor. Each hook is valid only
// while those two objects exist.
ShellHooks hooks_for(Call& call) {
  shell::Application* app = &call.app();
  rt::Executor* executor = &call.executor();
  return ShellHooks{
      .emit = [app](std::string event,
                    nlohmann::json payload) { app->emit(std::move(event), payload); },
      .open_url = open_with_browser,
      // Any thread: the tray reads the flag here and applies its menu on the main thread.
      .update_tray = [app] { mk::tray::update(*app); },
      .destroy_overlay = [app] { shell::run_on_main([app] { overlay::destroy_overlay(*app); }); },
      .spawn =
          [executor](std::function<void()> work) { executor->spawn_blocking(std::move(work)); },
  };
}

// `write_record` keeps the profile's declaration order in the object the page receives.
nlohmann::ordered_json profile_json(const UserProfile& profile) {
  return json::write_record(profile);
}

// Runs `body` with the sign-in context of this call.
template <class Body>
Answer with_sign_in(Call& call, const std::shared_ptr<AppState>& state, Body&& body) {
  // A fresh sign-in context is built for each command from the current state, these hooks and the
  // executor's clock. The body runs synchronously before this returns.
  const ShellHooks hooks = hooks_for(call);
  const SignIn ctx = sign_in_context(*state, hooks, call.executor().clock());
  return body(ctx);
}

// An error passes through as the `AppError` answer, so the page gets the error object. Success
// answers the profile as a JSON object.
Answer profile_answer(Result<UserProfile> profile) {
  if (!profile.ok()) return std::move(profile).error();
  return profile_json(profile.value());
}

Answer auth_login_oauth(Call& call, std::string provider) {
  MK_TRY(auto state, call.state());
  // The lambda captures by reference. This is sound because `with_sign_in` calls it before
  // returning.
  return with_sign_in(call, state, [&](const SignIn& ctx) {
    return profile_answer(mk::auth::login_oauth(ctx, provider));
  });
}

Answer auth_login_email(Call& call, std::string email, std::string password) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    // Unlike the profile commands, the login's value is converted to an `Answer` as it is, not
    // written through `profile_json`.
    auto result = mk::auth::login_email(ctx, email, password);
    if (!result.ok()) return std::move(result).error();
    return std::move(result).value();
  });
}

Answer auth_otp_confirm(Call& call, std::string challenge_token, std::string code) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) {
    return profile_answer(mk::auth::otp_confirm(ctx, challenge_token, code));
  });
}

Answer auth_otp_resend(Call& call, std::string challenge_token) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    auto reply = mk::auth::otp_resend(ctx, challenge_token);
    if (!reply.ok()) return std::move(reply).error();
    // The resend reply is written as its own record, not as a profile.
    return json::write_record(reply.value());
  });
}

Answer auth_register(Call& call, std::string full_name, std::string email, std::string password,
                     bool did_accept_policy, bool did_accept_terms_of_use,
                     bool did_accept_newsletter) {
  // The form is filled before the state is obtained. If the state is refused, the form is simply
  // discarded.
  RegisterForm form;
  form.full_name = std::move(full_name);
  form.email = std::move(email);
  form.password = std::move(password);
  form.did_accept_policy = did_accept_policy;
  form.did_accept_terms_of_use = did_accept_terms_of_use;
  form.did_accept_newsletter = did_accept_newsletter;
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) {
    // Moving `form` out of a by-reference capture is fine here, since the lambda runs exactly
    // once.
    return profile_answer(mk::auth::register_account(ctx, std::move(form)));
  });
}

Answer auth_accept_terms_of_use(Call& call) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) {
    return profile_answer(mk::auth::accept_terms_of_use(ctx));
  });
}

Answer auth_logout(Call& call, bool force) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    auto done = mk::auth::logout(ctx, force);
    if (!done.ok()) return std::move(done).error();
    // A successful logout resolves the page's call with null.
    return nullptr;
  });
}

Answer auth_current_user(Call& call) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    auto user = mk::auth::current_user(ctx);
    if (!user.ok()) return std::move(user).error();
    // An empty user means no one is signed in. That answers null, not an error.
    if (!user.value()) return nullptr;
    return profile_json(*user.value());
  });
}

Answer auth_has_tokens(Call& call) {
  MK_TRY(auto state, call.state());
  // No sign-in context is built here. The token store is read straight from the state, and the
  // answer is a JSON boolean.
  return nlohmann::ordered_json(mk::auth::has_tokens(token_store_of(*state)));
}

Answer tray_set_authenticated(Call& call, bool v) {
  MK_TRY(auto state, call.state());
  return with_sign_in(call, state, [&](const SignIn& ctx) -> Answer {
    // `set_authenticated` returns nothing to check, so this always answers null once the state is
    // available.
    mk::auth::set_authenticated(ctx, v);
    return nullptr;
  });
}

Answer health_check(Call& call) {
  MK_TRY(auto state, call.state());
  // Only the API client is used. The check's result is answered as JSON.
  return nlohmann::ordered_json(mk::auth::health_check(*state->api_client));
}

// Every row runs as a Task on the blocking pool. The browser wait and the backend calls then never
// hold the main thread. Keys are the camelCase names the page sends.
const CommandRow kAuthRows[] = {
    {.name = "auth_login_oauth", .mode = Mode::Task, .handler = bind<auth_login_oauth, "provider">},
    {.name = "auth_login_email",
     .mode = Mode::Task,
     .handler = bind<auth_login_email, "email", "password">},
    {.name = "auth_otp_confirm",
     .mode = Mode::Task,
     .handler = bind<auth_otp_confirm, "challengeToken", "code">},
    {.name = "auth_otp_resend",
     .mode = Mode::Task,
     .handler = bind<auth_otp_resend, "challengeToken">},
    {.name = "auth_register",
     .mode = Mode::Task,
     .handler = bind<auth_register, "fullName", "email", "password", "didAcceptPolicy",
                     "didAcceptTermsOfUse", "didAcceptNewsletter">},
    {.name = "auth_accept_terms_of_use",
     .mode = Mode::Task,
     .handler = bind<auth_accept_terms_of_use>},
    {.name = "auth_logout", .mode = Mode::Task, .handler = bind<auth_logout, "force">},
    {.name = "auth_current_user", .mode = Mode::Task, .handler = bind<auth_current_user>},
    {.name = "auth_has_tokens", .mode = Mode::Task, .handler = bind<auth_has_tokens>},
    {.name = "tray_set_authenticated",
     .mode = Mode::Task,
     .handler = bind<tray_set_authenticated, "v">},
    {.name = "health_check", .mode = Mode::Task, .handler = bind<health_check>},
};

}  // namespace

}  // namespace mk::commands::auth

namespace mk::commands {

// The span views a static array, so it stays valid for the whole program.
std::span<const CommandRow> auth_rows() { return auth::kAuthRows; }

}  // namespace mk::commands

// E-mail login with and without a one-time code, the code's resend, registration, acceptance of
// the terms, the profile fetch after a sign-in, and health, against the backend test server.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "sign_in_fixture.hpp"

namespace mk::auth {
namespace {

using nlohmann::json;
using testing::SignInTest;

class EmailLoginTest : public SignInTest {
 protected:
  // Copies the backend's request log into seen_ and scans it from the newest entry, returning the
  // latest request to path or nullptr if there is none.
  const testing::SeenRequest* last(std::string_view path) {
    seen_ = backend_.requests();
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->path == path) return &*it;
    }
    return nullptr;
  }
  // The pointer returned by last points into this copy, so the next call to last invalidates it.
  std::vector<testing::SeenRequest> seen_;
};

// Without a one-time code, one call returns status ok with the user, stores both tokens, and
// activates that user's draft store.
TEST_F(EmailLoginTest, WithoutCodeSignsInAndSwitchesTheUser) {
  const auto id = add_user("anna@example.com", "right-password");
  auto result = login_email(ctx(), "anna@example.com", "right-password");
  ASSERT_TRUE(result.ok()) << result.error().debug();

  EXPECT_EQ(result.value()["status"], "ok");
  EXPECT_EQ(result.value()["user"]["id"], id);
  EXPECT_EQ(result.value()["user"]["email"], "anna@example.com");
  EXPECT_TRUE(tokens_->has_tokens());
  EXPECT_TRUE(tokens_->get_refresh_token().has_value());
  EXPECT_EQ(draft_store_->user_id(), id);
  EXPECT_TRUE(log_.any_contains("login_email: вход завершён без кода"));

  const auto* request = last("/auth/otp");
  ASSERT_NE(request, nullptr);
  // Sent as a form body with percent-encoded values, so the @ becomes %40.
  EXPECT_EQ(request->body, "username=anna%40example.com&password=right-password");
  // Sign-in requests go out without an Authorization header, even though a token store is
  // attached.
  EXPECT_FALSE(request->headers.count("Authorization"));
  EXPECT_EQ(request->headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

// With a code required, the first call returns a challenge and stores nothing. Tokens and the
// draft store appear only after a successful confirm.
TEST_F(EmailLoginTest, WithCodeReturnsTheChallengeThenConfirms) {
  const auto id = add_user("otp@example.com", "pw-123456", /*otp=*/true);
  auto login = login_email(ctx(), "otp@example.com", "pw-123456");
  ASSERT_TRUE(login.ok()) << login.error().debug();
  const auto& challenge = login.value();
  EXPECT_EQ(challenge["status"], "otp_required");
  EXPECT_EQ(challenge["email"], "otp@example.com");
  EXPECT_EQ(challenge["expires_in"], 600);
  EXPECT_EQ(challenge["resend_after"], 60);
  EXPECT_FALSE(tokens_->has_tokens());
  EXPECT_FALSE(draft_store_->is_active());

  const std::string token = challenge["challenge_token"];
  // The test backend exposes the code it issued, so the test can confirm without reading mail.
  const std::string code = backend_.otp_code(token).value();

  // Picks a wrong code that is certain to differ from the real one.
  auto wrong = otp_confirm(ctx(), token, code == "000000" ? "111111" : "000000");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().api_code().code(), "auth.otp.invalid");
  // A refused code leaves the user signed out, so it can be retried with the same challenge.
  EXPECT_FALSE(tokens_->has_tokens());

  auto profile = otp_confirm(ctx(), token, code);
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_EQ(profile->id, id);
  EXPECT_TRUE(tokens_->has_tokens());
  EXPECT_EQ(draft_store_->user_id(), id);

  // The code and the password never reach the log; the token only by its first 8 characters.
  for (const auto& record : log_.records()) {
    SCOPED_TRACE(record.message);
    EXPECT_EQ(record.message.find("pw-123456"), std::string::npos);
    EXPECT_EQ(record.message.find(code), std::string::npos);
    EXPECT_EQ(record.message.find(token), std::string::npos);
  }
  // token_prefix cuts the challenge token to 8 characters, and an ellipsis marks the cut in the
  // log.
  EXPECT_TRUE(log_.any_contains("token=" + token.substr(0, 8) + "…"));
}

// Any code that is not exactly six ASCII digits is refused locally with auth.otp.validation. This
// covers a length of five or seven, spaces, a letter, and digits from another script.
TEST_F(EmailLoginTest, CodeIsCheckedBeforeAnythingIsSent) {
  const char* codes[] = {"12345", "1234567", "123 45", " 12345", "١٢٣٤٥٦", "12345a"};
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    auto result = otp_confirm(ctx(), "challenge", code);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().api_code(), ApiErrorCode("auth.otp.validation"));
  }
  // None of the malformed codes reached the backend.
  EXPECT_EQ(backend_.count("/auth/otp/confirm"), 0u);
  // Six zeros pass the check and reach the backend, which knows no such challenge.
  auto zeros = otp_confirm(ctx(), "challenge", "000000");
  ASSERT_FALSE(zeros.ok());
  // The backend's refusal for an unknown challenge maps to auth.otp.expired.
  EXPECT_EQ(zeros.error().api_code().code(), "auth.otp.expired");
}

// A wrong password and an unknown user map to the same invalid_credentials code. Addresses that
// fail looks_like_email, one with a leading space and one with a dotless domain, are refused
// before sending.
TEST_F(EmailLoginTest, RefusalsAreMappedAndTheirBodiesNotLogged) {
  add_user("anna@example.com", "right-password");
  struct Row {
    const char* name;
    std::string email;
    std::string password;
    std::string code;
  };
  const Row rows[] = {
      {"wrong password", "anna@example.com", "wrong&pass word", "auth.login.invalid_credentials"},
      {"unknown user", "nobody@example.com", "x", "auth.login.invalid_credentials"},
      {"implausible address", " anna@example.com", "x", "auth.login.email_invalid"},
      {"domain without dot", "anna@localhost", "x", "auth.login.email_invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = login_email(ctx(), row.email, row.password);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().api_code().code(), row.code);
  }
  EXPECT_EQ(backend_.count("/auth/otp"), 2u);  // the implausible addresses were never sent
  // The log carries the status text and the business key read from the body, but not the body
  // itself.
  EXPECT_TRUE(log_.any_contains("login_email: failed: status=401 Unauthorized key=invalid_user"));
  for (const auto& record : log_.records()) {
    EXPECT_EQ(record.message.find("wrong&pass"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("\"detail\""), std::string::npos) << record.message;
  }
}

// Every byte outside the unreserved set is encoded: + becomes %2B, a space becomes %20 rather than
// +, and é becomes its two UTF-8 bytes.
TEST_F(EmailLoginTest, PasswordIsFormEncodedByteForByte) {
  add_user("a+b@example.com", "p &=+é");
  auto result = login_email(ctx(), "a+b@example.com", "p &=+é");
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(last("/auth/otp")->body, "username=a%2Bb%40example.com&password=p%20%26%3D%2B%C3%A9");
}

// At login, 401 and 429 with a body holding no business key are not treated as sign-out or rate
// limiting. Each becomes auth.login.failed with the status text and the body.
TEST_F(EmailLoginTest, StatusesTheClientWouldMapAreOrdinaryRefusalsHere) {
  add_user("anna@example.com", "pw");
  const auto id = backend_.add_user("held@example.com", "Held");
  hold_tokens_of(id);
  // Another account's tokens are held, to show a refused login triggers no refresh and leaves them
  // untouched.
  const auto held = tokens_->get_access_token();
  struct Row {
    int status;
    std::string body;
    std::string code;
    ApiErrorCode::Params params;
  };
  const Row rows[] = {
      {498, "{}", "auth.login.failed", {{"status", "498 <unknown status code>"}, {"body", "{}"}}},
      {401, "{}", "auth.login.failed", {{"status", "401 Unauthorized"}, {"body", "{}"}}},
      {429, "{}", "auth.login.failed", {{"status", "429 Too Many Requests"}, {"body", "{}"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // Makes the next request to /auth/otp answer with this row's status and body.
    backend_.fail_next(row.status, 1, "/auth/otp", row.body);
    auto result = login_email(ctx(), "anna@example.com", "pw");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().api_code().code(), row.code);
    EXPECT_EQ(result.error().api_code().params(), row.params);
  }
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 0u);
  EXPECT_EQ(tokens_->get_access_token(), held);
}

// A 200 whose body is not JSON becomes an internal parse error, not an API error code.
TEST_F(EmailLoginTest, UnreadableSuccessIsAParseError) {
  add_user("anna@example.com", "pw");
  backend_.fail_next(200, 1, "/auth/otp", "<html>captive portal</html>");
  auto result = login_email(ctx(), "anna@example.com", "pw");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), AppError::internal("Parse error: error decoding response body"));
}

TEST_F(EmailLoginTest, ResendGivesANewDelayAndIsRefusedTooEarly) {
  add_user("otp@example.com", "pw", /*otp=*/true);
  // A zero delay lets the first resend go through immediately.
  backend_.set_otp_resend_after(std::chrono::seconds(0));
  auto login = login_email(ctx(), "otp@example.com", "pw");
  ASSERT_TRUE(login.ok());
  const std::string token = login.value()["challenge_token"];
  const std::string first_code = backend_.otp_code(token).value();

  backend_.set_otp_resend_after(std::chrono::seconds(45));
  auto resent = otp_resend(ctx(), token);
  ASSERT_TRUE(resent.ok()) << resent.error().debug();
  EXPECT_EQ(mk::json::to_json_text(resent.value()), R"({"resend_after":45})");
  // A resend replaces the challenge's code.
  EXPECT_NE(backend_.otp_code(token), first_code);

  // The 45-second delay set before the first resend makes an immediate second one too soon.
  auto early = otp_resend(ctx(), token);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().api_code().code(), "auth.otp.resend_too_soon");

  // An empty token is not checked locally, unlike the code. It is sent as is, and the backend
  // answers expired.
  auto empty = otp_resend(ctx(), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().api_code().code(), "auth.otp.expired");
  EXPECT_EQ(json::parse(last("/auth/otp/resend")->body), json({{"challenge_token", ""}}));
}

TEST_F(EmailLoginTest, NoConnectionIsANetworkError) {
  api::ApiClientOptions options;
  // Port 1 on loopback is used as an address where the test expects no listener.
  options.base_url = "http://127.0.0.1:1";
  options.proxy = std::make_shared<api::SystemProxy>(
      [] { return api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
  api::ApiClient offline(tokens_, options);
  auto result = api::auth::login_email(offline, "anna@example.com", "pw");
  ASSERT_FALSE(result.ok());
  // A failed connection maps to NetworkErrorKind::NoConnection, and health reports false rather
  // than failing.
  EXPECT_EQ(result.error(), AppError::network(NetworkErrorKind::NoConnection));
  EXPECT_FALSE(api::auth::health(offline));
}

// A successful registration signs the new user in. Its request carries no Authorization header,
// onboarding set to true, an empty utm_marks object, and distinct visitor_id and request_id
// values.
TEST_F(EmailLoginTest, RegistrationSignsTheNewUserIn) {
  auto profile = register_account(ctx(), {.full_name = "New User",
                                          .email = "new@example.com",
                                          .password = "secret-1",
                                          .did_accept_policy = true,
                                          .did_accept_terms_of_use = true,
                                          .did_accept_newsletter = false});
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_EQ(profile->email, "new@example.com");
  EXPECT_TRUE(profile->did_accept_terms_of_use);
  EXPECT_EQ(draft_store_->user_id(), profile->id);
  const auto* request = last("/register");
  ASSERT_NE(request, nullptr);
  EXPECT_FALSE(request->headers.count("Authorization"));
  const json body = json::parse(request->body);
  EXPECT_EQ(body["onboarding"], true);
  EXPECT_EQ(body["utm_marks"], json::object());
  EXPECT_NE(body["visitor_id"], body["request_id"]);

  struct Row {
    const char* name;
    RegisterForm form;
    std::string code;
  };
  // These forms are initialised by position in field order, ending with the three acceptance
  // flags. The first row reuses the address that was just registered.
  const Row rows[] = {
      {"duplicate",
       {"Again", "new@example.com", "secret-1", true, true, false},
       "auth.register.duplicate"},
      {"policy refused",
       {"P", "p@example.com", "secret-1", false, true, false},
       "auth.register.validation.policy_required"},
      {"short password",
       {"S", "s@example.com", "abc", true, true, false},
       "auth.register.validation.password_too_short"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto refused = register_account(ctx(), row.form);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().api_code().code(), row.code);
  }
}

// A /register answer without a refresh token still signs in, and the refresh token held before is
// kept.
TEST_F(EmailLoginTest, RegistrationWithoutRefreshTokenStillSignsIn) {
  const auto id = backend_.add_user("old@example.com", "Old");
  hold_tokens_of(id);
  const auto old_refresh = tokens_->get_refresh_token();
  backend_.set_register_without_refresh(true);
  auto profile = register_account(ctx(), {"N", "n@example.com", "secret-1", true, true, true});
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_TRUE(log_.any_contains("register: /register не отдал refresh-токен"));
  EXPECT_EQ(tokens_->get_refresh_token(), old_refresh);  // kept, as no new one came
}

TEST_F(EmailLoginTest, AcceptingTheTermsRefreshesOnceThenFetchesTheProfile) {
  const auto id = backend_.add_user("anna@example.com", "Anna");
  hold_tokens_of(id);
  // Expiring the held access token makes the acceptance request fail once, so exactly one refresh
  // happens before the retry.
  backend_.expire_access_token(tokens_->get_access_token().value());
  auto profile = accept_terms_of_use(ctx());
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_TRUE(profile->did_accept_terms_of_use);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  // The acceptance has no body, so it names no content type (not an empty form).
  const auto* acceptance = last("/user/accept_terms_of_use");
  ASSERT_NE(acceptance, nullptr);
  EXPECT_FALSE(acceptance->headers.count("Content-Type"));

  // A 403 on acceptance surfaces as api.http_error, and the profile is then not fetched, so the
  // /get-user count stays the same.
  backend_.fail_next(403, 1, "/user/accept_terms_of_use");
  const auto fetched = backend_.count("/get-user");
  auto refused = accept_terms_of_use(ctx());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().api_code().code(), "api.http_error");
  EXPECT_EQ(backend_.count("/get-user"), fetched);
}

// After sign-in, the profile fetch retries only server errors, waiting on the test clock. A 401 or
// an unreadable profile clears the tokens at once without waiting.
TEST_F(EmailLoginTest, ProfileAfterSignInRetriesServerErrorsOnly) {
  const auto id = backend_.add_user("anna@example.com", "Anna");
  const auto pair = backend_.issue_tokens(id);

  // The first two /get-user calls answer 503, so the third attempt succeeds after waits of 1 s and
  // then 2 s.
  backend_.fail_next(503, 2, "/get-user");
  const auto before = clock_.steady_now();
  auto profile = finish_login(ctx(), pair.access_token, pair.refresh_token);
  ASSERT_TRUE(profile.ok()) << profile.error().debug();
  EXPECT_EQ(clock_.steady_now() - before, std::chrono::seconds(3));  // waited 1 s, then 2 s
  EXPECT_EQ(log_.count_containing("Профиль после входа не получен, повторяем"), 2u);

  log_.clear();
  backend_.fail_next(401, 1, "/get-user");
  const auto at_401 = clock_.steady_now();
  auto refused = finish_login(ctx(), pair.access_token, pair.refresh_token);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_unauthorized(refused.error()));
  // The clock did not move, so a 401 is not retried.
  EXPECT_EQ(clock_.steady_now(), at_401);
  EXPECT_FALSE(tokens_->has_tokens());
  // The tokens are gone, and with them the user's state.
  EXPECT_FALSE(draft_store_->is_active());
  EXPECT_TRUE(log_.any_contains("Профиль не получен, токены стёрты"));

  // is_postpaid set to null makes a 200 profile unreadable, and the tokens are cleared just as for
  // a 401.
  backend_.fail_next(200, 1, "/get-user", R"({"id":1,"is_postpaid":null})");
  auto unreadable = finish_login(ctx(), pair.access_token, pair.refresh_token);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), AppError::internal("Parse error: error decoding response body"));
  EXPECT_FALSE(tokens_->has_tokens());
}

// A network failure during the profile fetch keeps the tokens for later, but the user's draft
// store is not activated.
TEST_F(EmailLoginTest, ProfileAfterSignInKeepsTokensThroughAnOutage) {
  const auto id = backend_.add_user("anna@example.com", "Anna");
  const auto pair = backend_.issue_tokens(id);
  // Drops the next three connections to the backend.
  backend_.drop_next(3);
  auto profile = finish_login(ctx(), pair.access_token, pair.refresh_token);
  ASSERT_FALSE(profile.ok());
  EXPECT_TRUE(is_network(profile.error()));
  EXPECT_TRUE(tokens_->has_tokens());
  EXPECT_FALSE(draft_store_->is_active());
  EXPECT_TRUE(log_.any_contains("токены сохранены до сети"));
}

// health_check is true only for a 2xx answer, and it is sent without an Authorization header.
TEST_F(EmailLoginTest, HealthAnswersTrueOnlyFor2xx) {
  EXPECT_TRUE(health_check(*client_));
  backend_.fail_next(503, 1, "/health");
  EXPECT_FALSE(health_check(*client_));
  EXPECT_FALSE(backend_.requests().back().headers.count("Authorization"));
}

}  // namespace
}  // namespace mk::auth

// The sign-in's pure helpers: the error mapping of the login, code and registration requests,
// the retry test, the token prefix, the e-mail test, URL component coding, and the reading of
// the browser sign-in's callback.
#include "api/auth.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/oauth_callback.hpp"
#include "core/percent.hpp"

namespace mk::api::auth {
namespace {

using Params = ApiErrorCode::Params;

// Builds a body whose detail list holds one business error. The key is spliced in raw, so it must
// not contain quotes.
std::string business(std::string_view key) {
  return R"({"detail":[{"type":"business","key":")" + std::string(key) + R"("}]})";
}
// Builds a body with one validation error. loc_last is spliced in as raw JSON, so callers pass
// either a quoted name or a bare number.
std::string validation(std::string_view loc_last, std::string_view msg, std::string_view type) {
  return R"({"detail":[{"loc":["body",)" + std::string(loc_last) + R"(],"msg":")" +
         std::string(msg) + R"(","type":")" + std::string(type) + R"("}]})";
}

// The code depends on stage, status and business key together. otp_attempts_exceeded is
// attempts_exceeded at confirm but other at resend. At login, 429 is too_many_attempts unless the
// key is otp_send_limit_exceeded. Unmatched keys, compared case-sensitively, become other with a
// key param. Bodies with no business entry become auth.login.failed with the status text. At
// confirm, 422 is validation even with an empty detail list.
TEST(MapAuthError, FollowsTheStageTables) {
  struct Row {
    const char* name;
    AuthStage stage;
    std::uint16_t status;
    std::string body;
    std::string code;
    Params extra;  // besides "body"
  };
  // A non-JSON proxy page, to check the mapping survives bodies it cannot parse.
  const std::string html = "<html><body>Bad gateway</body></html>";
  const Row rows[] = {
      {"wrong password",
       AuthStage::Login,
       401,
       business("invalid_user"),
       "auth.login.invalid_credentials",
       {}},
      {"no such user",
       AuthStage::Login,
       404,
       business("item_not_found"),
       "auth.login.invalid_credentials",
       {}},
      {"too many logins",
       AuthStage::Login,
       429,
       business("unexpected_error"),
       "auth.login.too_many_attempts",
       {}},
      {"codes sent too often",
       AuthStage::Login,
       429,
       business("otp_send_limit_exceeded"),
       "auth.login.otp_send_limit",
       {}},
      {"expiry at login is other",
       AuthStage::Login,
       400,
       business("otp_expired"),
       "auth.login.other",
       {{"key", "otp_expired"}}},
      {"client update at resend",
       AuthStage::OtpResend,
       426,
       business("client_update_required"),
       "auth.login.client_update_required",
       {}},
      {"wrong code", AuthStage::OtpConfirm, 400, business("otp_invalid"), "auth.otp.invalid", {}},
      {"user gone", AuthStage::OtpConfirm, 400, business("invalid_user"), "auth.otp.user_gone", {}},
      {"too many codes",
       AuthStage::OtpConfirm,
       400,
       business("otp_attempts_exceeded"),
       "auth.otp.attempts_exceeded",
       {}},
      {"resend too soon",
       AuthStage::OtpResend,
       429,
       business("otp_resend_too_soon"),
       "auth.otp.resend_too_soon",
       {}},
      {"resend limit",
       AuthStage::OtpResend,
       429,
       business("otp_send_limit_exceeded"),
       "auth.otp.resend_limit",
       {}},
      {"resend of exceeded attempts",
       AuthStage::OtpResend,
       400,
       business("otp_attempts_exceeded"),
       "auth.otp.other",
       {{"key", "otp_attempts_exceeded"}}},
      {"server error at confirm",
       AuthStage::OtpConfirm,
       500,
       business("global_exception"),
       "auth.otp.server_error",
       {}},
      {"key compared exactly",
       AuthStage::Login,
       401,
       business("Invalid_User"),
       "auth.login.other",
       {{"key", "Invalid_User"}}},
      {"proxy page",
       AuthStage::Login,
       502,
       html,
       "auth.login.failed",
       {{"status", "502 Bad Gateway"}}},
      {"detail as text",
       AuthStage::Login,
       400,
       R"({"detail":"nope"})",
       "auth.login.failed",
       {{"status", "400 Bad Request"}}},
      {"unknown status phrase",
       AuthStage::Login,
       498,
       "{}",
       "auth.login.failed",
       {{"status", "498 <unknown status code>"}}},
      {"empty detail, 422",
       AuthStage::OtpConfirm,
       422,
       R"({"detail":[]})",
       "auth.otp.validation",
       {}},
      {"validation first, business second",
       AuthStage::OtpConfirm,
       422,
       R"({"detail":[{"loc":["body","code"],"msg":"m","type":"t"},)"
       R"({"type":"business","key":"otp_invalid"}]})",
       "auth.otp.validation",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ApiErrorCode code = map_auth_error(row.stage, row.status, row.body);
    EXPECT_EQ(code.code(), row.code);
    // map_auth_error adds the raw body to every code it returns, so each row lists only the params
    // beyond it.
    Params expected = row.extra;
    expected["body"] = row.body;
    EXPECT_EQ(code.params(), expected);
  }
}

// Business keys map directly, and unmatched ones become other with a key param. 422 validation
// errors are read by the last loc element: a missing field wins, password messages are split by
// length limit, and visitor_id becomes internal. Numeric or empty locs become other with the msg.
// Non-JSON or keyless bodies become unknown with the status text. Unlike auth errors, no body
// param is added.
TEST(MapRegisterError, BusinessKeysAndValidatedFields) {
  struct Row {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string code;
    Params params;
  };
  const Row rows[] = {
      {"duplicate", 409, business("duplicate"), "auth.register.duplicate", {}},
      {"unexpected", 500, business("unexpected_error"), "auth.register.unexpected_error", {}},
      {"other key", 400, business("banned"), "auth.register.other", {{"key", "banned"}}},
      {"missing field wins",
       422,
       validation(R"("email")", "Field required", "value_error.missing"),
       "auth.register.validation.missing_fields",
       {}},
      {"email",
       422,
       validation(R"("email")", "bad", "value_error"),
       "auth.register.validation.email_invalid",
       {}},
      {"password too long",
       422,
       validation(R"("password")", "String should have at most 64 characters", "x"),
       "auth.register.validation.password_too_long",
       {}},
      {"password too short",
       422,
       validation(R"("password")", "at least 6 characters", "x"),
       "auth.register.validation.password_too_short",
       {}},
      {"password, other message",
       422,
       validation(R"("password")", "too weak", "x"),
       "auth.register.validation.other",
       {{"msg", "too weak"}}},
      {"policy",
       422,
       validation(R"("did_accept_policy")", "must be true", "x"),
       "auth.register.validation.policy_required",
       {}},
      {"our own field",
       422,
       validation(R"("visitor_id")", "bad uuid", "x"),
       "auth.register.validation.internal",
       {}},
      {"field by number",
       422,
       validation("3", "bad", "x"),
       "auth.register.validation.other",
       {{"msg", "bad"}}},
      {"empty loc",
       422,
       R"({"detail":[{"loc":[],"msg":"bad","type":"x"}]})",
       "auth.register.validation.other",
       {{"msg", "bad"}}},
      {"html page",
       500,
       "<html>oops</html>",
       "auth.register.unknown",
       {{"status", "500 Internal Server Error"}}},
      {"empty body", 500, "", "auth.register.unknown", {{"status", "500 Internal Server Error"}}},
      {"401 mapped like any other",
       401,
       "{}",
       "auth.register.unknown",
       {{"status", "401 Unauthorized"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ApiErrorCode code = map_register_error(row.status, row.body);
    EXPECT_EQ(code.code(), row.code);
    EXPECT_EQ(code.params(), row.params);
  }
}

// Only network errors, rate limiting, and api.http_error carrying a 5xx status are retried.
// Another code with a 5xx status, or api.http_error with no status, is not.
TEST(IsRetryable, NetworkRateLimitAndServerErrorsOnly) {
  struct Row {
    const char* name;
    AppError error;
    bool retryable;
  };
  const Row rows[] = {
      {"time-out", AppError::network(NetworkErrorKind::Timeout), true},
      {"rate limited", AppError::rate_limited(30), true},
      {"503", AppError::api(ApiErrorCode("api.http_error").with_param("status", "503")), true},
      {"404", AppError::api(ApiErrorCode("api.http_error").with_param("status", "404")), false},
      {"no status", AppError::api(ApiErrorCode("api.http_error")), false},
      {"other code with 5xx", AppError::api(ApiErrorCode("x").with_param("status", "500")), false},
      {"unauthorized", AppError::unauthorized(), false},
      {"internal", AppError::internal("Parse error: x"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_retryable(row.error), row.retryable);
  }
}

// The prefix is the first 8 characters, not bytes, so a Cyrillic token keeps 8 whole letters.
// Shorter tokens come back unchanged.
TEST(TokenPrefix, CountsCharactersNotBytes) {
  EXPECT_EQ(token_prefix("abcdefghijk"), "abcdefgh");
  EXPECT_EQ(token_prefix("abc"), "abc");
  EXPECT_EQ(token_prefix(""), "");
  EXPECT_EQ(token_prefix("абвгдежзий"), "абвгдежз");
}

// A plausible address has exactly one @ and a non-empty local part, and its domain contains a dot
// at neither end. Doubled dots are accepted. Any whitespace is refused, including tab, no-break
// space and ideographic space.
TEST(LooksLikeEmail, PlausibleAddressesOnly) {
  struct Row {
    const char* text;
    bool plausible;
  };
  const Row rows[] = {
      {"a@b.c", true},    {"a..b@c..d", true},     {".a.@b.c", true},      {"@b.c", false},
      {"a@b", false},     {"a@.b.c", false},       {"a@b.c.", false},      {"a@b@c.d", false},
      {"a@@b.c", false},  {" a@b.c", false},       {"a@b.c ", false},      {"a b@c.d", false},
      {"a@b.c\t", false}, {"a\u00A0b@c.d", false}, {"a@b\u3000.c", false}, {"", false},
      {"a.b.c", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(looks_like_email(row.text), row.plausible);
  }
}

TEST(UrlComponents, EncodeEveryByteButTheUnreservedOnes) {
  // Only letters, digits and - . _ ~ stay as they are. Every other byte, including / and :,
  // becomes %XX with uppercase hex.
  EXPECT_EQ(percent::encode("a b&c=d+e~f-g.h_i"), "a%20b%26c%3Dd%2Be~f-g.h_i");
  EXPECT_EQ(percent::encode("я"), "%D1%8F");
  EXPECT_EQ(percent::encode("http://127.0.0.1:40123/"), "http%3A%2F%2F127.0.0.1%3A40123%2F");
  // Decoding leaves + as +, because this is component decoding rather than form decoding.
  EXPECT_EQ(percent_decode("a%2Bb+c"), "a+b+c");
  // A malformed or truncated escape is kept verbatim while the valid escapes around it are
  // decoded.
  EXPECT_EQ(percent_decode("%D1%8F%zz%4"), "я%zz%4");
  EXPECT_EQ(percent_decode("%FF%FE"), "%FF%FE");  // not UTF-8: the raw value
}

TEST(StatusText, NumberAndReasonPhrase) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  // A status with no known reason phrase still gets its number, followed by a fixed placeholder.
  EXPECT_EQ(status_text(498), "498 <unknown status code>");
}

}  // namespace
}  // namespace mk::api::auth

namespace mk::auth {
namespace {

// The attempt id: 32 lowercase hex characters that form the first segment of the callback path.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// Anything other than a GET to /<this id>/auth-callback gives nullopt, and the id is matched
// case-sensitively. Otherwise a non-empty access_token gives success, even when an error is
// present, with the last duplicate winning. An error alone gives failure with its decoded text,
// and neither gives a fixed failure message.
TEST(ParseOAuthCallback, ReadsOnlyThisAttemptsCallback) {
  using Outcome = std::optional<CallbackOutcome>;
  // Built from kId, so only this attempt's id matches.
  const std::string path = "/" + std::string(kId) + "/auth-callback";
  struct Row {
    const char* name;
    std::string line;
    Outcome expected;
  };
  const Row rows[] = {
      {"favicon", "GET /favicon.ico HTTP/1.1", std::nullopt},
      {"post", "POST " + path + "?access_token=a HTTP/1.1", std::nullopt},
      {"head", "HEAD " + path + " HTTP/1.1", std::nullopt},
      {"letter case",
       "GET " + std::string("/0123456789ABCDEF0123456789abcdef/auth-callback") +
           "?access_token=a HTTP/1.1",
       std::nullopt},
      {"another attempt", "GET /ffffffffffffffffffffffffffffffff/auth-callback?access_token=a",
       std::nullopt},
      {"no target", "GET", std::nullopt},
      {"empty", "", std::nullopt},
      {"tokens", "GET " + path + "?access_token=a%2Bb&refresh_token=r HTTP/1.1",
       CallbackSuccess{"a+b", "r"}},
      {"plus stays a plus", "GET " + path + "?access_token=a+b HTTP/1.1",
       CallbackSuccess{"a+b", std::nullopt}},
      {"empty refresh skipped, unknown key ignored",
       "GET " + path + "?access_token=a&refresh_token=&x=1&flag HTTP/1.1",
       CallbackSuccess{"a", std::nullopt}},
      {"token wins over error", "GET " + path + "?error=denied&access_token=a HTTP/1.1",
       CallbackSuccess{"a", std::nullopt}},
      {"later value replaces", "GET " + path + "?access_token=a&access_token=b HTTP/1.1",
       CallbackSuccess{"b", std::nullopt}},
      {"error", "GET " + path + "?error=%3Cb%3E HTTP/1.1", CallbackFailure{"<b>"}},
      {"empty error", "GET " + path + "?error= HTTP/1.1", CallbackFailure{""}},
      {"neither", "GET " + path + " HTTP/1.1", CallbackFailure{"No token or error in callback"}},
      {"tabs and no-break spaces", "GET\t" + path + "?access_token=a\u00A0HTTP/1.1",
       CallbackSuccess{"a", std::nullopt}},
  };
  // Tabs and no-break spaces also separate the request line's parts, as the last row shows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_oauth_callback(row.line, kId), row.expected);
  }
}

// The error text is HTML-escaped, with < > & " and ' all turned into entities, so no raw tag from
// it reaches the page.
TEST(OAuthPages, ErrorTextIsEscaped) {
  const std::string page = oauth_error_html(R"(<script>alert("x" & 'y')</script>)");
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)&lt;/script&gt;"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("Не удалось войти"), std::string::npos);
  // The success page calls history.replaceState.
  EXPECT_NE(oauth_success_html().find("history.replaceState"), std::string::npos);
}

// Builds base/oauth/<provider>/login with back_url, fingerprint and client_type=desktop. Both the
// back address and the provider are percent-encoded, so slashes or query characters in a provider
// cannot change the path or add parameters. The base is used as given.
TEST(OAuthLoginAddress, EncodesTheBackAddressAndTheProvider) {
  EXPECT_EQ(oauth_login_address("https://api.example", "google",
                                "http://127.0.0.1:40123/" + std::string(kId), "0123456789abcdef"),
            "https://api.example/oauth/google/login?back_url=http%3A%2F%2F127.0.0.1%3A40123%2F" +
                std::string(kId) + "&fingerprint=0123456789abcdef&client_type=desktop");
  EXPECT_EQ(oauth_login_address("b", "x/../y?z=1&w", "c", "f"),
            "b/oauth/x%2F..%2Fy%3Fz%3D1%26w/login?back_url=c&fingerprint=f&client_type=desktop");
}

}  // namespace
}  // namespace mk::auth

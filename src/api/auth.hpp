// api/auth.hpp: the backend requests of the sign-in and the sign-in area's error mapping.
//
// The e-mail login, the one-time-code confirmation and resend, the registration and the health
// probe go out on the client's API pool WITHOUT the access token, once, through `send_timed`:
// no refresh, no status mapping of the client; a refused reply is turned into the sign-in's own
// codes by `map_auth_error` / `map_register_error`. The profile fetch, the acceptance of the terms
// and the sign-out carry the token.
//
//   MK_TRY(auto reply, api::auth::login_email(*client, email, password));
//   if (!reply.is_ok()) return challenge_to_page(reply.challenge());
//   MK_TRY(auto profile, auth::finish_login(ctx, reply.ok()));   // auth/sign_in.hpp
//
// Logging: the request lines carry the URL and at most the first 8 characters of a challenge
// token; neither a password, a code, the typed address, nor the body of a refused reply (it may
// echo them) is ever written to the log: refusals are logged with their status and business key.
//
// Every request blocks its thread: call from the blocking pool, never the main thread. The pure
// helpers may be called from anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/models/auth.hpp"
#include "core/error.hpp"
#include "rt/clock.hpp"

namespace mk::api::auth {

// --- Error mapping and helpers (pure) ------------------------------------------------------

// Which sign-in request failed. Login is "/auth/otp"; the two others share the prefix "auth.otp".
enum class AuthStage : std::uint8_t { Invalid = 0, Login, OtpConfirm, OtpResend };

// "503 Service Unavailable", "422 Unprocessable Entity", "498 <unknown status code>".
std::string status_text(long status);

// The business key of a sign-in error body: the "key" of the FIRST element of its "detail" list
// when that element is a business item ({"type","key"} both texts). None for a body that is not
// an error body, an empty list, or a first element that is a validation item.
std::optional<std::string> business_key(std::string_view body);

// The page's code for a refused login / code request, always with the parameter "body".
ApiErrorCode map_auth_error(AuthStage stage, std::uint16_t status, std::string_view body);
// The page's code for a refused registration; never carries the body.
ApiErrorCode map_register_error(std::uint16_t status, std::string_view body);

// Network (any kind), RateLimited, and "api.http_error" whose "status" begins with "5".
bool is_retryable(const AppError& error);
// The first 8 characters (not bytes) of `text`, borrowed from it.
std::string_view token_prefix(std::string_view text);
// One at sign, a non-empty local part, a dotted domain not starting with "." and a text not
// ending with "."; no Unicode white space anywhere. The text is not trimmed.
bool looks_like_email(std::string_view text);

// Every "%" with two hexadecimal digits as that byte; everything else, "+" included, unchanged.
// When the bytes are not UTF-8, `text` itself.
std::string percent_decode(std::string_view text);
// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// --- Requests (blocking) -------------------------------------------------------------------

// GET "/get-user" with the token, through the send-with-refresh pattern. A body that is not a
// profile gives Internal "Parse error: error decoding response body".
Result<models::UserProfile> get_user(const ApiClient& client);

// `get_user` right after a sign-in: up to three attempts, waiting 1 s then 2 s on `clock` while
// `is_retryable`. On the final failure the tokens stay for Network and RateLimited and are
// cleared for every other error.
Result<models::UserProfile> get_user_after_login(const ApiClient& client, const rt::Clock& clock);

// POST "/auth/otp" with the form "username={}&password={}". Fails with "auth.login.email_invalid"
// (nothing sent) for an address that fails `looks_like_email`, Network without a reply, the
// mapped code for a refusal, Internal "Parse error: ..." for an unreadable 2xx body.
Result<models::OtpLoginResponse> login_email(const ApiClient& client, std::string_view email,
                                             std::string_view password);

// POST "/auth/otp/confirm" {"challenge_token","code"}. The code must be six ASCII digits, else
// "auth.otp.validation" without parameters and nothing is sent.
Result<models::AuthResponse> otp_confirm(const ApiClient& client, std::string_view challenge_token,
                                         std::string_view code);

// POST "/auth/otp/resend" {"challenge_token"}; the token is sent as given, even empty.
Result<models::OtpResendResponse> otp_resend(const ApiClient& client,
                                             std::string_view challenge_token);

// A registration body from the form's values, with two fresh UUIDs, onboarding and no marks.
models::RegisterRequest make_register_request(std::string full_name, std::string email,
                                              std::string password, bool did_accept_policy,
                                              bool did_accept_terms_of_use,
                                              bool did_accept_newsletter);

// POST "/register" with the body, 15 s in all. A refusal gives the code of `map_register_error`;
// a reply without a refresh token is logged as a warning and still succeeds.
Result<models::AuthResponse> register_account(const ApiClient& client,
                                              const models::RegisterRequest& request);

// POST "/user/accept_terms_of_use" without a body, with the token (send-with-refresh); done at a
// 2xx head, its body not read.
Status accept_terms_of_use(const ApiClient& client);

// POST {"refresh_token": <stored or "">} to "/logout" with the token, once; the outcome is
// dropped. Never fails.
void logout(const ApiClient& client);

// GET "/health" without the token, 5 s in all, once: true for a 2xx answer. Never fails.
bool health(const ApiClient& client);

}  // namespace mk::api::auth

/*
 * Sends the sign-in, code-confirmation, code-resend, registration, profile and logout requests
 * through ApiClient and turns refused responses into ApiErrorCode keys for the page. Error bodies
 * are read by read_first_detail, which classifies the first element of "detail"; business_key,
 * map_auth_error and map_register_error all build on that result. The three code requests
 * (login_email, otp_confirm, otp_resend) each make one send_timed call through send_once_raw and
 * end in finish_code_request, which logs only the status and business key, never the body.
 * get_user_after_login retries get_user twice and clears the token store when it gives up on an
 * error that is neither network nor rate limiting.
 */
#include "api/auth.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/read_reply.hpp"
#include "auth/token_store.hpp"
#include "core/crash.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace mk::api::auth {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::auth";
// Internal error text used when a 2xx body does not read as the expected record, by
// finish_code_request and get_user; register_account builds its own text with the reader's error
// instead.
constexpr std::string_view kDecodeFailure = "Parse error: error decoding response body";

// The error body of the sign-in endpoints and its two kinds of "detail" items.
struct ErrorBody {
  // Items stay raw JSON so each one can be tried against both item shapes in turn.
  std::vector<nlohmann::json> detail;
};
MK_RECORD(ErrorBody, MK_FIELD(detail))

struct BusinessErrorItem {
  std::string type;
  std::string key;
};
MK_RECORD(BusinessErrorItem, MK_FIELD(type), MK_FIELD(key))

struct ValidationErrorItem {
  std::vector<nlohmann::json> loc;
  std::string msg;
  std::string type;
};
MK_RECORD(ValidationErrorItem, MK_FIELD(loc), MK_FIELD(msg), MK_FIELD(type))

// What the first element of "detail" is, when the body reads as an error body at all.
struct FirstDetail {
  // Unreadable is the default, so a default-constructed FirstDetail returned anywhere means the
  // body was unreadable.
  enum class Kind : std::uint8_t { Unreadable = 0, Empty, Business, Validation };
  Kind kind = Kind::Unreadable;
  BusinessErrorItem business;
  ValidationErrorItem validation;
};

// Example: {"detail":[{"type":"x","key":"otp_invalid"}]} gives Business with key "otp_invalid";
// {"detail":[]} gives Empty; a body that read_value rejects as an ErrorBody gives Unreadable.
// Later elements are only checked for shape, never kept.
FirstDetail read_first_detail(std::string_view body) {
  FirstDetail out;
  auto parsed = json::read_value<ErrorBody>(body);
  if (!parsed.ok()) return out;
  const auto& detail = parsed.value().detail;
  if (detail.empty()) {
    out.kind = FirstDetail::Kind::Empty;
    return out;
  }
  // Every element must be one of the two kinds (business tried first), or the body is unreadable.
  for (std::size_t i = 0; i < detail.size(); ++i) {
    // Each item is dumped back to text because read_value takes text; the replace handler writes
    // invalid UTF-8 in strings as U+FFFD instead of throwing.
    const std::string text =
        detail[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto business = json::read_value<BusinessErrorItem>(text);
    if (business.ok()) {
      if (i == 0) {
        out.kind = FirstDetail::Kind::Business;
        out.business = std::move(business).value();
      }
      continue;
    }
    auto validation = json::read_value<ValidationErrorItem>(text);
    // Returning a fresh FirstDetail drops a Business or Validation result already taken from
    // element 0, so one bad element makes the whole body Unreadable.
    if (!validation.ok()) return FirstDetail{};
    if (i == 0) {
      out.kind = FirstDetail::Kind::Validation;
      out.validation = std::move(validation).value();
    }
  }
  return out;
}

// A stage's codes for a failure without a business key (422, then any other status) and for a
// key the stage does not know. Sign-in is "auth.login", both code steps are "auth.otp".
struct StageCodes {
  std::string_view validation_code, failed_code, other_code;
};

StageCodes stage_codes(AuthStage stage) {
  static constexpr StageCodes kStages[] = {
      {"auth.login.validation", "auth.login.failed", "auth.login.other"},
      {"auth.otp.validation", "auth.otp.failed", "auth.otp.other"},
  };
  // Only Login takes row 0; OtpConfirm and OtpResend both take the otp row.
  return kStages[stage == AuthStage::Login ? 0 : 1];
}

// The stage's code for a business key, or none for "other".
std::optional<std::string_view> stage_code(AuthStage stage, std::string_view key) {
  struct Row {
    std::string_view key;
    std::string_view login_code, confirm_code, resend_code;  // empty: other
  };
  // An empty column means the key is not known for that stage, which the caller treats like an
  // unknown key.
  static constexpr Row kRows[] = {
      {"invalid_user", "auth.login.invalid_credentials", "auth.otp.user_gone", ""},
      {"item_not_found", "auth.login.invalid_credentials", "", ""},
      {"unexpected_error", "auth.login.too_many_attempts", "", ""},
      {"global_exception", "auth.login.server_error", "auth.otp.server_error",
       "auth.otp.server_error"},
      {"client_update_required", "auth.login.client_update_required",
       "auth.login.client_update_required", "auth.login.client_update_required"},
      {"otp_send_limit_exceeded", "auth.login.otp_send_limit", "", "auth.otp.resend_limit"},
      {"otp_invalid", "", "auth.otp.invalid", ""},
      {"otp_expired", "", "auth.otp.expired", "auth.otp.expired"},
      {"otp_attempts_exceeded", "", "auth.otp.attempts_exceeded", ""},
      {"otp_resend_too_soon", "", "", "auth.otp.resend_too_soon"},
  };
  // The first row whose key matches decides. Example: ("otp_invalid", Login) finds an empty login
  // column and returns nullopt, so map_auth_error falls back to "auth.login.other" with key
  // "otp_invalid".
  for (const Row& row : kRows) {
    if (row.key != key) continue;
    // Any stage other than Login and OtpConfirm reads the resend column.
    std::string_view code = stage == AuthStage::Login        ? row.login_code
                            : stage == AuthStage::OtpConfirm ? row.confirm_code
                                                             : row.resend_code;
    if (code.empty()) return std::nullopt;
    return code;
  }
  return std::nullopt;
}

// Body text as the page receives it: bytes that are not UTF-8 become U+FFFD.
std::string body_param(std::string_view body) { return utf8::decode_lossy(body); }

// Statuses outside 0..65535 become 0 so the narrowing cast never wraps; -1 and 70000 both give 0.
std::uint16_t status_u16(long status) {
  return status < 0 || status > 0xFFFF ? 0 : static_cast<std::uint16_t>(status);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A sign-in request sent once: the response whatever its status, or Network.
Result<HttpResponse> send_once_raw(const ApiClient& client, const RequestBuilder& builder) {
  // Only a transport failure becomes an error here; every HTTP status, 4xx and 5xx included, comes
  // back as a response for the caller to judge.
  HttpResult result = client.send_timed(builder);
  if (!result.ok()) return result.error().to_app_error();
  return std::move(result).response();
}

// Puts only the business key into logs, or "none" when the first detail element is not a business
// item.
std::string key_for_log(std::string_view body) { return business_key(body).value_or("none"); }

// The common end of the three code requests: logs the status; maps a refusal; reads the record.
template <class Record, class Reader>
Result<Record> finish_code_request(std::string_view what, AuthStage stage,
                                   const HttpResponse& response, Reader read) {
  MK_LOG_INFO(kLog, "{}: response status={}", what, status_text(response.status));
  if (!is_success(response.status)) {
    // The body may echo the password or the code: only the status and the business key.
    MK_LOG_ERROR(kLog, "{}: failed: status={} key={}", what, status_text(response.status),
                 key_for_log(response.body));
    // The full body goes into the error code's "body" parameter for the page, not into the log
    // above.
    return AppError::api(map_auth_error(stage, status_u16(response.status), response.body));
  }
  auto record = read(response.body);
  // The reader's own error text is dropped; the page sees only the fixed decode-failure message.
  if (!record.ok()) return AppError::internal(std::string(kDecodeFailure));
  return std::move(record).value();
}

}  // namespace

// --- Pure helpers ----------------------------------------------------------------------------

std::string status_text(long status) {
  struct Phrase {
    long status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Linear scan of the table. Example: 422 gives "422 Unprocessable Entity"; 299, absent from the
  // table, gives "299 <unknown status code>".
  for (const Phrase& p : kPhrases) {
    if (p.status == status) return fmt::format("{} {}", status, p.text);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::optional<std::string> business_key(std::string_view body) {
  FirstDetail first = read_first_detail(body);
  // Only a business item in first place yields a key; a business item after a validation item is
  // ignored.
  if (first.kind != FirstDetail::Kind::Business) return std::nullopt;
  return std::move(first.business.key);
}

// Example: Login, status 400, body with key "invalid_user" gives "auth.login.invalid_credentials";
// status 422 with no key gives "auth.login.validation"; status 500 with no key gives
// "auth.login.failed" with status "500 Internal Server Error".
ApiErrorCode map_auth_error(AuthStage stage, std::uint16_t status, std::string_view body) {
  const StageCodes codes = stage_codes(stage);
  const auto key = business_key(body);
  // Placeholder only; each branch below replaces it.
  ApiErrorCode code("");
  if (!key) {
    code = status == 422 ? ApiErrorCode(std::string(codes.validation_code))
                         : ApiErrorCode(std::string(codes.failed_code))
                               .with_param("status", status_text(status));
  } else if (auto known = stage_code(stage, *key)) {
    code = ApiErrorCode(std::string(*known));
  } else {
    code = ApiErrorCode(std::string(codes.other_code)).with_param("key", *key);
  }
  // Every result, whichever branch chose it, carries the body decoded lossily as UTF-8.
  return std::move(code).with_param("body", body_param(body));
}

ApiErrorCode map_register_error(std::uint16_t status, std::string_view body) {
  // Registration has its own key table and does not use stage_code.
  const FirstDetail first = read_first_detail(body);
  switch (first.kind) {
    case FirstDetail::Kind::Unreadable:
    case FirstDetail::Kind::Empty:
      // An unreadable body and an empty "detail" are reported the same way, with only the status
      // to tell them apart.
      return ApiErrorCode("auth.register.unknown").with_param("status", status_text(status));
    case FirstDetail::Kind::Business: {
      const std::string& key = first.business.key;
      if (key == "unexpected_error") return ApiErrorCode("auth.register.unexpected_error");
      if (key == "global_exception") return ApiErrorCode("auth.register.global_exception");
      if (key == "duplicate") return ApiErrorCode("auth.register.duplicate");
      return ApiErrorCode("auth.register.other").with_param("key", key);
    }
    case FirstDetail::Kind::Validation:
      break;
  }
  // Only the first validation item is looked at.
  const ValidationErrorItem& item = first.validation;
  // A missing-field type wins before the field name is consulted.
  if (item.type == "value_error.missing") {
    return ApiErrorCode("auth.register.validation.missing_fields");
  }
  // The last "loc" element names the field only when it is a string; a numeric last element skips
  // all field checks.
  if (!item.loc.empty() && item.loc.back().is_string()) {
    const std::string field = item.loc.back().get<std::string>();
    if (field == "email") return ApiErrorCode("auth.register.validation.email_invalid");
    if (field == "password") {
      // Matched by substring; "64 characters" does not contain "6 characters", so the two checks
      // never overlap. Any other password message falls through to validation.other.
      if (item.msg.find("6 characters") != std::string::npos) {
        return ApiErrorCode("auth.register.validation.password_too_short");
      }
      if (item.msg.find("64 characters") != std::string::npos) {
        return ApiErrorCode("auth.register.validation.password_too_long");
      }
    }
    if (field == "did_accept_policy") {
      return ApiErrorCode("auth.register.validation.policy_required");
    }
    if (field == "visitor_id" || field == "request_id" || field == "utm_marks") {
      return ApiErrorCode("auth.register.validation.internal");
    }
  }
  return ApiErrorCode("auth.register.validation.other").with_param("msg", item.msg);
}

// Network and rate-limit errors retry; among Api errors only "api.http_error" whose "status"
// parameter starts with '5' does. The auth.* codes built in this file never match, and an empty
// status parameter counts as not retryable.
bool is_retryable(const AppError& error) {
  if (is_network(error) || is_rate_limited(error)) return true;
  if (error.kind() != AppError::Kind::Api) return false;
  const ApiErrorCode& code = error.api_code();
  if (code.code() != "api.http_error") return false;
  const auto it = code.params().find("status");
  return it != code.params().end() && !it->second.empty() && it->second.front() == '5';
}

// Keeps the first 8 UTF-8 characters by counting lead bytes, cutting just before the 9th lead byte
// so no sequence is split. Example: "abcdefghij" gives "abcdefgh"; text of 8 characters or fewer
// comes back whole.
std::string_view token_prefix(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == 8) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

bool looks_like_email(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.starts_with('.') || text.ends_with('.')) return false;
  if (domain.find('.') == std::string_view::npos) return false;
  // utf8::next moves i forward, so the loop walks code points and catches non-ASCII white space as
  // well.
  for (std::size_t i = 0; i < text.size();) {
    if (utf8::is_white_space(utf8::next(text, i))) return false;
  }
  return domain.find('@') == std::string_view::npos;
}

// --- Requests --------------------------------------------------------------------------------

Result<models::UserProfile> get_user(const ApiClient& client) {
  // send_with_refresh gets the lambda so the request can be rebuilt after a token refresh.
  MK_TRY(HttpResponse response,
         client.send_with_refresh([](const ApiClient& c) { return c.get("/get-user"); }));
  auto profile = json::read_value<models::UserProfile>(response.body);
  if (!profile.ok()) return AppError::internal(std::string(kDecodeFailure));
  return std::move(profile).value();
}

Result<models::UserProfile> get_user_after_login(const ApiClient& client, const rt::Clock& clock) {
  static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(1),
                                                    std::chrono::seconds(2)};
  // At most three attempts: `failed` indexes kWaits, so the waits are 1 s and then 2 s.
  for (std::size_t failed = 0;; ++failed) {
    auto profile = get_user(client);
    if (profile.ok()) return profile;
    const AppError& error = profile.error();
    if (is_retryable(error) && failed < std::size(kWaits)) {
      MK_LOG_WARN(kLog, "Профиль после входа не получен, повторяем: {}", error.debug());
      clock.sleep_for(kWaits[failed]);
      continue;
    }
    // Network or rate-limit failures keep the tokens for later; anything else, including a 5xx
    // still failing after both retries or an unreadable profile, erases them.
    if (is_network(error) || is_rate_limited(error)) {
      MK_LOG_WARN(kLog, "Профиль после входа не получен, токены сохранены до сети: {}",
                  error.debug());
    } else {
      MK_LOG_ERROR(kLog, "Профиль не получен, токены стёрты: {}", error.debug());
      client.token_store()->clear();
    }
    return profile;
  }
}

Result<models::OtpLoginResponse> login_email(const ApiClient& client, std::string_view email,
                                             std::string_view password) {
  // Checked locally, so an address that fails looks_like_email is never sent.
  if (!looks_like_email(email)) return AppError::api(ApiErrorCode("auth.login.email_invalid"));
  MK_LOG_INFO(kLog, "login_email: POST {}", client.base_url() + "/auth/otp");
  // Sent form-encoded and without a bearer token, since there is no session yet.
  const auto builder =
      client.without_token("POST", "/auth/otp")
          .form({{"username", std::string(email)}, {"password", std::string(password)}});
  MK_TRY(HttpResponse response, send_once_raw(client, builder));
  MK_TRY(models::OtpLoginResponse reply,
         (finish_code_request<models::OtpLoginResponse>(
             "login_email", AuthStage::Login, response,
             [](std::string_view body) { return models::read_otp_login_response(body); })));
  // The reply either completes sign-in at once or carries a code challenge; only the challenge's
  // email and timings are logged.
  if (reply.is_ok()) {
    MK_LOG_INFO(kLog, "login_email: вход завершён без кода");
  } else {
    const auto& challenge = reply.challenge();
    MK_LOG_INFO(kLog, "login_email: нужен код, email={}, resend_after={}s, expires_in={}s",
                challenge.email, challenge.resend_after, challenge.expires_in);
  }
  return reply;
}

Result<models::AuthResponse> otp_confirm(const ApiClient& client, std::string_view challenge_token,
                                         std::string_view code) {
  // Exactly six ASCII digits; anything else fails locally without a request.
  const bool six_digits = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) {
                            return c >= '0' && c <= '9';
                          });
  if (!six_digits) return AppError::api(ApiErrorCode("auth.otp.validation"));
  // Only the token's first 8 characters reach the log.
  MK_LOG_INFO(kLog, "otp_confirm: POST {} token={}…", client.base_url() + "/auth/otp/confirm",
              token_prefix(challenge_token));
  // ordered_json keeps challenge_token before code in the sent body.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["challenge_token"] = std::string(challenge_token);
  body["code"] = std::string(code);
  const auto builder =
      client.without_token("POST", "/auth/otp/confirm").json_text(json::dump_compact(body));
  MK_TRY(HttpResponse response, send_once_raw(client, builder));
  return finish_code_request<models::AuthResponse>(
      "otp_confirm", AuthStage::OtpConfirm, response,
      [](std::string_view text) { return json::read_value<models::AuthResponse>(text); });
}

// Unlike otp_confirm there is no local check; an empty token is still sent.
Result<models::OtpResendResponse> otp_resend(const ApiClient& client,
                                             std::string_view challenge_token) {
  MK_LOG_INFO(kLog, "otp_resend: POST {} token={}…", client.base_url() + "/auth/otp/resend",
              token_prefix(challenge_token));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["challenge_token"] = std::string(challenge_token);
  const auto builder =
      client.without_token("POST", "/auth/otp/resend").json_text(json::dump_compact(body));
  MK_TRY(HttpResponse response, send_once_raw(client, builder));
  return finish_code_request<models::OtpResendResponse>(
      "otp_resend", AuthStage::OtpResend, response,
      [](std::string_view text) { return json::read_value<models::OtpResendResponse>(text); });
}

// Each call draws new v4 UUIDs for visitor_id and request_id; server validation errors on these
// fields, or on utm_marks, map to auth.register.validation.internal.
models::RegisterRequest make_register_request(std::string full_name, std::string email,
                                              std::string password, bool did_accept_policy,
                                              bool did_accept_terms_of_use,
                                              bool did_accept_newsletter) {
  models::RegisterRequest request;
  request.full_name = std::move(full_name);
  request.email = std::move(email);
  request.password = std::move(password);
  request.did_accept_policy = did_accept_policy;
  request.did_accept_terms_of_use = did_accept_terms_of_use;
  request.did_accept_newsletter = did_accept_newsletter;
  request.visitor_id = uuid::v4();
  request.request_id = uuid::v4();
  request.onboarding = true;
  request.utm_marks = nlohmann::json::object();
  return request;
}

// Does not go through finish_code_request: failures map through map_register_error, and a bad 2xx
// body keeps the reader's error text.
Result<models::AuthResponse> register_account(const ApiClient& client,
                                              const models::RegisterRequest& request) {
  const auto builder =
      client.without_token("POST", "/register").json_text(json::to_json_text(request));
  MK_TRY(HttpResponse response, send_once_raw(client, builder));
  if (!is_success(response.status)) {
    MK_LOG_ERROR(kLog, "register: failed: status={} key={}", status_text(response.status),
                 key_for_log(response.body));
    return AppError::api(map_register_error(status_u16(response.status), response.body));
  }
  auto tokens = json::read_value<models::AuthResponse>(response.body);
  if (!tokens.ok()) return AppError::internal("Parse error: " + tokens.error().text());
  // A missing refresh token is only warned about; the tokens are still returned.
  if (!tokens.value().refresh_token) {
    MK_LOG_WARN(kLog, "register: /register не отдал refresh-токен, сессия без продления");
  }
  return std::move(tokens).value();
}

// The reply body is ignored; only a failed send becomes an error.
Status accept_terms_of_use(const ApiClient& client) {
  MK_TRY(HttpResponse response, send_unread(client, [](const ApiClient& c) {
           return c.post("/user/accept_terms_of_use");
         }));
  (void)response;
  return ok_status();
}

void logout(const ApiClient& client) {
  // With no stored refresh token the body carries an empty string.
  const std::string refresh = client.token_store()->get_refresh_token().value_or("");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["refresh_token"] = refresh;
  (void)client.send_timed(client.post("/logout").json_text(json::dump_compact(body)));
}

// Sent without a token and capped at 5 seconds; true only for a 2xx, so a transport failure and an
// error status both read as false.
bool health(const ApiClient& client) {
  HttpResult result =
      client.send_timed(client.without_token("GET", "/health").timeout(std::chrono::seconds(5)));
  return result.ok() && is_success(result.response().status);
}

}  // namespace mk::api::auth

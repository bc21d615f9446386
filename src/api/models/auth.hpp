// api/models/auth.hpp: the records of the sign-in: the token reply, the user's profile, the
// one-time-code challenge and the e-mail login's replies, the registration body.
//
//   MK_TRY(auto tokens, json::read_record<AuthResponse>(body));
//   auto login = read_otp_login_response(body);          // tagged by "status"
//   std::string text = json::to_json_text(profile);      // the page's form, all eight keys
//
// Reading follows the strict rules of core/json.hpp. None of these records is stored on disk.
// Plain values; nothing here locks or blocks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace mk::api::models {

// The backend's token reply. Only `access_token` and `refresh_token` are used (they go to the
// token store); the type and both expiry values are read and dropped.
struct AuthResponse {
  std::string token_type;
  std::string access_token;
  double access_token_expires_in = 0;  // seconds; integer and fractional numbers both read
  std::optional<std::string> refresh_token;
  std::optional<double> refresh_token_expires_in;
};

MK_RECORD(AuthResponse, MK_FIELD(token_type), MK_FIELD(access_token),
          MK_FIELD(access_token_expires_in), MK_FIELD(refresh_token),
          MK_FIELD(refresh_token_expires_in))

// The signed-in user as "/get-user" describes it and as the page receives it. Only `id` is read
// by the sign-in itself; texts read null or a missing key as "", flags a missing key as false.
struct UserProfile {
  std::int64_t id = 0;
  std::string full_name;
  std::string email;
  bool is_confirmed = false;
  std::string creation_date;  // kept as the backend's text
  std::string role;
  bool did_accept_terms_of_use = false;
  bool is_postpaid = false;

  friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

MK_RECORD(UserProfile, MK_FIELD(id), MK_NULL_AS_DEFAULT(full_name), MK_NULL_AS_DEFAULT(email),
          MK_DEFAULT(is_confirmed), MK_NULL_AS_DEFAULT(creation_date), MK_NULL_AS_DEFAULT(role),
          MK_DEFAULT(did_accept_terms_of_use), MK_DEFAULT(is_postpaid))

// The backend's request for a one-time code, as the "otp_required" form of the login reply.
struct OtpChallenge {
  std::string challenge_token;     // names this login attempt; the page sends it back
  std::string email;               // where the code went, as the backend writes it
  std::uint64_t expires_in = 0;    // seconds from the reply
  std::uint64_t resend_after = 0;  // seconds from the reply

  friend bool operator==(const OtpChallenge&, const OtpChallenge&) = default;
};

MK_RECORD(OtpChallenge, MK_FIELD(challenge_token), MK_FIELD(email), MK_FIELD(expires_in),
          MK_FIELD(resend_after))

// The reply of "/auth/otp": one object tagged by "status" ("ok" or "otp_required"), the form's
// fields beside the tag.
struct OtpLoginResponse {
  std::variant<AuthResponse, OtpChallenge> form;

  bool is_ok() const { return form.index() == 0; }
  const AuthResponse& ok() const { return std::get<0>(form); }
  const OtpChallenge& challenge() const { return std::get<1>(form); }
};

// Reads the tagged login reply. The object is read whole before the form is chosen, so "status"
// may stand anywhere; the tag compares exactly. Like every record, only an object reads.
json::ReadResult<OtpLoginResponse> read_otp_login_response(std::string_view text);

// The reply of "/auth/otp/resend", also the resend command's value ({"resend_after":N}).
struct OtpResendResponse {
  std::uint64_t resend_after = 0;  // seconds until the next resend may be asked for

  friend bool operator==(const OtpResendResponse&, const OtpResendResponse&) = default;
};

MK_RECORD(OtpResendResponse, MK_FIELD(resend_after))

// The body of "/register", keys in this order; none is ever null or left out.
struct RegisterRequest {
  std::string full_name;
  std::string email;
  std::string password;
  bool did_accept_policy = false;
  bool did_accept_terms_of_use = false;
  bool did_accept_newsletter = false;
  std::string visitor_id;  // a fresh random UUID per request
  std::string request_id;  // a second one
  bool onboarding = true;
  nlohmann::json utm_marks = nlohmann::json::object();  // always {}
};

MK_RECORD(RegisterRequest, MK_FIELD(full_name), MK_FIELD(email), MK_FIELD(password),
          MK_FIELD(did_accept_policy), MK_FIELD(did_accept_terms_of_use),
          MK_FIELD(did_accept_newsletter), MK_FIELD(visitor_id), MK_FIELD(request_id),
          MK_FIELD(onboarding), MK_FIELD(utm_marks))

// The e-mail login command's value: the signed-in user, or the challenge copied unchanged.
// Written (never read) with "status" first: {"status":"ok","user":{...}} or
// {"status":"otp_required","challenge_token":..,"email":..,"expires_in":..,"resend_after":..}.
struct LoginResult {
  std::variant<UserProfile, OtpChallenge> form;
};

nlohmann::ordered_json to_json(const LoginResult& result);

}  // namespace mk::api::models

// The backend test server's sign-in state: passwords, one-time-code challenges, registration and
// the browser sign-in's user.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;

constexpr auto kChallengeLife = std::chrono::seconds(600);
constexpr int kMaxWrongCodes = 5;
constexpr int kMaxResends = 3;

// Builds a business refusal with the given status: `{"detail":[{"type":"business","key":key}]}`.
std::pair<int, std::string> business(int status, std::string_view key) {
  return {status, json{{"detail", json::array({{{"type", "business"}, {"key", key}}})}}.dump()};
}

// Builds a field refusal, always with status 422, whose single detail names `["body", field]` in
// `loc`, plus the message and error type.
std::pair<int, std::string> validation(std::string_view field, std::string_view msg,
                                       std::string_view type) {
  return {
      422,
      json{{"detail",
            json::array({{{"loc", json::array({"body", field})}, {"msg", msg}, {"type", type}}})}}
          .dump()};
}

}  // namespace

// `users_.at` requires the user to exist already; an unknown id throws instead of creating a user.
void FakeBackend::set_password(std::int64_t user_id, std::string password) {
  std::lock_guard lock(mu_);
  users_.at(user_id).password = std::move(password);
}

void FakeBackend::set_otp_required(std::int64_t user_id, bool required) {
  std::lock_guard lock(mu_);
  users_.at(user_id).otp_required = required;
}

// Returns the challenge's current code, which a resend replaces, and does not check expiry; a
// confirmed challenge is erased, so it answers nullopt.
std::optional<std::string> FakeBackend::otp_code(const std::string& challenge_token) const {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(challenge_token);
  if (it == challenges_.end()) return std::nullopt;
  return it->second.code;
}

// The mailbox keeps only the latest code per user, overwritten by each password login that needs a
// code and by each resend.
std::optional<std::string> FakeBackend::last_otp_code(std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  auto it = mailbox_.find(user_id);
  if (it == mailbox_.end()) return std::nullopt;
  return it->second;
}

void FakeBackend::set_otp_resend_after(std::chrono::seconds delay) {
  std::lock_guard lock(mu_);
  otp_resend_after_ = delay;
}

void FakeBackend::set_register_without_refresh(bool without) {
  std::lock_guard lock(mu_);
  register_without_refresh_ = without;
}

void FakeBackend::set_oauth_user(std::optional<std::int64_t> user_id) {
  std::lock_guard lock(mu_);
  oauth_user_ = user_id;
}

std::optional<std::int64_t> FakeBackend::oauth_user() const {
  std::lock_guard lock(mu_);
  return oauth_user_;
}

void FakeBackend::accept_terms(std::int64_t user_id) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user_id);
  if (it != users_.end()) it->second.did_accept_terms_of_use = true;
}

// The caller must hold `mu_`. The access token lives one hour, matching 3600 s. The refresh token
// lives 30 days, and 30 × 24 × 3600 = 2592000 s. Without `with_refresh`, a refresh token is still
// generated but is neither stored nor returned.
std::string FakeBackend::token_reply_locked(std::int64_t user_id, bool with_refresh) {
  const auto now = std::chrono::system_clock::now();
  TokenPair pair{new_token("at"), new_token("rt")};
  access_tokens_[pair.access_token] = Issued{user_id, now + std::chrono::hours(1), false};
  json reply{{"token_type", "bearer"},
             {"access_token", pair.access_token},
             {"access_token_expires_in", 3600}};
  if (with_refresh) {
    refresh_tokens_[pair.refresh_token] = Issued{user_id, now + std::chrono::hours(24 * 30), false};
    reply["refresh_token"] = pair.refresh_token;
    reply["refresh_token_expires_in"] = 2592000;
  }
  return reply.dump();
}

std::pair<int, std::string> FakeBackend::login_with_password(const std::string& email,
                                                             const std::string& password) {
  std::lock_guard lock(mu_);
  const FakeUser* user = nullptr;
  // The scan does not stop at the first match, so if two users share an email, the last in the
  // map's iteration order is used.
  for (const auto& [id, u] : users_) {
    if (u.email == email) user = &u;
  }
  if (user == nullptr) return business(404, "item_not_found");
  // A user with no password set can never sign in by password.
  if (!user->password || *user->password != password) return business(401, "invalid_user");
  if (!user->otp_required) {
    // "status" last: the client must read the whole object before choosing the form.
    json reply = json::parse(token_reply_locked(user->id, true));
    reply["status"] = "ok";
    return {200, reply.dump()};
  }
  const auto now = std::chrono::system_clock::now();
  const std::string token = new_token("ch");
  // The code comes from the shared counter: for example, `next_token_` = 3 gives 3 × 7919 = 23757,
  // formatted as "023757". The counter advances, so each challenge gets a fresh code.
  const std::string code = fmt::format("{:06}", (next_token_++ * 7919) % 1'000'000);
  // Both counters start at 0; a resend is allowed once `otp_resend_after_` has passed.
  challenges_[token] =
      OtpChallengeState{user->id, code, now + kChallengeLife, now + otp_resend_after_, 0, 0};
  mailbox_[user->id] = code;
  return {200, json{{"status", "otp_required"},
                    {"challenge_token", token},
                    {"email", user->email},
                    {"expires_in", kChallengeLife.count()},
                    {"resend_after", otp_resend_after_.count()}}
                   .dump()};
}

std::pair<int, std::string> FakeBackend::confirm_otp(const std::string& challenge_token,
                                                     const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(challenge_token);
  const auto now = std::chrono::system_clock::now();
  // An unknown token and an expired one get the same answer; an expired challenge is also erased
  // here.
  if (it == challenges_.end() || it->second.expires_at <= now) {
    if (it != challenges_.end()) challenges_.erase(it);
    return business(400, "otp_expired");
  }
  OtpChallengeState& challenge = it->second;
  // The limit is checked before the code is compared, so after five wrong codes even the right one
  // is refused.
  if (challenge.wrong_codes >= kMaxWrongCodes) return business(400, "otp_attempts_exceeded");
  if (challenge.code != code) {
    ++challenge.wrong_codes;
    return business(400, "otp_invalid");
  }
  const std::int64_t user_id = challenge.user_id;
  // The challenge is erased before tokens are issued, so a code confirms at most once. A user
  // removed meanwhile gets `invalid_user`.
  challenges_.erase(it);
  if (users_.count(user_id) == 0) return business(400, "invalid_user");
  return {200, token_reply_locked(user_id, true)};
}

std::pair<int, std::string> FakeBackend::resend_otp(const std::string& challenge_token) {
  std::lock_guard lock(mu_);
  auto it = challenges_.find(challenge_token);
  const auto now = std::chrono::system_clock::now();
  // Unlike `confirm_otp`, an expired challenge is left in place here.
  if (it == challenges_.end() || it->second.expires_at <= now) return business(400, "otp_expired");
  OtpChallengeState& challenge = it->second;
  // The wait is checked before the count, so a too-early fourth resend reports `too_soon` rather
  // than the limit.
  if (now < challenge.resend_at) return business(429, "otp_resend_too_soon");
  if (challenge.resends >= kMaxResends) return business(429, "otp_send_limit_exceeded");
  ++challenge.resends;
  // The new code replaces the old one, so the earlier code stops confirming. The wrong-code count
  // and the expiry stay as they were.
  challenge.code = fmt::format("{:06}", (next_token_++ * 7919) % 1'000'000);
  challenge.resend_at = now + otp_resend_after_;
  mailbox_[challenge.user_id] = challenge.code;
  return {200, json{{"resend_after", otp_resend_after_.count()}}.dump()};
}

std::pair<int, std::string> FakeBackend::register_user(const std::string& body) {
  // The parse does not throw on bad JSON; it is checked without the lock because it needs no
  // shared state.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return validation("body", "Input should be a valid dictionary", "dict_type");
  }
  // All ten keys must be present, even those never read; the first missing key in this order is
  // the one reported.
  for (const char* key :
       {"full_name", "email", "password", "did_accept_policy", "did_accept_terms_of_use",
        "did_accept_newsletter", "visitor_id", "request_id", "onboarding", "utm_marks"}) {
    if (!doc.contains(key)) return validation(key, "Field required", "value_error.missing");
  }
  // A non-string email becomes empty text and so fails the '@' check below.
  const std::string email = doc["email"].is_string() ? doc["email"].get<std::string>() : "";
  const std::string password =
      doc["password"].is_string() ? doc["password"].get<std::string>() : "";
  if (email.find('@') == std::string::npos) {
    return validation("email", "value is not a valid email address", "value_error");
  }
  // The length is counted in bytes, so a non-ASCII password reaches the limits sooner than its
  // character count suggests.
  if (password.size() < 6) {
    return validation("password", "String should have at least 6 characters", "string_too_short");
  }
  if (password.size() > 64) {
    return validation("password", "String should have at most 64 characters", "string_too_long");
  }
  // The value must be the JSON boolean true; any other value is refused.
  if (doc["did_accept_policy"] != true) {
    return validation("did_accept_policy", "The privacy policy must be accepted", "value_error");
  }
  std::lock_guard lock(mu_);
  for (const auto& [id, u] : users_) {
    // Emails are compared exactly, so a different letter case is not a duplicate.
    if (u.email == email) return business(409, "duplicate");
  }
  const std::int64_t id = next_user_id_++;
  FakeUser user{id, email, doc["full_name"].is_string() ? doc["full_name"].get<std::string>() : ""};
  user.password = password;
  user.did_accept_terms_of_use = doc["did_accept_terms_of_use"] == true;
  users_[id] = std::move(user);
  // When `register_without_refresh_` is set, the 201 reply carries only the access token.
  return {201, token_reply_locked(id, !register_without_refresh_)};
}

}  // namespace mk::testing

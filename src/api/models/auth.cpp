/*
 * Reads the tagged "/auth/otp" reply in two passes. A first read takes only the "status" tag, and
 * its value decides whether the same text is read again as AuthResponse or OtpChallenge and
 * wrapped in the variant. Writes a LoginResult as an ordered object with "status" first.
 */
#include "api/models/auth.hpp"

#include <utility>

namespace mk::api::models {
namespace {

// Only the tag of the login reply; every other key is skipped by the record reader, which still
// refuses a "status" given twice, missing, or not a text.
struct LoginTag {
  std::string status;
};

MK_RECORD(LoginTag, MK_FIELD(status))

constexpr std::string_view kOk = "ok";
constexpr std::string_view kOtpRequired = "otp_required";

json::ReadError unknown_variant(std::string_view tag) {
  return json::ReadError{.message = "unknown variant `" + std::string(tag) +
                                    "`, expected `ok` or `otp_required`"};
}

template <class Form>
json::ReadResult<OtpLoginResponse> read_form(std::string_view text) {
  auto form = json::read_value<Form>(text);
  // An error from this second read is returned as is, since the tag's read has already passed.
  if (!form.ok()) return form.error();
  return OtpLoginResponse{std::move(form).value()};
}

}  // namespace

json::ReadResult<OtpLoginResponse> read_otp_login_response(std::string_view text) {
  auto tag = json::read_value<LoginTag>(text);
  if (!tag.ok()) return tag.error();
  if (tag.value().status == kOk) return read_form<AuthResponse>(text);
  if (tag.value().status == kOtpRequired) return read_form<OtpChallenge>(text);
  // Any other tag fails because the comparison is exact: "OK" gives "unknown variant `OK`,
  // expected `ok` or `otp_required`".
  return unknown_variant(tag.value().status);
}

nlohmann::ordered_json to_json(const LoginResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* user = std::get_if<UserProfile>(&result.form)) {
    out["status"] = kOk;
    out["user"] = json::write_record(*user);
    return out;
  }
  const auto& challenge = std::get<OtpChallenge>(result.form);
  out["status"] = kOtpRequired;
  const nlohmann::ordered_json fields = json::write_record(challenge);
  // The challenge's keys are copied flat after "status" in write_record's order, because
  // ordered_json keeps insertion order.
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

}  // namespace mk::api::models

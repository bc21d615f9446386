// The sign-in's routes of the backend test server: e-mail login with a one-time code,
// registration, acceptance of the terms, the browser sign-in's login page, and the recording
// sessions that a sign-in closes.
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;

// The text under `key` of a JSON body, or none.
std::optional<std::string> text_field(const httplib::Request& req, const char* key) {
  const json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains(key) || !doc[key].is_string()) {
    return std::nullopt;
  }
  return doc[key].get<std::string>();
}

void missing(httplib::Response& res, const char* field) {
  reply_json(res, 422,
             json{{"detail", json::array({{{"loc", json::array({"body", field})},
                                           {"msg", "Field required"},
                                           {"type", "value_error.missing"}}})}}
                 .dump());
}

void reply(httplib::Response& res, const std::pair<int, std::string>& answer) {
  reply_json(res, answer.first, answer.second);
}

// The form login: "username" and "password" of an url-encoded body.
void auth_otp(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("username")) return missing(res, "username");
  if (!req.has_param("password")) return missing(res, "password");
  reply(res, backend.login_with_password(req.get_param_value("username"),
                                         req.get_param_value("password")));
}

void otp_confirm(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto token = text_field(req, "challenge_token");
  const auto code = text_field(req, "code");
  if (!token) return missing(res, "challenge_token");
  if (!code) return missing(res, "code");
  reply(res, backend.confirm_otp(*token, *code));
}

void otp_resend(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto token = text_field(req, "challenge_token");
  if (!token) return missing(res, "challenge_token");
  reply(res, backend.resend_otp(*token));
}

void register_user(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  reply(res, backend.register_user(req.body));
}

void accept_terms(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user_id = backend.authorize(req, res);
  if (!user_id) return;
  backend.accept_terms(*user_id);
  reply_json(res, 200, "{}");
}

// The identity provider's round trip, shortened: straight back to the loopback callback with
// tokens of the configured user, or with an error.
void oauth_login(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const std::string back_url = req.get_param_value("back_url");
  if (back_url.rfind("http://127.0.0.1:", 0) != 0) {
    reply_json(res, 400, R"({"detail":[{"type":"business","key":"bad_back_url"}]})");
    return;
  }
  const auto user_id = backend.oauth_user();
  std::string target = back_url + "/auth-callback?";
  if (!user_id) {
    target += "error=access_denied";
  } else {
    const auto pair = backend.issue_tokens(*user_id);
    target += "access_token=" + pair.access_token + "&refresh_token=" + pair.refresh_token;
  }
  res.status = 302;
  res.set_header("Location", target);
}

const Route kAuthRoutes[] = {
    {.method = "POST", .pattern = "/auth/otp", .handler = auth_otp},
    {.method = "POST", .pattern = "/auth/otp/confirm", .handler = otp_confirm},
    {.method = "POST", .pattern = "/auth/otp/resend", .handler = otp_resend},
    {.method = "POST", .pattern = "/register", .handler = register_user},
    {.method = "POST", .pattern = "/user/accept_terms_of_use", .handler = accept_terms},
    {.method = "GET", .pattern = R"(/oauth/([^/]+)/login)", .handler = oauth_login},
};

}  // namespace

std::span<const Route> auth_routes() { return kAuthRoutes; }

}  // namespace mk::testing

// The route table of the backend test server. Later areas add their rows here (or a table of
// their own, appended in `default_routes`); a handler reads and changes the backend's state only
// through FakeBackend's public operations.
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;

void health(FakeBackend&, const httplib::Request&, httplib::Response& res) {
  reply_json(res, 200, R"({"status":"ok"})");
}

void refresh_token(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("refresh_token") ||
      !body["refresh_token"].is_string()) {
    reply_json(res, 422, R"({"detail":[{"type":"missing","loc":["body","refresh_token"]}]})");
    return;
  }
  auto [status, reply] = backend.refresh(body["refresh_token"].get<std::string>());
  reply_json(res, status, reply);
}

void get_user(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user_id = backend.authorize(req, res);
  if (!user_id) return;
  const auto user = backend.user(*user_id);
  if (!user) {
    reply_json(res, 404, R"({"detail":[{"key":"user_not_found"}]})");
    return;
  }
  reply_json(res, 200,
             json{{"id", user->id},
                  {"full_name", user->full_name},
                  {"email", user->email},
                  {"is_confirmed", true},
                  {"creation_date", "2024-01-01T00:00:00"},
                  {"role", "user"},
                  {"did_accept_terms_of_use", user->did_accept_terms_of_use},
                  {"is_postpaid", false}}
                 .dump());
}

void logout(FakeBackend&, const httplib::Request&, httplib::Response& res) {
  reply_json(res, 200, "{}");
}

// Test helpers --------------------------------------------------------------------------------

// The request as received: method, path, headers (names in lower case) and body.
void echo(FakeBackend&, const httplib::Request& req, httplib::Response& res) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[key] = value;
  }
  reply_json(
      res, 200,
      json{{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}}
          .dump());
}

// An endpoint that needs a valid access token.
void auth_check(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user_id = backend.authorize(req, res);
  if (!user_id) return;
  reply_json(res, 200, json{{"user_id", *user_id}}.dump());
}

// Answers the status in the path; the body is the request's body (or {}), and the query's
// "retry_after" becomes the Retry-After header.
void status(FakeBackend&, const httplib::Request& req, httplib::Response& res) {
  const int code = std::stoi(req.matches[1]);
  if (req.has_param("retry_after"))
    res.set_header("Retry-After", req.get_param_value("retry_after"));
  reply_json(res, code, req.body.empty() ? "{}" : req.body);
}

const Route kRoutes[] = {
    {.method = "GET", .pattern = "/health", .handler = health},
    {.method = "POST", .pattern = "/oauth/refresh_token", .handler = refresh_token},
    {.method = "GET", .pattern = "/get-user", .handler = get_user},
    {.method = "POST", .pattern = "/logout", .handler = logout},
    {.method = "GET", .pattern = "/_test/echo", .handler = echo},
    {.method = "POST", .pattern = "/_test/echo", .handler = echo},
    {.method = "GET", .pattern = "/_test/auth", .handler = auth_check},
    {.method = "GET", .pattern = R"(/_test/status/(\d+))", .handler = status},
    {.method = "POST", .pattern = R"(/_test/status/(\d+))", .handler = status},
};

}  // namespace

std::span<const Route> default_routes() {
  static const std::vector<Route> all = [] {
    std::vector<Route> rows(std::begin(kRoutes), std::end(kRoutes));
    for (const Route& row : auth_routes()) rows.push_back(row);
    // Before the order routes: "/organizations/{guid}" would take "/organizations/invitations".
    for (auto area : {organization_routes(), folder_routes(), subscription_routes()}) {
      rows.insert(rows.end(), area.begin(), area.end());
    }
    for (const Route& row : order_routes()) rows.push_back(row);
    for (const Route& row : desktop_routes()) rows.push_back(row);
    // Before the report routes: "/smart-reports/{conf}/reports" would take the template paths.
    for (auto area : {library_routes(), transcript_routes(), smart_report_routes(), report_routes(),
                      llm_routes(), integration_routes()}) {
      rows.insert(rows.end(), area.begin(), area.end());
    }
    return rows;
  }();
  return all;
}

}  // namespace mk::testing

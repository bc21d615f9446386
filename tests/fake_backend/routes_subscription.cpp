// The backend test server's subscription routes, and the payment pages it hands out.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

// Every subscription route: the caller from the bearer token (else the 401 or 498 is already
// answered), then the state's answer for the verb and the path.
void subscription(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  std::optional<std::string> org;
  if (req.has_param("organization_guid")) org = req.get_param_value("organization_guid");
  answer(res, backend.subscription_answer(*user, req.method, req.path, org, req.body));
}

// A page to finish the payment in a browser: one button that posts "complete" (no token; the
// page's address is the secret, as at a real payment service).
void pay_page(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  if (!backend.checkout_pending(id)) {
    res.status = 404;
    res.set_content("<!doctype html><meta charset=utf-8><p>Платёж не найден или уже проведён</p>",
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(fmt::format("<!doctype html><meta charset=utf-8><title>Оплата</title>"
                              "<h1>Оплата</h1><form method=post action=\"/_test/pay/{}/complete\">"
                              "<button type=submit>Оплатить</button></form>",
                              id),
                  "text/html; charset=utf-8");
}

void pay_complete(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  if (!backend.complete_checkout(req.matches[1])) {
    res.status = 404;
    res.set_content("<!doctype html><meta charset=utf-8><p>Платёж не найден или уже проведён</p>",
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(
      "<!doctype html><meta charset=utf-8><title>Оплата</title>"
      "<p>Оплата прошла. Можно вернуться в приложение.</p>",
      "text/html; charset=utf-8");
}

const Route kSubscriptionRoutes[] = {
    {.method = "GET", .pattern = "/subscription", .handler = subscription},
    {.method = "POST", .pattern = "/subscription", .handler = subscription},
    {.method = "GET", .pattern = "/subscription/plans", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/cancel", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/resume", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/create", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/change-plan/preview", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/change-plan", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/change-plan/cancel", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/update-card", .handler = subscription},
    {.method = "GET", .pattern = "/subscription/payments", .handler = subscription},
    {.method = "GET", .pattern = "/subscription/seats", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/seats/assign", .handler = subscription},
    {.method = "POST", .pattern = "/subscription/seats/release", .handler = subscription},
    {.method = "GET", .pattern = R"(/_test/pay/([^/]+))", .handler = pay_page},
    {.method = "POST", .pattern = R"(/_test/pay/([^/]+)/complete)", .handler = pay_complete},
};

}  // namespace

std::span<const Route> subscription_routes() { return kSubscriptionRoutes; }

}  // namespace mk::testing

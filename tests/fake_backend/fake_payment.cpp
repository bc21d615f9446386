/*
 * A fake payment HTTP service for tests. It prices minute carts by tier with an optional promo
 * code, creates payments whose redirect points at a local /pay/<id> page, and marks a payment paid
 * when that page's form is posted, handing the org and minutes to the on_paid callback. Requests
 * under the API prefix can be overridden by a queue of scripted answers, each used a set number of
 * times. Answers get a Date header shifted by a settable clock offset, and requests are recorded
 * for assertions. Shared state sits under mu_, and the server runs on its own thread from
 * construction until destruction.
 */
#include "fake_backend/fake_payment.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_listen.hpp"

namespace mk::testing {
namespace {

// The JSON routes and the scripted overrides live under this prefix. The /pay pages are outside it
// and are never scripted.
constexpr std::string_view kApiPrefix = "/api/v1";
// Inclusive upper bound on a cart's value.
constexpr std::uint32_t kMaxMinutes = 99999;
constexpr std::string_view kPromo = "BONUS10";
// Smallest cart, in minutes, for which the promo applies.
constexpr std::uint32_t kPromoFromMinutes = 100;

// Roubles per minute for an amount of minutes.
int tier_price(std::uint32_t minutes) {
  if (minutes < 100) return 10;
  if (minutes < 300) return 9;
  if (minutes < 1000) return 8;
  if (minutes < 5000) return 7;
  return 6;
}

// An amount of roubles as the service writes it: whole amounts as integers.
nlohmann::json roubles(double amount) {
  // 450.0 serializes as 450, while 40.5 stays 40.5.
  if (std::floor(amount) == amount) return static_cast<std::int64_t>(amount);
  return amount;
}

// ASCII case-insensitive equality, so any capitalization of the promo code matches.
bool same_code(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// A cart priced: what both the price and the payment are made of.
struct Priced {
  std::uint32_t minutes = 0;
  std::uint32_t bonus_minutes = 0;
  int promo_status = 0;  // 1 applied, 2 not found, 0 not applicable
  // The value at the flat 10 per minute of the first tier, not the tiered price.
  double base_amount = 0;
  double discount_amount = 0;
  double total = 0;
};

// Example: value 300 with the matching code gives at_tier 2400, base 3000, discount 240, bonus 30,
// minutes 330 and total 2160. With value 50 the same code gives status 0 and a total of 500. An
// unknown code gives status 2 but still charges the tier price.
Priced price(std::uint32_t value, const std::string& promo) {
  Priced p;
  const double at_tier = static_cast<double>(value) * tier_price(value);
  p.base_amount = static_cast<double>(value) * 10;
  if (promo.empty()) {
    p.promo_status = 0;
  } else if (!same_code(promo, kPromo)) {
    p.promo_status = 2;
  } else if (value < kPromoFromMinutes) {
    p.promo_status = 0;
  } else {
    p.promo_status = 1;
    p.discount_amount = at_tier / 10;
    // Integer division, so 155 minutes earn 15 bonus minutes.
    p.bonus_minutes = value / 10;
  }
  p.minutes = value + p.bonus_minutes;
  p.total = at_tier - p.discount_amount;
  return p;
}

// The cart's "type" and "value", checked as the service does; an error answer when they fail.
std::optional<std::pair<int, std::string>> refuse_cart(const nlohmann::json& body) {
  const auto type = body.find("type");
  const auto value = body.find("value");
  // The value must be an unsigned JSON integer between 1 and kMaxMinutes. Negative numbers,
  // fractions like 10.5, numeric strings and 0 all fail. Reading it as uint64 before the range
  // check means large values are not truncated first.
  const bool ok = type != body.end() && type->is_string() && *type == "minutes" &&
                  value != body.end() && value->is_number_unsigned() &&
                  value->get<std::uint64_t>() >= 1 && value->get<std::uint64_t>() <= kMaxMinutes;
  if (ok) return std::nullopt;
  // Every failing part gets the same 422, naming value as the field.
  return std::make_pair(422, detail_body("invalid_input_data", R"({"field":"value"})"));
}

// The paid page carries an element with id paid. The unpaid page shows the minutes and total, plus
// a form posting to /pay/<id>/complete with a button whose id is complete.
std::string page_html(const FakePayment& p) {
  if (p.paid) {
    return "<!doctype html><meta charset=utf-8><title>Оплата</title><p id=paid>Оплата прошла</p>";
  }
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>Оплата</title>"
      "<p>{} мин, к оплате {} ₽</p>"
      "<form method=post action=\"/pay/{}/complete\"><button id=complete>Оплатить</button></form>",
      p.minutes, roubles(p.total).dump(), p.id);
}

}  // namespace

FakePaymentService::FakePaymentService(std::string host, int port) : host_(std::move(host)) {
  server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    // rfind at position 0 is a prefix test.
    if (req.path.rfind(kApiPrefix, 0) != 0) return HR::Unhandled;
    std::lock_guard lock(mu_);
    if (scripted_.empty()) return HR::Unhandled;
    // The front answer keeps serving until its count runs out. After answer_next(a, 2) and
    // answer_next(b, 1), the next three API calls get a, a, then b.
    auto& [answer, left] = scripted_.front();
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    // An empty body sends only the status and the headers.
    if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
    if (--left == 0) scripted_.erase(scripted_.begin());
    return HR::Handled;
  });
  // Runs for every answer, scripted or routed, just before it goes out.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // A scripted answer that sets its own Date keeps it.
    if (!res.has_header("Date")) {
      res.set_header("Date", http_date(std::chrono::system_clock::now() + clock_offset_));
    }
    // The request is recorded after its answer is built, whether that answer was scripted or
    // routed.
    seen_.push_back(SeenRequest{req.method, req.path, req.headers, req.body,
                                fmt::format("{}:{}", req.remote_addr, req.remote_port),
                                req.target});
  });

  const std::string api(kApiPrefix);
  server_.Post(api + "/payment/calculate-cart",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const auto [status, body] = calculate_cart(req.body);
                 reply_json(res, status, body);
               });
  server_.Post(api + "/payment/create",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const auto [status, body] = create_payment(req.body);
                 reply_json(res, status, body);
               });
  server_.Get(R"(/pay/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const auto p = payment(req.matches[1]);
    if (!p) {
      res.status = 404;
      res.set_content("no such payment", "text/plain");
      return;
    }
    res.set_content(page_html(*p), "text/html; charset=utf-8");
  });
  server_.Post(R"(/pay/([^/]+)/complete)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const std::string id = req.matches[1];
                 // Completes before looking up the payment. A second post finds it already paid,
                 // so complete returns false and the page still shows it paid. An unknown id gets
                 // 404.
                 complete(id);
                 const auto p = payment(id);
                 if (!p) {
                   res.status = 404;
                   res.set_content("no such payment", "text/plain");
                   return;
                 }
                 res.set_content(page_html(*p), "text/html; charset=utf-8");
               });

  // Port 0 picks a free port. A failed bind yields -1 and throws before any thread starts.
  port_ =
      port == 0 ? server_.bind_to_any_port(host_) : (server_.bind_to_port(host_, port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("fake payment service: cannot bind " + host_);
  thread_ = listen_in_thread(server_);
}

FakePaymentService::~FakePaymentService() {
  // stop ends the listening loop so that join can return.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakePaymentService::origin() const { return fmt::format("http://{}:{}", host_, port_); }

// The base address API clients are pointed at: the origin plus the API prefix.
std::string FakePaymentService::url() const { return origin() + std::string(kApiPrefix); }

void FakePaymentService::on_paid(std::function<void(std::string, std::uint32_t)> callback) {
  std::lock_guard lock(mu_);
  on_paid_ = std::move(callback);
}

// Marks the payment paid and copies the callback and its arguments under the lock, then calls the
// callback without holding mu_. It returns false for an unknown or already-paid id, so the
// callback fires at most once per payment. Without an org_guid, the org passed on is
// "personal-<user_id>".
bool FakePaymentService::complete(const std::string& id) {
  std::function<void(std::string, std::uint32_t)> callback;
  std::string org;
  std::uint32_t minutes = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = payments_.find(id);
    if (it == payments_.end() || it->second.paid) return false;
    it->second.paid = true;
    org = it->second.org_guid.value_or(fmt::format("personal-{}", it->second.user_id));
    minutes = it->second.minutes;
    callback = on_paid_;
  }
  if (callback) callback(std::move(org), minutes);
  return true;
}

// Returns a copy taken under the lock.
std::optional<FakePayment> FakePaymentService::payment(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = payments_.find(id);
  if (it == payments_.end()) return std::nullopt;
  return it->second;
}

// Payment ids in creation order.
std::vector<std::string> FakePaymentService::payments() const {
  std::lock_guard lock(mu_);
  return order_;
}

void FakePaymentService::answer_next(ScriptedAnswer answer, int count) {
  // A non-positive count queues nothing.
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  scripted_.emplace_back(std::move(answer), count);
}

void FakePaymentService::fail_next(int status, std::string body, int count) {
  answer_next(ScriptedAnswer{.status = status, .body = std::move(body)}, count);
}

void FakePaymentService::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard lock(mu_);
  clock_offset_ = offset;
}

std::vector<SeenRequest> FakePaymentService::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Counts recorded requests whose path equals the given string exactly.
std::size_t FakePaymentService::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.path == path; }));
}

std::pair<int, std::string> FakePaymentService::calculate_cart(const std::string& text) const {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  // Malformed or non-object JSON is 400; a well-formed object with a bad cart is 422.
  if (body.is_discarded() || !body.is_object()) return {400, key_body("invalid_input_data")};
  if (auto refused = refuse_cart(body)) return *refused;
  const auto promo_it = body.find("promo");
  // A promo that is not a string counts as no promo.
  const std::string promo =
      promo_it != body.end() && promo_it->is_string() ? promo_it->get<std::string>() : "";
  // Reading the value as uint32 cannot truncate, because refuse_cart already bounded it to
  // kMaxMinutes.
  const Priced p = price(body["value"].get<std::uint32_t>(), promo);
  const nlohmann::json reply{{"minutes", p.minutes},
                             {"bonus_minutes", p.bonus_minutes},
                             {"promo_code", promo},
                             {"promo_status", p.promo_status},
                             {"base_amount", roubles(p.base_amount)},
                             {"discount_amount", roubles(p.discount_amount)},
                             {"total", roubles(p.total)}};
  return {200, reply.dump()};
}

std::pair<int, std::string> FakePaymentService::create_payment(const std::string& text) {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return {400, key_body("invalid_input_data")};
  if (auto refused = refuse_cart(body)) return *refused;
  // Optional fields that are missing or of the wrong type keep FakePayment's defaults.
  FakePayment p;
  if (const auto it = body.find("user_id"); it != body.end() && it->is_number_integer()) {
    p.user_id = it->get<std::int64_t>();
  }
  if (const auto it = body.find("email"); it != body.end() && it->is_string()) p.email = *it;
  if (const auto it = body.find("org_guid"); it != body.end() && it->is_string()) {
    p.org_guid = it->get<std::string>();
  }
  if (const auto it = body.find("source"); it != body.end() && it->is_string()) p.source = *it;
  const auto promo_it = body.find("promo");
  const Priced priced =
      price(body["value"].get<std::uint32_t>(),
            promo_it != body.end() && promo_it->is_string() ? promo_it->get<std::string>() : "");
  // Only the minutes, including any bonus, and the total are kept from the pricing.
  p.minutes = priced.minutes;
  p.total = priced.total;
  std::lock_guard lock(mu_);
  // Ids are assigned under the lock as pay-1, pay-2 and so on. order_ keeps them in creation
  // order, and payments_ holds the records by id.
  p.id = fmt::format("pay-{}", next_id_++);
  const std::string redirect = fmt::format("{}/pay/{}", origin(), p.id);
  order_.push_back(p.id);
  payments_[p.id] = std::move(p);
  return {200, nlohmann::json{{"data", {{"redirect_url", redirect}}}}.dump()};
}

}  // namespace mk::testing

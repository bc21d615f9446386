// fake_backend/fake_payment.hpp: the payment service's test server, on a loopback port of its own.
//
// Prices carts of minutes and creates one-off payments from an in-memory state, with the page's
// price tiers (roubles per minute: 1-99 minutes 10, 100-299 9, 300-999 8, 1000-4999 7, from 5000
// 6) and one promo code, "BONUS10": 10 % off the price and 10 % more minutes, from 100 minutes
// (below that it is not applicable). A payment's page "/pay/<id>" has a button that completes it;
// a completed payment hands its workspace and minutes (bonus included) to the `on_paid` callback
// once, so a backend test server can credit them.
//
//   FakePaymentService pay;                         // port 0: a free port; serving at once
//   ApiClientOptions o; o.payment_base_url = pay.url();
//   pay.on_paid([&](std::string org, std::uint32_t minutes) { ... });
//   pay.complete(id);                               // as the user's click on the page would
//
// Routes: POST "/api/v1/payment/calculate-cart", POST "/api/v1/payment/create", GET "/pay/<id>",
// POST "/pay/<id>/complete". A cart or payment of a type other than "minutes", or of 0 or more
// than 99999 minutes, is refused 422 {"detail":[{"key":"invalid_input_data", ...}]}. Every
// handler runs on a server thread; the state is guarded by one mutex; `on_paid` runs without it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

// One payment created at the service.
struct FakePayment {
  std::string id;
  std::int64_t user_id = 0;
  std::string email;
  std::optional<std::string> org_guid;
  std::string source;
  std::uint32_t minutes = 0;  // bought and bonus together
  double total = 0;           // roubles
  bool paid = false;
};

// An answer given instead of the routed one.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakePaymentService {
 public:
  explicit FakePaymentService(std::string host = "127.0.0.1", int port = 0);
  ~FakePaymentService();

  FakePaymentService(const FakePaymentService&) = delete;
  FakePaymentService& operator=(const FakePaymentService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>": where the payment pages are.
  std::string origin() const;
  // "http://127.0.0.1:<port>/api/v1": the base address the client is given.
  std::string url() const;

  // Called once per completed payment with its workspace ("personal-<user id>" when the payment
  // named none) and its minutes. Runs on the thread that completes the payment.
  void on_paid(std::function<void(std::string org_guid, std::uint32_t minutes)> callback);
  // Completes payment `id` as the page's button does; false when unknown or already paid.
  bool complete(const std::string& id);
  std::optional<FakePayment> payment(const std::string& id) const;
  // The ids of the payments created, oldest first.
  std::vector<std::string> payments() const;

  // --- Faults ----------------------------------------------------------------------------------
  // The next `count` requests to the service's API are answered `answer` instead of being routed.
  void answer_next(ScriptedAnswer answer, int count = 1);
  // The same with `status` and `body` (a JSON text).
  void fail_next(int status, std::string body = "{}", int count = 1);
  // The Date header of every answer runs this far off the real clock (0 unless told).
  void set_clock_offset(std::chrono::seconds offset);

  // --- Observations ----------------------------------------------------------------------------
  std::vector<SeenRequest> requests() const;
  std::size_t count(std::string_view path) const;

  // The price of a cart as the service answers it (status and JSON body).
  std::pair<int, std::string> calculate_cart(const std::string& body) const;

 private:
  std::pair<int, std::string> create_payment(const std::string& body);

  httplib::Server server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, FakePayment> payments_;              // guarded by mu_
  std::vector<std::string> order_;                           // guarded by mu_
  std::vector<std::pair<ScriptedAnswer, int>> scripted_;     // guarded by mu_
  std::chrono::seconds clock_offset_{0};                     // guarded by mu_
  std::vector<SeenRequest> seen_;                            // guarded by mu_
  std::function<void(std::string, std::uint32_t)> on_paid_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                                // guarded by mu_
};

}  // namespace mk::testing

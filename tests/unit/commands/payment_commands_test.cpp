// The payment commands through their table rows, against the payment service's test server, with
// the backend test server telling who is signed in: the payer is always the signed-in user, nobody
// signed in sends nothing, the argument refusals, and a paid top-up landing on the balance.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_payment.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;

class PaymentCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  PaymentCommandsTest() {
    api::ApiClientOptions o;
    o.base_url = backend_.url();
    o.payment_base_url = pay_.url();
    o.proxy = std::make_shared<api::SystemProxy>([] { return api::ProxySettings{}; },
                                                 std::chrono::seconds(3), std::chrono::seconds(30));
    state_ = AppState::create(std::make_shared<api::ApiClient>(tokens_, o), tokens_, nullptr,
                              dir_.path(), nullptr, clock_);
  }
  // The client goes first: its idle connections would hold the service's threads at shutdown.
  ~PaymentCommandsTest() override { state_.reset(); }

  // What the service received, as JSON, for each request so far.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : pay_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  testing::FakePaymentService pay_;
};

const json kCart = {{"type", "minutes"}, {"value", 300}, {"user_id", 999}, {"promo", "BONUS10"}};
const json kOrder = {{"user_id", 999},    {"email", "mallory@example.com"},
                     {"type", "minutes"}, {"value", 300},
                     {"promo", ""},       {"org_guid", nullptr},
                     {"source", "ru"},    {"order_codes", nullptr}};

// Whoever the page names, the service hears of the signed-in user.
TEST_F(PaymentCommandsTest, PayerIsTheSignedInUser) {
  const Answer price = run("payment_calculate_cart", json{{"req", kCart}});
  ASSERT_TRUE(price.is_value()) << (price.is_error() ? price.error().debug() : "a refusal");
  EXPECT_EQ(price.value_text(),
            R"({"base_amount":3000,"bonus_minutes":30,"discount_amount":240,"minutes":330,)"
            R"("promo_code":"BONUS10","promo_status":1,"total":2160})");

  json order = kOrder;
  order["org_guid"] = personal();
  const Answer page = run("payment_create", json{{"req", order}});
  ASSERT_TRUE(page.is_value()) << (page.is_error() ? page.error().debug() : "a refusal");
  EXPECT_EQ(page.value_text(), fmt::format(R"({{"redirect_url":"{}/pay/pay-1"}})", pay_.origin()));

  const auto sent = pay_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0].body,
      fmt::format(R"({{"type":"minutes","value":300,"user_id":{},"promo":"BONUS10"}})", user_));
  EXPECT_EQ(sent[1].body,
            fmt::format(R"({{"user_id":{},"email":"anna@example.com","type":"minutes","value":300,)"
                        R"("promo":"","org_guid":"{}","source":"ru","order_codes":null}})",
                        user_, personal()));
  const auto payment = pay_.payment("pay-1");
  ASSERT_TRUE(payment.has_value());
  EXPECT_EQ(payment->user_id, user_);
  EXPECT_EQ(payment->email, "anna@example.com");
}

// Nobody signed in, or a session the backend no longer takes: nothing reaches the service.
TEST_F(PaymentCommandsTest, WithoutASignedInUserNothingIsSent) {
  struct Row {
    const char* name;
    bool backend_ended_it;      // else the store holds no token at all
    std::size_t profile_reads;  // asked of the backend before giving up
  };
  const Row rows[] = {
      {"signed out", false, 0},
      {"session ended at the backend", true, 1},
  };
  for (const Row& row : rows) {
    for (const auto& [command, req] :
         {std::pair{"payment_calculate_cart", kCart}, std::pair{"payment_create", kOrder}}) {
      SCOPED_TRACE(fmt::format("{} {}", row.name, command));
      pair_ = backend_.issue_tokens(user_);
      tokens_->set_tokens(pair_.access_token, pair_.refresh_token);
      backend_.reset_observations();
      if (row.backend_ended_it) {
        backend_.expire_access_token(pair_.access_token);
        backend_.revoke_refresh_token(pair_.refresh_token);
      } else {
        tokens_->clear();
      }
      const Answer a = run(command, json{{"req", req}});
      ASSERT_TRUE(a.is_error());
      EXPECT_EQ(a.error().to_json()["code"], "auth.unauthorized");
      EXPECT_EQ(backend_.count("/get-user"), row.profile_reads);
    }
  }
  EXPECT_TRUE(pay_.requests().empty());
}

// A `req` the record reader refuses never runs the command; a key given twice counts once, with
// its last value, since the bridge has read the arguments into one JSON value by then.
TEST_F(PaymentCommandsTest, ArgumentRefusals) {
  struct Row {
    const char* command;
    std::string args;  // JSON text, as the bridge receives it
    const char* refusal;
  };
  const Row rows[] = {
      {"payment_calculate_cart", "{}",
       "invalid args `req` for command `payment_calculate_cart`: command payment_calculate_cart "
       "missing required key req"},
      {"payment_calculate_cart", R"({"req":"minutes"})",
       "invalid args `req` for command `payment_calculate_cart`: invalid type: string "
       "\"minutes\", expected struct CalculateCartRequest"},
      {"payment_calculate_cart", R"({"req":{"type":"minutes","value":300,"user_id":1}})",
       "invalid args `req` for command `payment_calculate_cart`: missing field `promo`"},
      {"payment_calculate_cart",
       R"({"req":{"type":"minutes","value":300,"user_id":1,"promo":null}})",
       "invalid args `req` for command `payment_calculate_cart`: invalid type: null, expected a "
       "string"},
      {"payment_calculate_cart", R"({"req":{"type":"minutes","value":-1,"user_id":1,"promo":""}})",
       "invalid args `req` for command `payment_calculate_cart`: invalid value: integer `-1`, "
       "expected u32"},
      {"payment_create",
       R"({"req":{"user_id":1,"email":"e","type":"minutes","value":3,"promo":"","org_guid":null}})",
       "invalid args `req` for command `payment_create`: missing field `source`"},
      {"payment_create",
       R"({"req":{"user_id":1,"email":"e","type":"minutes","value":3,"promo":"","source":"ru",)"
       R"("order_codes":"o1"}})",
       "invalid args `req` for command `payment_create`: invalid type: string \"o1\", expected a "
       "sequence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_EQ(a.refusal().text, row.refusal);
  }
  EXPECT_TRUE(pay_.requests().empty());
  EXPECT_EQ(backend_.count("/get-user"), 0u);

  const Answer twice =
      run("payment_calculate_cart", R"({"req":{"type":"minutes","value":1,"value":150,"user_id":1,)"
                                    R"("promo":"X","promo":""}})");
  ASSERT_TRUE(twice.is_value());
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0]["value"], 150);
  EXPECT_EQ(bodies()[0]["promo"], "");
}

// The service's failures reach the page as the client classified them, with no business mapping.
TEST_F(PaymentCommandsTest, ServiceFailuresReachThePageUntranslated) {
  pay_.fail_next(422, R"({"detail":[{"key":"invalid_input_data"}]})");
  const Answer a = run("payment_create", json{{"req", kOrder}});
  ASSERT_TRUE(a.is_error());
  const json page = a.error().to_json();
  EXPECT_EQ(page["code"], "api.http_error");
  EXPECT_EQ(page["params"]["status"], "422");
  EXPECT_EQ(page["params"]["body"], R"({"detail":[{"key":"invalid_input_data"}]})");
}

// The top-up walk of `make run`: a payment created through the command, paid on the service's
// page, lands on the workspace's balance at the backend.
TEST_F(PaymentCommandsTest, PaidTopUpLandsOnTheBalance) {
  backend_.set_balance_seconds(personal(), 600);
  pay_.on_paid([&](std::string org, std::uint32_t minutes) {
    backend_.set_balance_seconds(org, 600 + std::int64_t{minutes} * 60);
  });
  json order = kOrder;
  order["promo"] = "BONUS10";
  order["value"] = 100;
  const Answer page = run("payment_create", json{{"req", order}});
  ASSERT_TRUE(page.is_value());
  const std::string address = page.value()["redirect_url"];
  ASSERT_EQ(address.rfind(pay_.origin(), 0), 0u);
  const std::string path = address.substr(pay_.origin().size());

  httplib::Client browser(pay_.origin());
  const auto shown = browser.Get(path.c_str());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_NE(shown->body.find("id=complete"), std::string::npos);
  const auto paid = browser.Post((path + "/complete").c_str());
  ASSERT_TRUE(paid);
  EXPECT_NE(paid->body.find("id=paid"), std::string::npos);
  EXPECT_FALSE(pay_.complete("pay-1")) << "paid once only";

  const Answer list = run("organizations_list", json::object());
  ASSERT_TRUE(list.is_value());
  EXPECT_EQ(list.value()[0]["guid"], personal());
  EXPECT_EQ(list.value()[0]["balance_seconds"], 600 + 110 * 60);  // 100 minutes and 10 of bonus
}

}  // namespace
}  // namespace mk::commands

// Buying a plan end to end: the real program under a private Xvfb, D-Bus session and Secret
// Service, against the backend test server. A new user is put on the free plan by the page's
// set-up; the profile's "Улучшить" opens the plan catalogue; the order dialog is agreed to and
// sent; the payment page the backend hands out goes to the desktop's handler for web addresses
// (a script of the test's, registered as the private desktop's browser, that writes the address
// down instead of opening it); the payment is completed at the backend, and the page notices.
//
// Everything is waited for through the page, the captured address and the backend's state, with
// generous overall limits; nothing depends on how fast the machine runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBillingHelpers = R"js(
const testid = (id) => document.querySelector(`[data-testid="${id}"]`);
const pressId = (id) => {
  const el = testid(id);
  if (!el) throw new Error('not on the page: ' + id);
  el.click();
};
)js";

class BillingEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_browser();
  }

  json page(const std::string& script) { return run(std::string(kBillingHelpers) + script); }
  ::testing::AssertionResult page_until(const std::string& condition,
                                        std::chrono::milliseconds timeout = 60s) {
    return wait_for("(() => { " + std::string(kBillingHelpers) + " return " + condition + "; })()",
                    timeout);
  }

  // The private desktop's default handler of http and https addresses: a script that appends the
  // address to `opened_`.
  void install_browser() {
    const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
    opened_ = data / "opened.txt";
    const std::filesystem::path script = data / "capture-browser.sh";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    std::ofstream(data / "applications" / "mk-capture-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Capture\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=mk-capture-browser.desktop\n"
           "x-scheme-handler/https=mk-capture-browser.desktop\n";
  }

  // The addresses handed to the browser so far, one a line.
  std::string opened() const {
    std::ifstream in(opened_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until the browser was handed an address.
  bool wait_opened(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!opened().empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::filesystem::path opened_;
};

TEST_F(BillingEndToEnd, ANewUserBuysAPlanAndThePageNoticesThePayment) {
  const std::string personal = "personal-" + std::to_string(demo_);

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("billing-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));

  // The set-up put the new user on the free plan; the profile offers the upgrade.
  ASSERT_TRUE(page_until("testid('profile-upgrade') !== null"));
  EXPECT_EQ(json::parse(backend_.subscription(personal))["subscription"]["plan_code"], "free");
  screenshot("billing-free");
  page("pressId('profile-upgrade'); return null;");

  // The catalogue; "standard" chosen; the order dialog agreed to and sent.
  ASSERT_TRUE(
      page_until("testid('billing-view') !== null && testid('plan-choose-standard') !== null"));
  screenshot("billing-catalogue");
  page("pressId('plan-choose-standard'); return null;");
  ASSERT_TRUE(page_until("testid('order-dialog') !== null"));
  page("pressId('order-agree'); return null;");
  ASSERT_TRUE(page_until("!testid('order-submit').disabled"));
  screenshot("billing-order");
  page("pressId('order-submit'); return null;");

  // The payment page went to the desktop's browser, never into the window: an address of the
  // backend's own, which the page now waits on.
  ASSERT_TRUE(wait_opened());
  const std::string link = opened().substr(0, opened().find('\n'));
  const std::string prefix = backend_.url() + "/_test/pay/";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  ASSERT_TRUE(page_until("testid('checkout-pending') !== null"));
  EXPECT_EQ(page("return location.href.includes('/_test/pay/')"), false);
  screenshot("billing-waiting");

  // The payment completes at the backend; the page's watcher sees the plan and says so.
  ASSERT_TRUE(backend_.complete_checkout(link.substr(prefix.size()))) << link;
  ASSERT_TRUE(page_until("document.body.innerText.includes('Тариф активирован')", 90s));
  ASSERT_TRUE(page_until("testid('checkout-pending') === null"));
  ASSERT_TRUE(page_until("testid('current-plan')?.innerText.includes('Стандарт') === true"));
  EXPECT_EQ(json::parse(backend_.subscription(personal))["subscription"]["plan_code"], "standard");
  screenshot("billing-bought");
}

}  // namespace
}  // namespace mk::testing

// The proxy choice: settings from the environment, the no-proxy list, re-reading and quarantine.
#include <map>

#include <gtest/gtest.h>

#include "api/proxy.hpp"
#include "support/log_capture.hpp"

namespace mk::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Instant = SystemProxy::Instant;

ProxySettings settings_from(std::map<std::string, std::string> env) {
  return ProxySettings::from_env([env = std::move(env)](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

std::optional<std::string> proxy_text(const ProxySettings& s, std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return std::nullopt;
  auto address = s.proxy_address_for(*parts);
  if (!address) return std::nullopt;
  auto proxy = parse_proxy(*address);
  return proxy ? std::optional(proxy->text()) : std::nullopt;
}

TEST(ProxySettings, ChoosesByScheme) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    std::optional<std::string> proxy;
  };
  const Row rows[] = {
      {"nothing configured", {}, "https://api.test/x", std::nullopt},
      {"https proxy", {{"https_proxy", "http://p:3128"}}, "https://api.test/x", "http://p:3128"},
      {"upper case", {{"HTTPS_PROXY", "http://p:3128"}}, "https://api.test/x", "http://p:3128"},
      {"lower case wins",
       {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}},
       "https://api.test/x",
       "http://low:1"},
      {"http proxy not for https",
       {{"http_proxy", "http://p:3128"}},
       "https://api.test/x",
       std::nullopt},
      {"all_proxy as the fallback",
       {{"all_proxy", "socks5://s:1080"}},
       "https://api.test/x",
       "socks5://s:1080"},
      {"no scheme means http, default port",
       {{"https_proxy", "proxy.corp"}},
       "https://api.test/",
       "http://proxy.corp:1080"},
      {"HTTP_PROXY ignored in a CGI request",
       {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}},
       "http://api.test/",
       std::nullopt},
      {"HTTP_PROXY outside CGI",
       {{"HTTP_PROXY", "http://p:8080"}},
       "http://api.test/",
       "http://p:8080"},
      {"credentials kept",
       {{"https_proxy", "http://us%40r:p%3Ass@p:3128"}},
       "https://api.test/",
       "http://us%40r:p%3Ass@p:3128"},
      {"empty value ignored", {{"https_proxy", " "}}, "https://api.test/", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(proxy_text(settings_from(row.env), row.url), row.proxy);
  }
}

TEST(NoProxy, MatchesHostsDomainsAndAddresses) {
  const NoProxy list = NoProxy::parse(" localhost, .corp.example ,example.org,10.0.0.0/8, ::1");
  struct Row {
    const char* host;
    bool bypass;
  };
  const Row rows[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"a.corp.example", true},
      {"corp.example", true},
      {"xcorp.example", false},
      {"example.org", true},
      {"api.example.org", true},
      {"example.org.evil", false},
      {"10.1.2.3", true},
      {"11.1.2.3", false},
      {"::1", true},
      {"api.test", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(list.matches(row.host), row.bypass);
  }
  EXPECT_TRUE(NoProxy::parse("*").matches("anything.test"));
  EXPECT_FALSE(NoProxy::parse("").matches("anything.test"));
}

TEST(ProxyUrl, CredentialsNeverShowInTheRedactedForm) {
  auto p = parse_proxy("http://anna:s3cr%2Ft@proxy.corp:3128");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user, "anna");
  EXPECT_EQ(p->password, "s3cr/t");
  EXPECT_EQ(p->text(), "http://anna:s3cr%2Ft@proxy.corp:3128");
  EXPECT_EQ(p->redacted(), "http://anna:***@proxy.corp:3128");
  auto settings = settings_from({{"https_proxy", "http://anna:s3cr%2Ft@proxy.corp:3128"}});
  EXPECT_EQ(settings.text(), "https=http://anna:***@proxy.corp:3128");
  EXPECT_EQ(parse_proxy("http://[::1]:8080")->address(), "http://[::1]:8080");
  EXPECT_FALSE(parse_proxy(""));
}

class SystemProxyTest : public ::testing::Test {
 protected:
  SystemProxy make() {
    return SystemProxy(
        [this] {
          ++reads_;
          return settings_from(env_);
        },
        milliseconds(3000), milliseconds(30000));
  }
  std::optional<std::string> route(SystemProxy& p, std::string_view url, Instant at) {
    auto r = p.route(url, at);
    return r ? std::optional(r->text()) : std::nullopt;
  }

  std::map<std::string, std::string> env_;
  int reads_ = 0;
  Instant t0_{seconds(1000)};
  testing::LogCapture log_;
};

TEST_F(SystemProxyTest, NoProxyConfiguredGoesDirectAndLogsOnce) {
  auto proxy = make();
  EXPECT_EQ(route(proxy, "https://api.test/x", t0_), std::nullopt);
  EXPECT_EQ(route(proxy, "https://api.test/y", t0_ + seconds(10)), std::nullopt);
  EXPECT_EQ(log_.count_containing("proxy: системные настройки:"), 1u);
}

TEST_F(SystemProxyTest, RefusingProxyIsBypassedForThirtySeconds) {
  env_ = {{"https_proxy", "http://user:pw@p:3128"}, {"no_proxy", "direct.test"}};
  auto proxy = make();
  const std::string p = "http://user:pw@p:3128";
  EXPECT_EQ(route(proxy, "https://api.test/x", t0_), p);
  EXPECT_EQ(route(proxy, "https://direct.test/x", t0_), std::nullopt);

  proxy.on_connect_error("https://api.test/x", t0_);
  proxy.on_connect_error("https://api.test/x", t0_ + seconds(20));  // same quarantine: no change
  EXPECT_EQ(
      log_.messages_containing("не принимает соединения"),
      std::vector<std::string>{
          "proxy: http://user:***@p:3128 не принимает соединения — 30s идём напрямую, минуя его"});
  EXPECT_EQ(route(proxy, "https://api.test/x", t0_ + seconds(1)), std::nullopt);
  EXPECT_EQ(route(proxy, "https://api.test/x", t0_ + milliseconds(29999)), std::nullopt);
  // Ends 30 s after the first failure, not the second.
  EXPECT_EQ(route(proxy, "https://api.test/x", t0_ + seconds(30)), p);
  EXPECT_EQ(log_.messages_containing("карантин"),
            std::vector<std::string>{
                "proxy: карантин http://user:***@p:3128 истёк — пробуем прокси снова"});
  for (const auto& r : log_.records())
    EXPECT_EQ(r.message.find("pw"), std::string::npos) << r.message;
}

TEST_F(SystemProxyTest, ConnectErrorWithoutProxyChangesNothing) {
  env_ = {{"https_proxy", "http://p:3128"}, {"no_proxy", "direct.test"}};
  auto proxy = make();
  proxy.on_connect_error("https://direct.test/x", t0_);
  EXPECT_EQ(route(proxy, "https://api.test/x", t0_ + seconds(1)), "http://p:3128");
  EXPECT_EQ(log_.count_containing("не принимает соединения"), 0u);
}

TEST_F(SystemProxyTest, AnotherProxyReplacesTheQuarantine) {
  env_ = {{"https_proxy", "http://p:1"}, {"http_proxy", "http://q:2"}};
  auto proxy = make();
  proxy.on_connect_error("https://api.test/", t0_);
  proxy.on_connect_error("http://api.test/", t0_ + seconds(5));
  EXPECT_EQ(log_.count_containing("не принимает соединения"), 2u);
  EXPECT_EQ(route(proxy, "https://api.test/", t0_ + seconds(6)), "http://p:1");
  EXPECT_EQ(route(proxy, "http://api.test/", t0_ + seconds(6)), std::nullopt);
}

TEST_F(SystemProxyTest, SettingsAreReReadAtMostEveryThreeSeconds) {
  auto proxy = make();
  EXPECT_EQ(route(proxy, "https://api.test/", t0_), std::nullopt);
  env_ = {{"https_proxy", "http://p:3128"}};
  EXPECT_EQ(route(proxy, "https://api.test/", t0_ + milliseconds(2999)), std::nullopt);
  EXPECT_EQ(route(proxy, "https://api.test/", t0_ - seconds(5)),
            std::nullopt);  // clock stepped back
  EXPECT_EQ(route(proxy, "https://api.test/", t0_ + seconds(3)), "http://p:3128");
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(route(proxy, "https://api.test/", t0_ + seconds(7)), "http://p:3128");
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(log_.count_containing("proxy: системные настройки:"),
            2u);  // an unchanged re-read logs nothing
}

TEST_F(SystemProxyTest, UnparsableUrlsGoDirect) {
  env_ = {{"all_proxy", "http://p:3128"}};
  auto proxy = make();
  EXPECT_EQ(route(proxy, "not a url", t0_), std::nullopt);
  EXPECT_EQ(route(proxy, "", t0_), std::nullopt);
}

}  // namespace
}  // namespace mk::api

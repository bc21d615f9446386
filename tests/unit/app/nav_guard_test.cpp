// The navigation guard: the classification table and what the hook does with each verdict.
#include "app/nav_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging.hpp"
#include "support/log_capture.hpp"

namespace mk::nav_guard {
namespace {

TEST(NavGuard, ClassifiesAddresses) {
  struct Row {
    std::string_view url;
    NavVerdict verdict;
  };
  // Own pages load in the view: the app scheme on localhost in any letter case, and about:blank
  // with or without a fragment. Any http, https or mailto address opens outside, whatever its
  // host, including the page alias host, look-alike hosts, user info and an empty host. Every
  // other scheme is blocked, as are about:srcdoc and about:blankx.
  const Row rows[] = {
      // the system's own pages
      {"mirekoda://localhost/index.html", NavVerdict::Allow},
      {"mirekoda://localhost/overlay.html?menu=mic", NavVerdict::Allow},
      {"MIREKODA://localhost/", NavVerdict::Allow},
      {"about:blank", NavVerdict::Allow},
      {"about:blank#x", NavVerdict::Allow},
      {"about:srcdoc", NavVerdict::Block},
      {"about:blankx", NavVerdict::Block},
      // the page alias host over http(s), any port or path: the shell serves nothing there,
      // so it opens outside like every other web address
      {"https://mirekoda.localhost/settings", NavVerdict::External},
      {"http://mirekoda.localhost:8080/a?b=c", NavVerdict::External},
      {"http://mirekoda.localhost:1/", NavVerdict::External},
      {"https://MIREKODA.localhost/", NavVerdict::External},
      // everything else on the web opens outside
      {"https://mirekoda.ru/pricing", NavVerdict::External},
      {"http://localhost:1420/", NavVerdict::External},
      {"http://127.0.0.1/", NavVerdict::External},
      {"https://mirekoda.localhost.evil.com/", NavVerdict::External},
      {"https://evil.com/mirekoda.localhost", NavVerdict::External},
      {"https://mirekoda.localhost@evil.com/", NavVerdict::External},
      {"https://user@mirekoda.localhost/", NavVerdict::External},
      {"https:///nohost", NavVerdict::External},
      {"mailto:team@mirekoda.ru", NavVerdict::External},
      // and the rest is cancelled
      {"file:///etc/passwd", NavVerdict::Block},
      {"data:text/html,<script>1</script>", NavVerdict::Block},
      {"blob:mirekoda://localhost/uuid", NavVerdict::Block},
      {"javascript:alert(1)", NavVerdict::Block},
      {"ftp://mirekoda.localhost/", NavVerdict::Block},
      {"tel:+7000", NavVerdict::Block},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.url));
    // Every entry in the table must parse. parse_url rejects text with no scheme and a scheme that
    // starts with a digit.
    auto parsed = parse_url(row.url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(classify(*parsed), row.verdict);
  }
  EXPECT_FALSE(parse_url("no scheme here"));
  EXPECT_FALSE(parse_url("1http://x"));
}

class HookTest : public ::testing::Test {
 protected:
  // The returned opener records each URL it is handed, then calls done at once with the given
  // failure or ok. The hook's handling of either outcome therefore completes inside
  // check_navigation.
  OpenUrl opener(std::optional<AppError> failure = std::nullopt) {
    return [this, failure](std::string url, std::function<void(Status)> done) {
      opened.push_back(url);
      done(failure ? Status(*failure) : ok_status());
    };
  }

  std::vector<std::string> logs() const {
    return capture_.lines_from("mirekoda_recorder::nav_guard");
  }

  // Built with the fixture, so records from every check in a test collect here until clear is
  // called.
  mk::testing::LogCapture capture_;
  std::vector<std::string> opened;
};

// Allowed pages make the hook return true, open nothing and log nothing.
TEST_F(HookTest, OwnPagesLoadSilently) {
  EXPECT_TRUE(check_navigation("mirekoda://localhost/index.html", opener()));
  EXPECT_TRUE(check_navigation("about:blank", opener()));
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(HookTest, WebAddressesOpenOutsideAndTheViewStays) {
  EXPECT_FALSE(check_navigation("https://mirekoda.ru:443/pay?token=secret#x", opener()));
  EXPECT_EQ(opened, std::vector<std::string>{"https://mirekoda.ru:443/pay?token=secret#x"});
  EXPECT_EQ(
      logs(),
      std::vector<std::string>{"INFO nav-guard: external https://mirekoda.ru → system browser"})
      << "path, query and fragment are not logged";
  // Clearing makes the next check's line the only one in the log.
  capture_.clear();
  EXPECT_FALSE(check_navigation("mailto:team@mirekoda.ru", opener()));
  EXPECT_EQ(logs(),
            std::vector<std::string>{"INFO nav-guard: external mailto:// → system browser"});
}

TEST_F(HookTest, OpenerFailureIsOneWarning) {
  // A failing opener adds a warning with the error's message after the info line, giving two
  // lines, and the hook still returns false.
  EXPECT_FALSE(
      check_navigation("http://localhost:1420/", opener(AppError::internal("no browser"))));
  ASSERT_EQ(logs().size(), 2u);
  EXPECT_EQ(logs()[1],
            "WARN nav-guard: open_url failed: " + AppError::internal("no browser").message());
}

// So is a web or mail address that the desktop must not be handed (control characters, no host,
// user info, an attachment): nothing is launched.
TEST_F(HookTest, OtherSchemesAreBlockedAndLoggedByTheirSchemeOnly) {
  // Every one of these is refused before the opener is called. Each gives exactly one warning, and
  // opened stays empty across the whole loop.
  for (std::string_view url :
       {"file:///home/u/secret.txt", "data:text/html,x", "javascript:alert(document.cookie)",
        "about:srcdoc", "https://example.com/\nfile:///etc/passwd", "http:///etc/passwd",
        "https://-x", "https://bank.example@evil.example/",
        "mailto:a@b.ru?attach=/home/u/.ssh/id_rsa"}) {
    SCOPED_TRACE(std::string(url));
    capture_.clear();
    EXPECT_FALSE(check_navigation(url, opener()));
    ASSERT_EQ(logs().size(), 1u);
    // The expected scheme is the text up to the first colon, for example https for the web
    // addresses and mailto for the mail one.
    std::string scheme(url.substr(0, url.find(':')));
    EXPECT_EQ(logs()[0], "WARN nav-guard: blocked navigation to " + scheme + ":");
  }
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace mk::nav_guard

// The interface language switched from the page reaches every open window at once: the real
// program under a private desktop, signed in and recording (so the overlay window is open beside
// the main window), the switch made through the page's command channel, each page's language read
// back by script.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/e2e/recording_fixture.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LocaleSwitch : public RecordingEndToEnd {
 protected:
  // Evaluates `script` in `window` until it returns true, or `timeout` passes.
  ::testing::AssertionResult window_holds(const std::string& window, const std::string& script,
                                          std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = program_->client().eval(window, script);
      if (answer.ok() && answer.value() == true) return ::testing::AssertionSuccess();
      last = answer.ok() ? answer.value() : json(answer.error().message());
      std::this_thread::sleep_for(50ms);  // polling pace, not a limit
    }
    return ::testing::AssertionFailure() << window << ": " << script << " -> " << last.dump();
  }

  json set_locale(const std::string& lang) {
    return run("return await window.__MK__.invoke('i18n_set_locale', {lang: " + json(lang).dump() +
               "});");
  }
};

constexpr const char* kWindows[] = {"main", "overlay"};

TEST_F(LocaleSwitch, ReachesTheMainWindowAndTheOverlay) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("locale-"));
  ASSERT_FALSE(start_recording("locale-").empty());
  // The overlay's page is up and has the channel.
  ASSERT_TRUE(window_holds("overlay",
                           "return document.readyState === 'complete' && "
                           "typeof window.__MK__?.invoke === 'function' && "
                           "document.documentElement.lang !== ''"));
  for (const char* window : kWindows) {
    EXPECT_TRUE(window_holds(window, "return document.documentElement.lang === 'ru'")) << window;
  }

  struct Step {
    std::string lang;    // sent
    std::string locale;  // what every window follows
  };
  const Step steps[] = {{"en", "en"}, {"EN", "ru"}, {"en", "en"}, {"en-US", "ru"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.lang);
    EXPECT_TRUE(set_locale(step.lang).is_null());
    EXPECT_EQ(run("return await window.__MK__.invoke('i18n_get_locale', {});"), step.locale);
    for (const char* window : kWindows) {
      EXPECT_TRUE(
          window_holds(window, "return document.documentElement.lang === '" + step.locale + "'"))
          << window;
    }
  }
  screenshot("locale-en-overlay");
}

}  // namespace
}  // namespace mk::testing

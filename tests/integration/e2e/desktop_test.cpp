// The desktop screens of a signed-in user, end to end: the real program under a private Xvfb,
// D-Bus session and Secret Service, against the backend test server. The backend offers a newer
// version, so the update card shows; the settings switch the language, which the core takes too;
// the release notes come from the backend page by page; a problem report reaches the backend with
// the program's logs, and nothing private is in them.
//
// Everything is waited for through the page and the backend's state, with generous overall
// limits; nothing depends on how fast the machine runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Menu items of the profile menu, found by their text; the feedback text area filled as an input
// method would.
constexpr const char* kDesktopHelpers = R"js(
const item = (text) => [...document.querySelectorAll('[role="menuitem"]')]
    .find((e) => e.textContent.trim() === text) ?? null;
const choose = (text) => {
  const e = item(text);
  if (!e) throw new Error('no menu item ' + text);
  e.click();
};
const type = (sel, value) => {
  const el = need(sel);
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const view = () => document.querySelector('[data-view]')?.dataset.view ?? null;
)js";

class DesktopEndToEnd : public EndToEnd {
 protected:
  json page(const std::string& script) { return run(std::string(kDesktopHelpers) + script); }
  ::testing::AssertionResult page_until(const std::string& condition,
                                        std::chrono::milliseconds timeout = 30s) {
    return wait_for("(() => { " + std::string(kDesktopHelpers) + " return " + condition + "; })()",
                    timeout);
  }
};

TEST_F(DesktopEndToEnd, UpdateOfferSettingsReleaseNotesAndAProblemReport) {
  backend_.set_version_policy(
      R"({"latest_version":"0.13.1","min_version":"0.12.0","notes":"Faster uploads","pub_date":null})");
  json notes = json::array();
  for (int i = 0; i < 23; ++i) {
    notes.push_back({{"version", "0.12." + std::to_string(22 - i)},
                     {"pub_date", "2026-11-01"},
                     {"notes", "Note " + std::to_string(i)}});
  }
  const json current = {
      {"version", "0.13.0"}, {"pub_date", "2026-12-01"}, {"notes", "**This one**"}};
  notes.insert(notes.begin(), current);
  backend_.set_release_notes(notes.dump());

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("desktop-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));

  // The version policy offers 0.13.1: an ordinary update, so the card, not the modal.
  ASSERT_TRUE(wait_for("present('[data-testid=\"update-card\"][data-phase=\"available\"]')"));
  EXPECT_FALSE(run("return present('[data-testid=\"update-modal\"]')").get<bool>());
  screenshot("desktop-update-card");

  // Settings, then English: the page relabels and the core's own texts follow.
  page("opens('[data-testid=\"profile-menu\"]'); return null;");
  ASSERT_TRUE(page_until("item('Настройки') !== null"));
  page("choose('Настройки'); return null;");
  ASSERT_TRUE(page_until("view() === 'settings'"));
  screenshot("desktop-settings");
  page("press('[data-language=\"en\"]'); return null;");
  ASSERT_TRUE(wait_for("document.body.innerText.includes('Check for updates')"));
  EXPECT_EQ(command("i18n_get_locale"), json({{"value", "en"}}));
  screenshot("desktop-settings-en");

  // The release notes, 20 at a time; the running version is marked.
  ASSERT_TRUE(wait_for("button('What’s new') !== null"));
  run("click('What’s new'); return null;");
  ASSERT_TRUE(page_until("view() === 'release-notes'"));
  ASSERT_TRUE(
      wait_for("document.querySelectorAll('[data-testid=\"release-note\"]').length === 20"));
  EXPECT_TRUE(run("return document.querySelector('[data-version=\"0.13.0\"]').innerText"
                  ".includes('Current version')")
                  .get<bool>());
  screenshot("desktop-release-notes");
  ASSERT_TRUE(wait_for("button('Show more') !== null"));
  run("click('Show more'); return null;");
  ASSERT_TRUE(
      wait_for("document.querySelectorAll('[data-testid=\"release-note\"]').length === 24"));

  // A problem report: sent with the logs, which hold nothing private.
  page("opens('[data-testid=\"profile-menu\"]'); return null;");
  ASSERT_TRUE(page_until("item('Report a problem') !== null"));
  page("choose('Report a problem'); return null;");
  ASSERT_TRUE(wait_for("present('[data-testid=\"feedback-dialog\"]')"));
  EXPECT_TRUE(wait_for("present('[data-testid=\"feedback-logs\"]')"));
  page("type('[data-testid=\"feedback-text\"]', '  The overlay hides my call  '); return null;");
  screenshot("desktop-feedback");
  ASSERT_TRUE(wait_for("button('Send') !== null && !button('Send').disabled"));
  run("click('Send'); return null;");
  ASSERT_TRUE(wait_for("!present('[data-testid=\"feedback-dialog\"]')"));
  ASSERT_EQ(backend_.count("/feedback"), 1u);
  json body;
  for (const auto& seen : backend_.requests()) {
    if (seen.path == "/feedback") body = json::parse(seen.body);
  }
  EXPECT_EQ(body["client"], json({{"app_version", "0.13.0"}, {"os", "linux"}}));
  const std::string text = body["text"].get<std::string>();
  EXPECT_NE(text.find("The overlay hides my call"), std::string::npos) << text;
  EXPECT_EQ(text.find("  The overlay"), std::string::npos) << text;
  ASSERT_TRUE(body["logs"].is_string()) << body.dump();
  const std::string logs = body["logs"].get<std::string>();
  EXPECT_FALSE(logs.empty());
  EXPECT_EQ(logs.find("demo@example.com"), std::string::npos);
  EXPECT_EQ(logs.find("Bearer "), std::string::npos);
  if (const char* home = ::getenv("HOME"); home != nullptr && std::string(home).size() > 2) {
    EXPECT_EQ(logs.find(home), std::string::npos) << "the home folder is in the logs";
  }
}

}  // namespace
}  // namespace mk::testing

// The application end to end, as a person uses it: the real program under a private Xvfb, D-Bus
// session and Secret Service, talking to the backend test server. It starts on the sign-in
// screen, signs in with e-mail, password and the one-time code from the backend's mailbox, goes
// through the onboarding with the Enter key, shows the main layout, and signs out. The page is
// driven through the real web view (script and screenshots over the automation socket, keys through
// the X server's test extension); the screenshots stay in artefacts/ of the build folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;

class SignInEndToEnd : public EndToEnd {};

TEST_F(SignInEndToEnd, SignsInWithACodeSeesTheMainLayoutAndSignsOut) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in(""));

  EXPECT_EQ(run("return await window.__MK__.invoke('auth_has_tokens', {})"), true);
  // The recordings load and their loading ends: a new user has none, so the first-run welcome or
  // the empty list shows, never a failure.
  ASSERT_TRUE(wait_for(
      "!present('[data-testid=\"welcome-loading\"]') && "
      "!present('[data-testid=\"list-loading\"]') && "
      "(present('[data-testid=\"welcome\"]') || present('[data-testid=\"list-empty\"]'))"));
  EXPECT_FALSE(run("return present('[data-testid=\"list-failed\"]')").get<bool>());
  screenshot("main-layout");

  // The collapsed sidebar keeps its mark whole above the toggle.
  run("press('.mk-sidebar-head .mk-icon-button'); return null;");
  ASSERT_TRUE(wait_for("need('.mk-sidebar').dataset.collapsed === 'true'"));
  EXPECT_EQ(run(R"js(
    const mark = need('.mk-sidebar .mk-brand-mark').getBoundingClientRect();
    const toggle = need('.mk-sidebar-head .mk-icon-button').getBoundingClientRect();
    const bar = need('.mk-sidebar').getBoundingClientRect();
    return [mark.width, mark.height, mark.bottom <= toggle.top, mark.right <= bar.right,
            toggle.right <= bar.right];)js"),
            json::array({28, 28, true, true, true}));
  screenshot("sidebar-collapsed");
  run("press('.mk-sidebar-head .mk-icon-button'); return null;");
  ASSERT_TRUE(wait_for("need('.mk-sidebar').dataset.collapsed === 'false'"));
  EXPECT_EQ(backend_.count("/auth/otp"), 1u);
  EXPECT_EQ(backend_.count("/auth/otp/confirm"), 1u);

  // Sign-out from the profile menu: back on the sign-in screen, the backend told, no tokens.
  run("opens('[data-testid=\"profile-menu\"]'); return null;");
  ASSERT_TRUE(wait_for("present('[data-testid=\"menu-sign-out\"]')"));
  run("press('[data-testid=\"menu-sign-out\"]'); return null;");
  ASSERT_TRUE(wait_for("present('[data-screen=\"auth\"] [data-testid=\"login-form\"]')"));
  EXPECT_EQ(backend_.count("/logout"), 1u);
  EXPECT_EQ(run("return await window.__MK__.invoke('auth_has_tokens', {})"), false);
  screenshot("signed-out");
}

}  // namespace
}  // namespace mk::testing

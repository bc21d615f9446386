// The application end to end, as a person uses it: the real program under a private Xvfb, D-Bus
// session and Secret Service, talking to the backend test server. It starts on the sign-in
// screen, signs in with e-mail, password and the one-time code from the backend's mailbox, goes
// through the onboarding with the Enter key, shows the main layout, and signs out. The page is
// driven through the real web view (script and screenshots over the automation socket, keys through
// the X server's test extension); the screenshots stay in artefacts/ of the build folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"
#include "integration/app/program.hpp"
#include "support/dbus_session.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros would otherwise rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kProgram = MK_PROGRAM_PATH;
const std::filesystem::path kArtefacts = MK_TEST_ARTEFACT_DIR;

// Page helpers put before each script: `fill` types into a controlled input as an input method
// would (React sees the value through its input event), `press` clicks, `opens` presses a menu
// trigger (menus open on the pointer going down), `present` looks for an element.
constexpr const char* kHelpers = R"js(
const need = (sel) => {
  const el = document.querySelector(sel);
  if (!el) throw new Error('not on the page: ' + sel);
  return el;
};
const fill = (sel, value) => {
  const el = need(sel);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const press = (sel) => need(sel).click();
const opens = (sel) => need(sel).dispatchEvent(
    new PointerEvent('pointerdown', { bubbles: true, cancelable: true, button: 0, pointerType: 'mouse' }));
const present = (sel) => document.querySelector(sel) !== null;
)js";

// Real key presses, as the keyboard makes them: the X server's test extension sends them to the
// program's main window, which gets the input focus first (the private desktop has no window
// manager to give it).
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Focuses the largest viewable top-level window of process `pid`; false when there is none.
  bool focus_window_of(pid_t pid) {
    if (display_ == nullptr) return false;
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
    if (pid_atom == None) return false;
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return false;
    Window best = 0;
    long best_area = 0;
    for (unsigned i = 0; i < count; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool has_pid =
          XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr && items == 1 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data != nullptr) XFree(data);
      XWindowAttributes attributes{};
      if (!has_pid || XGetWindowAttributes(display_, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable) {
        continue;
      }
      const long area = static_cast<long>(attributes.width) * attributes.height;
      if (area > best_area) best = children[i], best_area = area;
    }
    if (children != nullptr) XFree(children);
    if (best == 0) return false;
    XSetInputFocus(display_, best, RevertToParent, CurrentTime);
    XSync(display_, False);
    return true;
  }

  // Presses and releases the key of `keysym` (one without a modifier: digits, Return).
  bool press(KeySym keysym) {
    if (display_ == nullptr) return false;
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
    return true;
  }

 private:
  Display* display_;
};

class SignInEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_programs({"Xvfb", "dbus-daemon", "gnome-keyring-daemon"})) {
      GTEST_SKIP() << *missing;
    }
    auto desktop = PrivateDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    desktop_ = std::move(desktop).value();
    // The tokens go where a signed-in user's go: the desktop's Secret Service.
    keyring_ = std::make_unique<GnomeKeyring>(desktop_->dbus(), desktop_->root() / "keyring");
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();

    demo_ = backend_.add_user("demo@example.com", "Demo User");
    backend_.set_password(demo_, "demo-password");
    backend_.set_otp_required(demo_, true);
    ::setenv("MIREKODA_API_URL", backend_.url().c_str(), 1);
    std::filesystem::create_directories(kArtefacts);
  }
  void TearDown() override { ::unsetenv("MIREKODA_API_URL"); }

  // Runs `script` (with the helpers) in the main page; its value.
  json run(const std::string& script) {
    auto value = program_->client().eval("main", std::string(kHelpers) + script);
    EXPECT_TRUE(value.ok()) << value.error().message() << "\nscript: " << script;
    return value.ok() ? value.value() : json();
  }
  // Waits until `condition` (a script expression, helpers in scope) holds.
  ::testing::AssertionResult wait_for(const std::string& condition,
                                      std::chrono::milliseconds timeout = 30s) {
    Status reached =
        program_->wait_until(std::string(kHelpers) + "return !!(" + condition + ");", timeout);
    if (reached.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << reached.error().message() << "\npage text: " << run("return document.body.innerText");
  }
  void screenshot(const std::string& name) {
    const auto png = kArtefacts / (name + ".png");
    Status taken = program_->client().snapshot("main", png);
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    EXPECT_GT(std::filesystem::file_size(png), 0u);
  }

  FakeBackend backend_;
  std::int64_t demo_ = 0;
  std::unique_ptr<PrivateDesktop> desktop_;
  std::unique_ptr<GnomeKeyring> keyring_;
  std::unique_ptr<Program> program_;  // ends before the desktop and the backend
};

TEST_F(SignInEndToEnd, SignsInWithACodeSeesTheMainLayoutAndSignsOut) {
  auto started = Program::start(kProgram);
  ASSERT_TRUE(started.ok()) << started.error().message();
  program_ = std::move(started).value();

  // No tokens: the sign-in screen, with the backend reported healthy and the e-mail field ready
  // to type into.
  ASSERT_TRUE(wait_for("present('[data-screen=\"auth\"] [data-testid=\"login-form\"]')"));
  ASSERT_TRUE(wait_for("present('[data-testid=\"health\"][data-health=\"healthy\"]')"));
  ASSERT_TRUE(wait_for("document.activeElement?.id === 'login-email'"));
  screenshot("sign-in");
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.focus_window_of(program_->pid())) << "no window of the program to type into";

  run("fill('#login-email', 'demo@example.com'); fill('#login-password', 'demo-password'); "
      "press('[data-testid=\"login-form\"] button[type=\"submit\"]'); return null;");
  ASSERT_TRUE(wait_for("present('[data-testid=\"otp-form\"]')"));
  EXPECT_EQ(run("return document.body.innerText.includes('demo@example.com')"), true);
  screenshot("code");

  // The code as the backend mailed it, typed on the keyboard into the focused first box.
  const auto code = backend_.last_otp_code(demo_);
  ASSERT_TRUE(code.has_value()) << "the backend sent no code";
  ASSERT_TRUE(wait_for("document.activeElement?.dataset.testid === 'otp-box-0'"));
  for (char digit : *code) {
    ASSERT_TRUE(keyboard.press(XK_0 + (digit - '0')));
  }

  // Signed in: the main layout, first with the onboarding of a first sign-in on this computer.
  ASSERT_TRUE(wait_for("present('[data-screen=\"main\"]')"));
  ASSERT_TRUE(wait_for("present('[data-testid=\"onboarding\"]')"));
  screenshot("onboarding");
  // Enter on each step moves on: the focus is on the step's main button, not on the close button
  // that would end the onboarding before its consent step.
  for (int step = 2; step <= 3; ++step) {
    ASSERT_TRUE(
        wait_for("document.activeElement === need('[data-testid=\"onboarding\"] .mk-dialog-buttons "
                 ".mk-button-primary')"));
    ASSERT_TRUE(keyboard.press(XK_Return));
    ASSERT_TRUE(
        wait_for("need('[data-testid=\"onboarding\"] .mk-step-label').textContent"
                 ".includes('" +
                 std::to_string(step) + "')"));
  }
  // The last step's primary button turns on the AI features (the terms of use accepted).
  run("press('[data-testid=\"onboarding\"] .mk-dialog-buttons .mk-button-primary'); return null;");
  ASSERT_TRUE(wait_for("!present('[data-testid=\"onboarding\"]')"));
  EXPECT_TRUE(backend_.user(demo_)->did_accept_terms_of_use);

  ASSERT_TRUE(
      wait_for("present('[data-screen=\"main\"] .mk-sidebar') && "
               "need('[data-testid=\"profile-menu\"]').textContent"
               ".includes('demo@example.com')"));
  EXPECT_EQ(run("return await window.__MK__.invoke('auth_has_tokens', {})"), true);
  // The recordings do not wait for good: this program has no workspaces command yet, so the
  // list ends in its failure with a retry, and the retry ends there again.
  ASSERT_TRUE(
      wait_for("present('[data-testid=\"list-failed\"] button') && "
               "!present('[data-testid=\"welcome-loading\"]')"));
  screenshot("main-layout");
  run("press('[data-testid=\"list-failed\"] button'); return null;");
  ASSERT_TRUE(wait_for("present('[data-testid=\"list-failed\"] button')"));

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

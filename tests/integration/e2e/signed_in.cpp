/*
 * Shared fixture for the end-to-end cases. SetUp starts a private desktop with its D-Bus session
 * and keyring, opens a keyboard on the X display, adds a demo user with a password and a required
 * one-time code to the backend test server, and points the program at that backend through an
 * environment variable. start_program must run before run, command, wait_for, screenshot or
 * sign_in, since these all go through program_'s automation client. Every page script they send is
 * prefixed with kPageHelpers, so the cases can call need, press and tab by name.
 */
#include "integration/e2e/signed_in.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// Last: Xlib's macros would otherwise rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x_windows.hpp"
#undef Status

namespace mk::testing {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
const std::filesystem::path kProgram = MK_PROGRAM_PATH;
const std::filesystem::path kArtefacts = MK_TEST_ARTEFACT_DIR;

// display_ is held untyped, and each Xlib call casts it back here.
Display* x(void* display) { return static_cast<Display*>(display); }
}  // namespace

// Each evaluated script gets these declarations again. need throws with the selector, so a missing
// element fails the eval instead of returning null. fill and typeArea call the prototype's value
// setter rather than assigning el.value, which skips any setter on the element itself, and then
// fire a bubbling input event. typeArea picks the textarea or input prototype because each class
// owns its own setter.
const char* const kPageHelpers = R"js(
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
const button = (text) => [...document.querySelectorAll('button')]
    .find((b) => b.textContent.trim() === text) ?? null;
const enabled = (text) => { const b = button(text); return b !== null && !b.disabled; };
const click = (text) => {
  const b = button(text);
  if (!b) throw new Error('no button ' + text);
  b.click();
};
const tab = (name) => [...document.querySelectorAll('[role="tab"]')]
    .find((e) => e.textContent.trim().startsWith(name)) ?? null;
const openTab = (name) => {
  const t = tab(name);
  if (!t) throw new Error('no tab ' + name);
  t.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, button: 0, pointerType: 'mouse' }));
  t.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
  t.click();
};
const typeArea = (sel, value) => {
  const el = need(sel);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
)js";

// XOpenDisplay(nullptr) reads DISPLAY and may return null; press and the destructor both check for
// that.
Keyboard::Keyboard() : display_(XOpenDisplay(nullptr)) {}

Keyboard::~Keyboard() {
  if (display_ != nullptr) XCloseDisplay(x(display_));
}

// Picks the pid's largest top-level window, or returns false when it has none. XSync makes the
// focus change land before any key event sent after it.
bool Keyboard::focus_window_of(pid_t pid) {
  Display* d = x(display_);
  auto top = largest_top_level(d, pid);
  if (!top) return false;
  XSetInputFocus(d, top->window, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

// Returns false when the keysym, or a non-zero modifier, has no keycode in the current keymap. The
// modifier goes down before the key and up after it. For press(XK_Return) with modifier 0, held
// stays 0, so only one down and one up are sent, and XSync flushes them before the call returns.
bool Keyboard::press(unsigned long keysym, unsigned long modifier) {
  Display* d = x(display_);
  if (d == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(d, keysym);
  const KeyCode held = modifier != 0 ? XKeysymToKeycode(d, modifier) : 0;
  if (code == 0 || (modifier != 0 && held == 0)) return false;
  if (held != 0) XTestFakeKeyEvent(d, held, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (held != 0) XTestFakeKeyEvent(d, held, False, CurrentTime);
  XSync(d, False);
  return true;
}

void EndToEnd::SetUp() {
  // Cases are skipped, not failed, on a machine without these programs.
  if (auto missing = missing_programs({"Xvfb", "dbus-daemon", "gnome-keyring-daemon"})) {
    GTEST_SKIP() << *missing;
  }
  auto desktop = PrivateDesktop::start();
  ASSERT_TRUE(desktop.ok()) << desktop.error().message();
  desktop_ = std::move(desktop).value();
  // The tokens go where a signed-in user's go: the desktop's Secret Service.
  keyring_ = std::make_unique<GnomeKeyring>(desktop_->dbus(), desktop_->root() / "keyring");
  ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  keyboard_ = std::make_unique<Keyboard>();

  demo_ = backend_.add_user("demo@example.com", "Demo User");
  backend_.set_password(demo_, "demo-password");
  // With the code required, sign_in has to go through the OTP form after the password.
  backend_.set_otp_required(demo_, true);
  ::setenv("MIREKODA_API_URL", backend_.url().c_str(), 1);
  // screenshot writes into this folder and expects the PNG to be non-empty.
  std::filesystem::create_directories(kArtefacts);
}

void EndToEnd::TearDown() {
  // Drops the program before the fixture's desktop, keyring and keyboard are destroyed with it.
  program_.reset();
  ::unsetenv("MIREKODA_API_URL");
}

void EndToEnd::start_program() {
  // Resetting first lets a case start the program again, for example after killing it. When start
  // fails, program_ is left empty.
  program_.reset();
  auto started = Program::start(kProgram);
  ASSERT_TRUE(started.ok()) << started.error().message();
  program_ = std::move(started).value();
}

// shots prefixes the names of the screenshots taken here; the empty string gives plain names such
// as sign-in.
void EndToEnd::sign_in(const std::string& shots) {
  // No tokens: the sign-in screen, with the backend reported healthy and the e-mail field ready
  // to type into.
  ASSERT_TRUE(wait_for("present('[data-screen=\"auth\"] [data-testid=\"login-form\"]')"));
  ASSERT_TRUE(wait_for("present('[data-testid=\"health\"][data-health=\"healthy\"]')"));
  ASSERT_TRUE(wait_for("document.activeElement?.id === 'login-email'"));
  screenshot(shots + "sign-in");
  // XTest events go to the focused window, so the code typed below needs this focus.
  ASSERT_TRUE(keyboard_->focus_window_of(program_->pid()))
      << "no window of the program to type into";

  run("fill('#login-email', 'demo@example.com'); fill('#login-password', 'demo-password'); "
      "press('[data-testid=\"login-form\"] button[type=\"submit\"]'); return null;");
  ASSERT_TRUE(wait_for("present('[data-testid=\"otp-form\"]')"));
  EXPECT_EQ(run("return document.body.innerText.includes('demo@example.com')"), true);
  screenshot(shots + "code");

  // The code as the backend mailed it, typed on the keyboard into the focused first box.
  const auto code = backend_.last_otp_code(demo_);
  ASSERT_TRUE(code.has_value()) << "the backend sent no code";
  ASSERT_TRUE(wait_for("document.activeElement?.dataset.testid === 'otp-box-0'"));
  for (char digit : *code) {
    // Keysyms for 0 to 9 are consecutive, so '7' becomes XK_0 + 7, which is XK_7.
    ASSERT_TRUE(keyboard_->press(XK_0 + (digit - '0')));
  }

  // Signed in: the main layout, first with the onboarding of a first sign-in on this computer.
  ASSERT_TRUE(wait_for("present('[data-screen=\"main\"]')"));
  ASSERT_TRUE(wait_for("present('[data-testid=\"onboarding\"]')"));
  screenshot(shots + "onboarding");
  // Enter on each step moves on: the focus is on the step's main button, not on the close button
  // that would end the onboarding before its consent step.
  for (int step = 2; step <= 3; ++step) {
    ASSERT_TRUE(
        wait_for("document.activeElement === need('[data-testid=\"onboarding\"] .mk-dialog-buttons "
                 ".mk-button-primary')"));
    ASSERT_TRUE(keyboard_->press(XK_Return));
    ASSERT_TRUE(
        wait_for("need('[data-testid=\"onboarding\"] .mk-step-label').textContent"
                 ".includes('" +
                 std::to_string(step) + "')"));
  }
  // The last step's primary button turns on the AI features (the terms of use accepted).
  run("press('[data-testid=\"onboarding\"] .mk-dialog-buttons .mk-button-primary'); return null;");
  ASSERT_TRUE(wait_for("!present('[data-testid=\"onboarding\"]')"));
  // The backend must have recorded the terms as accepted by that final press.
  EXPECT_TRUE(backend_.user(demo_)->did_accept_terms_of_use);

  ASSERT_TRUE(
      wait_for("present('[data-screen=\"main\"] .mk-sidebar') && "
               "need('[data-testid=\"profile-menu\"]').textContent"
               ".includes('Demo User')"));
}

// Runs in the main window. A failed eval records a non-fatal failure and returns JSON null, so the
// case goes on, and a later check against that null reports the mismatch.
json EndToEnd::run(const std::string& script) {
  auto value = program_->client().eval("main", std::string(kPageHelpers) + script);
  EXPECT_TRUE(value.ok()) << value.error().message() << "\nscript: " << script;
  return value.ok() ? value.value() : json();
}

// The name is JSON-encoded so it arrives as a quoted, escaped string. The result is {value} with
// undefined mapped to null, or {error} holding a thrown string, an Error's message or the JSON of
// anything else; callers test contains("error").
json EndToEnd::command(const std::string& cmd, const json& args) {
  return run("try { return { value: (await window.__MK__.invoke(" + json(cmd).dump() + ", " +
             args.dump() +
             ")) ?? null }; } catch (e) { return { error: typeof e === 'string' ? e : "
             "(e instanceof Error ? e.message : JSON.stringify(e)) }; }");
}

::testing::AssertionResult EndToEnd::wait_for(const std::string& condition,
                                              std::chrono::milliseconds timeout) {
  // The condition is coerced with !!, so any truthy value ends the wait. On timeout the failure
  // message carries the page's visible text.
  Status reached =
      program_->wait_until(std::string(kPageHelpers) + "return !!(" + condition + ");", timeout);
  if (reached.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << reached.error().message() << "\npage text: " << run("return document.body.innerText");
}

::testing::AssertionResult EndToEnd::window_holds(const std::string& label,
                                                  const std::string& script,
                                                  std::chrono::milliseconds timeout) {
  // Polls every 100 ms in the labelled window, without the helpers. Only a result equal to JSON
  // true succeeds, and the failure shows the last value or eval error.
  json last;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = program_->client().eval(label, script);
    if (value.ok() && value.value() == true) return ::testing::AssertionSuccess();
    last = value.ok() ? value.value() : json(value.error().message());
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << label << " page: " << last.dump();
}

::testing::AssertionResult EndToEnd::window_shown(const std::string& label,
                                                  std::chrono::milliseconds timeout) {
  // Succeeds once the window state's visible field is true; a missing field counts as hidden.
  json last;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = program_->client().window(label);
    last = state.ok() ? state.value() : json(state.error().message());
    if (state.ok() && last.value("visible", false)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << "window " << label << " not shown: " << last.dump();
}

void EndToEnd::screenshot(const std::string& name) {
  // The file is named after the case's label, so a later shot with the same name replaces it.
  const auto png = kArtefacts / (name + ".png");
  Status taken = program_->client().snapshot("main", png);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_GT(std::filesystem::file_size(png), 0u);
}

// Gathers every .log file anywhere under the desktop's root, each headed by its path. An error
// while walking the tree ends the walk quietly and returns what was read so far.
std::string EndToEnd::program_log() const {
  namespace fs = std::filesystem;
  std::ostringstream out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(desktop_->root(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    out << "== " << it->path() << "\n" << std::ifstream(it->path()).rdbuf();
  }
  return out.str();
}

}  // namespace mk::testing

// integration/e2e/signed_in.hpp: what the end-to-end cases share — the real program under a
// private Xvfb, D-Bus session and Secret Service against the backend test server, the page
// driven over the automation socket, real key presses through the X server's test extension,
// and the sign-in of a person (e-mail, password, the mailed one-time code, the onboarding).
//
//   class MyCase : public EndToEnd {};
//   TEST_F(MyCase, Works) {
//     ASSERT_NO_FATAL_FAILURE(start_program());
//     ASSERT_NO_FATAL_FAILURE(sign_in("my-"));   // screenshots my-sign-in.png, my-code.png, ...
//     ASSERT_TRUE(wait_for("present('.mk-sidebar')"));
//   }
//
// Screenshots go to artefacts/ of the test's build folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"
#include "integration/app/program.hpp"
#include "support/dbus_session.hpp"
#include "support/xvfb.hpp"

namespace mk::testing {

// Page helpers put before each script: `fill` types into a controlled input as an input method
// would (React sees the value through its input event), `press` clicks, `opens` presses a menu
// trigger (menus open on the pointer going down), `present` looks for an element, `button`
// finds a button by its visible text, `openTab` switches to a tab by its visible name (tabs switch
// on the pointer going down), `typeArea` types into a text area or input.
extern const char* const kPageHelpers;

// Real key presses, as the keyboard makes them: the X server's test extension sends them to the
// program's main window, which gets the input focus first (the private desktop has no window
// manager to give it).
class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Focuses the largest viewable top-level window of process `pid`; false when there is none.
  bool focus_window_of(pid_t pid);
  // Presses and releases the key of `keysym` (digits, Return, letters), with the key of
  // `modifier` held down when it is not 0 (e.g. XK_Control_L).
  bool press(unsigned long keysym, unsigned long modifier = 0);

 private:
  void* display_;  // Display*; Xlib stays out of the tests' headers
};

class EndToEnd : public ::testing::Test {
 protected:
  // Skips without Xvfb, dbus-daemon or gnome-keyring-daemon. Starts the desktop and the Secret
  // Service and makes the user demo@example.com / demo-password, who is asked for a code.
  void SetUp() override;
  void TearDown() override;

  // Starts the program (again, when one ran before and ended) on the same desktop.
  void start_program();
  // From the sign-in screen to the main layout of a first sign-in: e-mail and password, the code
  // typed on the keyboard, the onboarding walked with Enter and ended by turning on the AI
  // features. Screenshots "<shots>sign-in", "<shots>code" and "<shots>onboarding".
  void sign_in(const std::string& shots);

  // Runs `script` (with the helpers) in the main page; its value.
  nlohmann::json run(const std::string& script);
  // Calls page command `cmd` with `args` through the page's command channel, as the pages do:
  // {"value": ...} or {"error": ...} (a refusal's text, else the failed command's error object
  // as JSON text).
  nlohmann::json command(const std::string& cmd,
                         const nlohmann::json& args = nlohmann::json::object());
  // Waits until `condition` (a script expression, helpers in scope) holds.
  ::testing::AssertionResult wait_for(const std::string& condition,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void screenshot(const std::string& name);
  // The program's log files under the private desktop, for a failure message.
  std::string program_log() const;

  // Polls `script` in the page of window `label` (no helpers) until it returns true; the failure
  // holds its last value.
  ::testing::AssertionResult window_holds(
      const std::string& label, const std::string& script,
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until window `label` is shown; the failure holds its last state.
  ::testing::AssertionResult window_shown(
      const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  FakeBackend backend_;
  std::int64_t demo_ = 0;
  std::unique_ptr<PrivateDesktop> desktop_;
  std::unique_ptr<GnomeKeyring> keyring_;
  std::unique_ptr<Keyboard> keyboard_;
  std::unique_ptr<Program> program_;  // ends before the desktop and the backend
};

}  // namespace mk::testing

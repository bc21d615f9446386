// Call detection in the real program: signed in, under its private PulseAudio daemon, a program
// that calls itself "zoom" opens the microphone; the window "call-prompt" appears and its page
// shows the detected call. Its screenshot lands in artefacts/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/e2e/recording_fixture.hpp"
#include "support/dbus_session.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kArtefacts = MK_TEST_ARTEFACT_DIR;

class CallDetectEndToEnd : public RecordingEndToEnd {
 protected:
  void SetUp() override {
    RecordingEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto missing = missing_programs({"pacat"})) GTEST_SKIP() << *missing;
  }
  void TearDown() override {
    end_call();
    RecordingEndToEnd::TearDown();
  }

  // A capture stream from the virtual microphone whose owner says it is "zoom".
  void start_call() {
    call_ = pa_->record_as("test_mic", "zoom");
    ASSERT_GT(call_, 0);
  }
  void end_call() {
    if (pa_) pa_->stop_player(call_);
  }

  // The program's call-detection log lines, for a failure's message.
  std::string detector_log() const {
    std::string out;
    std::istringstream in(program_log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("calldetect") != std::string::npos ||
          line.find("callprompt") != std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  }

  pid_t call_ = -1;
};

TEST_F(CallDetectEndToEnd, AZoomCallShowsThePromptWithTheCall) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("calldetect-"));
  ASSERT_NO_FATAL_FAILURE(start_call());

  ASSERT_TRUE(window_shown("call-prompt"));

  // The page read the pending call back and shows it; the call still runs meanwhile.
  const auto still_running = [this] { return ::waitpid(call_, nullptr, WNOHANG) == 0; };
  ASSERT_TRUE(still_running()) << "pacat ended early";
  ASSERT_TRUE(window_holds("call-prompt", R"(
    const card = document.querySelector('[data-testid="callprompt"]');
    if (!card) return 'no prompt card: ' + document.body.innerHTML.slice(0, 400);
    const text = card.innerText;
    const record = card.querySelector('[data-testid="callprompt-record"]');
    return (card.dataset.view === 'normal' && !!record && /zoom/i.test(text)) ||
           JSON.stringify({ view: card.dataset.view, record: !!record, text });
  )")) << "call still running: "
       << still_running() << ", window: "
       << (program_->client().window("call-prompt").ok()
               ? program_->client().window("call-prompt").value().dump()
               : std::string("unreadable"))
       << "\nlog:\n"
       << detector_log();
  const fs::path png = kArtefacts / "calldetect-prompt.png";
  const Status taken = program_->client().snapshot("call-prompt", png);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_GT(fs::file_size(png), 0u);
}

}  // namespace
}  // namespace mk::testing

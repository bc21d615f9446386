// The recordings library end to end: the real program under a private Xvfb, D-Bus session and
// Secret Service, against the backend test server holding one recording of a three-hour meeting.
// The user opens it from the list, the transcript paints, a speaker is renamed (the backend holds
// the new name), and a question to the chat streams its answer in, a character split between two
// network pieces arriving whole.
//
// Everything is waited for through the page and the backend's state, with generous overall
// limits; nothing depends on how fast the machine runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A double click; a key on the focused element, as React sees them.
constexpr const char* kLibraryHelpers = R"js(
const dblclick = (sel) => need(sel).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
const key = (sel, k) => need(sel).dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
)js";

class LibraryEndToEnd : public EndToEnd {
 protected:
  json page(const std::string& script) { return run(std::string(kLibraryHelpers) + script); }
  ::testing::AssertionResult page_until(const std::string& condition,
                                        std::chrono::milliseconds timeout = 60s) {
    return wait_for("(() => { " + std::string(kLibraryHelpers) + " return " + condition + "; })()",
                    timeout);
  }
};

TEST_F(LibraryEndToEnd, OpenARecordingRenameASpeakerAndAskTheChat) {
  const std::string org = "personal-" + std::to_string(demo_);
  // A plan with the chat: on the free plan the chat tab would show its paywall instead.
  ASSERT_TRUE(backend_.start_subscription(org, "pro"));
  const std::string guid = backend_.add_library_recording(
      org, R"({"topic":"Планёрка по бюджету","duration":10800,"speakers_count":4})");
  backend_.seed_transcript(guid, 3h, 4);
  backend_.set_chat(guid, R"({"messages":[],"short_summary":"Обсудили бюджет квартала"})");
  // The answer's "ё" is split between two pieces the server flushes apart.
  const std::string yo = "ё";
  FakeBackend::ChatStream answer;
  answer.pieces = {"data: {\"type\":\"reasoning\",\"text\":\"Смотрю транскрипт\"}\n",
                   "data: {\"text\":\"Бюджет утверждён, отч" + yo.substr(0, 1),
                   yo.substr(1) + "т к пятнице\"}\n",
                   "data: {\"text\":\"\",\"done\":true,\"context_usage\":12.5}\n"};
  backend_.queue_chat_stream(answer);

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("library-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));

  // The list shows the recording; a click opens it.
  ASSERT_TRUE(page_until("document.body.innerText.includes('Планёрка по бюджету')"));
  screenshot("library-list");
  page(
      "[...document.querySelectorAll('[data-testid=\"list-row\"]')]"
      ".find((r) => r.innerText.includes('Планёрка по бюджету')).click(); return null;");
  ASSERT_TRUE(page_until("present('[data-view=\"conference\"][data-phase=\"ready\"]')"));

  // The transcript panel, opened by its toggle, paints the meeting.
  if (!page("return present('[data-testid=\"transcript-panel\"]')").get<bool>()) {
    page("press('[data-testid=\"transcript-toggle\"]'); return null;");
  }
  ASSERT_TRUE(page_until("present('[data-testid=\"transcript-ready\"]')"));
  screenshot("library-transcript");

  // Speaker 2 renamed by a double click on its chip; the backend holds the new name.
  page("dblclick('[data-speaker=\"2\"] .mk-cv-speaker-name'); return null;");
  ASSERT_TRUE(page_until("present('[data-speaker=\"2\"] input')"));
  page(
      "fill('[data-speaker=\"2\"] input', 'Анна Петрова');"
      "key('[data-speaker=\"2\"] input', 'Enter'); return null;");
  ASSERT_TRUE(page_until(
      "document.querySelector('[data-speaker=\"2\"]')?.innerText.includes('Анна Петрова')"));
  const auto speakers = backend_.speakers_of(guid);
  ASSERT_TRUE(speakers.has_value());
  EXPECT_NE(speakers->find("Анна Петрова"), std::string::npos) << *speakers;
  screenshot("library-speaker-renamed");

  // The chat: the question goes out, the answer streams in whole.
  ASSERT_TRUE(page_until("tab('AI Чат') !== null"));
  page("openTab('AI Чат'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"chat-input\"]')"));
  page(
      "typeArea('[data-testid=\"chat-input\"]', 'О чём договорились?');"
      "key('[data-testid=\"chat-input\"]', 'Enter'); return null;");
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('[data-testid=\"chat-answer\"]')]"
                 ".some((a) => a.innerText.includes('Бюджет утверждён, отчёт к пятнице'))"));
  ASSERT_TRUE(
      page_until("![...document.querySelectorAll('[data-testid=\"chat-answer\"]')]"
                 ".some((a) => a.dataset.streaming === 'true')"));
  screenshot("library-chat");
  const auto questions = backend_.chat_questions();
  ASSERT_EQ(questions.size(), 1u);
  const json body = json::parse(questions.front());
  EXPECT_EQ(body["guid"], guid);
  EXPECT_EQ(body["question"], "О чём договорились?");
  EXPECT_EQ(body["mode"], "ask");
}

}  // namespace
}  // namespace mk::testing

// The user's feedback, sent with the newest log lines.
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/feedback.hpp"
#include "commands/table.hpp"
#include "core/feedback_logs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::feedback";
constexpr std::size_t kMaxChars = 4000;

// HOME, else USERPROFILE; either only when valid UTF-8. Empty: nothing to mask.
std::string home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && utf8::is_valid(value)) return value;
  }
  return {};
}

Answer feedback_send(Call& call, std::string text) {
  MK_TRY(auto state, call.state());
  std::string message(utf8::trim_white_space(text));
  const std::size_t chars = utf8::length(message);
  if (chars == 0 || chars > kMaxChars) {
    return AppError::internal(fmt::format("feedback text length {}", chars));
  }
  // Already on the blocking pool; a failed read only leaves the logs out.
  std::string tail;
  try {
    tail = feedback_logs::tail_logs(state->data_dir / "logs", feedback_logs::kFeedbackBudgetBytes);
  } catch (const std::exception&) {
    tail.clear();
  }
  // Support needs what happened, not the user's folders, addresses or keys.
  std::string logs = feedback_logs::scrub(tail, home_folder());
  MK_LOG_INFO(kLog, "feedback_send: text_chars={} logs_bytes={}", chars, logs.size());

  api::feedback::FeedbackRequest body;
  body.text = std::move(message);
  if (!logs.empty()) body.logs = std::move(logs);
  auto sent = api::feedback::send_feedback(*state->api_client, body);
  if (!sent.ok()) return api::feedback::map_feedback_error(std::move(sent).error());
  return nullptr;
}

const CommandRow kFeedbackRows[] = {
    {.name = "feedback_send", .mode = Mode::Task, .handler = bind<feedback_send, "text">},
};

}  // namespace

std::span<const CommandRow> feedback_rows() { return kFeedbackRows; }

}  // namespace mk::commands

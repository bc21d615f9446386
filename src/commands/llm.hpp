// commands/llm.hpp: the chat's streamed answer with its event sink given, so that tests can catch
// the events without a shell. The row `llm_ask` sends them to the main window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/call.hpp"

namespace mk::commands::llm {

// Sends one event to the page. Failures are the sink's own; the stream goes on.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// `llm_ask`: asks about the recording `confId` and hands each piece of the answer to `emit` as
// "llm-chunk" (an `LlmStreamEvent`). Null when the backend ends the stream or sign-out cancels
// it; a Network error when the stream breaks; the chat's errors when the question is refused.
Answer ask(Call& call, const Emit& emit, std::string conf_id, std::string question, bool regenerate,
           std::string request_id);

// `ask` bound to the page's argument keys, as the row runs it; tests run it with a sink of their
// own: `Ask::run_with(call, sink)`.
using Ask = Bound<ask, "confId", "question", "regenerate", "requestId">;

}  // namespace mk::commands::llm

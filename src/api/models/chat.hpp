// api/models/chat.hpp: the chat with a language model about one recording: the history as the
// backend keeps it, the question's body and the pieces of a streamed answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_any.hpp"

namespace mk::api::models {

struct ChatMessage {
  std::int64_t id = 0;
  std::string role;
  std::string text;
  std::string created_at;  // never parsed
  std::string reasoning_text;
  std::optional<std::int64_t> total_tokens;
  std::optional<json::AnyValue> tool_trace;  // null reads as none
};
MK_RECORD(ChatMessage, MK_FIELD(id), MK_FIELD(role), MK_NULL_AS_DEFAULT(text), MK_FIELD(created_at),
          MK_NULL_AS_DEFAULT(reasoning_text), MK_FIELD(total_tokens), MK_FIELD(tool_trace))

// The user's allowance of chat questions for the current period.
struct ChatQuota {
  std::uint32_t limit = 0;
  std::int64_t used = 0;
  std::uint32_t remaining = 0;
  std::string period_end;
  std::optional<std::string> channel;
};
MK_RECORD(ChatQuota, MK_FIELD(limit), MK_FIELD(used), MK_FIELD(remaining), MK_FIELD(period_end),
          MK_FIELD(channel))

// The chat of one recording; never fails for a missing key or a null at its own level.
struct ChatHistory {
  std::vector<ChatMessage> messages;
  double context_usage = 0;  // percent
  bool is_limit_reached = false;
  std::vector<std::string> suggested_questions;
  std::string short_summary;
  std::optional<ChatQuota> chat_quota;
  std::optional<std::string> unavailable_reason;
};
MK_RECORD(ChatHistory, MK_NULL_AS_DEFAULT(messages), MK_NULL_AS_DEFAULT(context_usage),
          MK_NULL_AS_DEFAULT(is_limit_reached), MK_NULL_AS_DEFAULT(suggested_questions),
          MK_NULL_AS_DEFAULT(short_summary), MK_FIELD(chat_quota), MK_FIELD(unavailable_reason))

// The body of a streamed question; `mode` is always "ask".
struct LlmAskRequest {
  std::string guid;
  std::string question;
  std::string mode = "ask";
  bool regenerate = false;
};
MK_RECORD(LlmAskRequest, MK_FIELD(guid), MK_FIELD(question), MK_FIELD(mode), MK_FIELD(regenerate))

// One piece of a streamed answer: the text after "data: " on one line.
struct LlmChunkEvent {
  std::string text;
  bool done = false;
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<json::AnyValue> args;
  std::optional<std::string> content;
  std::optional<double> context_usage;
};
MK_RECORD(LlmChunkEvent, MK_DEFAULT(text), MK_DEFAULT(done), MK_FIELD(type), MK_FIELD(name),
          MK_FIELD(args), MK_FIELD(content), MK_FIELD(context_usage))

// The payload of "llm-chunk": the piece with the question's two ids in front.
struct LlmStreamEvent {
  std::string request_id;
  std::string conf_id;
  std::string text;
  bool done = false;
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<json::AnyValue> args;
  std::optional<std::string> content;
  std::optional<double> context_usage;
};
MK_RECORD(LlmStreamEvent, MK_FIELD(request_id), MK_FIELD(conf_id), MK_FIELD(text), MK_FIELD(done),
          MK_FIELD(type), MK_FIELD(name), MK_FIELD(args), MK_FIELD(content),
          MK_FIELD(context_usage))

}  // namespace mk::api::models

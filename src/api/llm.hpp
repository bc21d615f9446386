// api/llm.hpp: the chat with a language model about a recording: the streamed answer, the chat's
// history, clearing it, and the chat's own error codes.
//
// The answer arrives as "data: {...}" lines. The stream is cut into lines on bytes and each line
// decoded by itself, so a character that the network splits between two reads arrives whole.
//
//   api::LlmStreamHandler on;
//   on.accepted = [&] { /* the backend took the question: register the busy entry */ };
//   on.chunk = [&](models::LlmChunkEvent piece) { return emit(piece); };  // false stops
//   MK_TRY(api::LlmStreamEnd end, api::llm_ask_stream(client, request, token, on));
//
// Every call blocks its thread (the blocking pool or a thread of its own).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/models/chat.hpp"
#include "core/error.hpp"
#include "rt/cancel.hpp"

namespace mk::api {

// Cuts a byte stream into lines at each line feed. A line is handed on only once its line feed
// has arrived, decoded as UTF-8 by itself (invalid sequences become U+FFFD) and without the
// carriage returns at its end. Bytes after the last line feed wait for the next piece.
class LlmLineReader {
 public:
  // Feeds the next piece of the stream; `line` is called for each line it completes, in order.
  // Returns false as soon as `line` does (the rest of the piece is then left unread).
  bool feed(std::string_view bytes, const std::function<bool(std::string_view line)>& line);
  // Bytes of the unfinished last line.
  std::size_t pending() const { return buffer_.size(); }

  // A line longer than this is no piece of an answer; it is dropped up to its line feed, so a
  // backend that never ends a line cannot fill the memory.
  static constexpr std::size_t kMaxLineBytes = 4u << 20;

 private:
  std::string buffer_;
  bool skipping_ = false;  // inside an overlong line, until its line feed
};

// The piece that one stream line carries: the rest of a line that begins with exactly "data: ",
// read as an `LlmChunkEvent`. Nothing for any other line (empty, comments, other fields, "data:"
// without the space) and for data that does not read.
std::optional<models::LlmChunkEvent> parse_llm_line(std::string_view line);

// What the streamed answer hands its caller while it runs. Called on the sending thread.
struct LlmStreamHandler {
  // The backend accepted the question (the head of a 2xx answer ended). At most once; never for a
  // refused question.
  std::function<void()> accepted;
  // A piece of the body arrived (the stream is alive), before its lines are handed on.
  std::function<void()> alive;
  // One piece of the answer, in stream order. False stops the stream (it ends as cancelled).
  std::function<bool(models::LlmChunkEvent piece)> chunk;
};

// How an accepted stream ended.
struct LlmStreamEnd {
  enum class Kind { Finished, Cancelled, Broken };
  Kind kind = Kind::Finished;
  // Broken: the read error. The unfinished last line of a finished stream is dropped.
  std::optional<TransportError> error;
};

// POST "/llm/ask-stream" on the stream pool with `request` as its JSON body, through the send
// with one refresh. The answer is read piece by piece and each "data: " line that reads is handed
// to `on.chunk`. `cancel` stops the stream (the end is then Cancelled; no piece is handed on once
// it is seen). A failure before the stream was accepted is the send's error after
// `map_llm_error`; once accepted, every end is an `LlmStreamEnd`.
Result<LlmStreamEnd> llm_ask_stream(const ApiClient& client, const models::LlmAskRequest& request,
                                    const rt::CancellationToken& cancel,
                                    const LlmStreamHandler& on);

// GET "/llm/chat?guid={}" (the guid percent-encoded): the chat of the recording. Errors of the
// send come back unchanged; a body that is not a chat gives Internal "Parse error: {}".
Result<models::ChatHistory> llm_chat_history(const ApiClient& client, std::string_view conf_guid);

// DELETE "/llm/chat?guid={}": deletes the chat of the recording; the answer's body is not read.
// Errors pass through `map_llm_error`.
Status llm_clear_chat(const ApiClient& client, std::string_view conf_guid);

// The chat's business errors: an Api "api.http_error" whose body names a key of the chat's table
// becomes the chat's own code ("chat.questions_limit", ...) with the "limit", "period_end" and
// "max_questions" the backend gave; "feature_not_available" becomes "chat.promo_locked" (the
// detail lists the info key "promo") or "subscription.feature_not_available". Every other error,
// and any other key, comes back unchanged.
AppError map_llm_error(AppError error);

// The detail item that names the business key of an error body: the first item of its "detail"
// list with a text "key" (the item `first_business_key` reads). Its "props" and "info_keys"
// belong to that key. Nothing when the body has no such item.
std::optional<nlohmann::json> first_detail(std::string_view body);

// Whether `first_detail` of the body has an "info_keys" list holding the text `info_key`.
bool has_info_key(std::string_view body, std::string_view info_key = "promo");

}  // namespace mk::api

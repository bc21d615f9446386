// The backend test server's chat about a recording: the history, clearing it, the refusals, and
// the streamed answer written piece by piece as the test scripts it.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;

// The 404 body shared by chat_read, chat_clear and chat_ask when no history is set for the guid;
// detail_body wraps the key "conference_not_found".
std::string not_found() { return detail_body("conference_not_found"); }

// One server-sent event line: "data: ", the piece's compact JSON, then a newline.
std::string data_line(const json& piece) { return "data: " + piece.dump() + "\n"; }

// The answer a question gets when the test queued none.
FakeBackend::ChatStream default_answer(const std::string& guid, const std::string& question) {
  // Fills only the pieces, so pauses, on_piece and cut keep their defaults from ChatStream.
  FakeBackend::ChatStream s;
  // Only the two lines without "type" that carry "text" add to the answer, so answer_text of these
  // pieces gives "You asked: " followed by the question; the last line adds an empty text marked
  // done.
  s.pieces = {
      data_line({{"type", "reasoning"}, {"text", "Looking at the transcript."}}),
      data_line({{"type", "tool_call"}, {"name", "get_transcript"}, {"args", {{"guid", guid}}}}),
      data_line({{"type", "tool_result"}, {"name", "get_transcript"}, {"content", "3 speeches"}}),
      data_line({{"text", "You asked: "}}),
      data_line({{"text", question}}),
      data_line({{"context_usage", 12.5}}),
      data_line({{"text", ""}, {"done", true}}),
  };
  return s;
}

// The answer's text as a client would join it: the text of the data lines without a type.
std::string answer_text(const std::vector<std::string>& pieces) {
  // Joins every piece before splitting, so a line that spans two pieces is read whole.
  std::string all;
  for (const auto& p : pieces) all += p;
  std::string out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t lf = all.find('\n', start);
    // Text after the last newline is not a complete line and is dropped.
    if (lf == std::string::npos) break;
    std::string_view line(all.data() + start, lf - start);
    start = lf + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data: ")) continue;
    // Parses without throwing: a malformed line yields a discarded value, which is not an object
    // and is skipped on the next line.
    const auto piece = json::parse(line.substr(6), nullptr, false);
    // Typed lines (reasoning, tool_call, tool_result) are skipped, and untyped lines without a
    // string "text", such as context_usage, add nothing. Example: "data: {\"text\":\"Hi\"}\n" plus
    // "data: {\"type\":\"reasoning\",\"text\":\"x\"}\n" gives "Hi".
    if (!piece.is_object() || piece.contains("type")) continue;
    if (auto t = piece.find("text"); t != piece.end() && t->is_string())
      out += t->get<std::string>();
  }
  return out;
}

// A missing "guid" parameter becomes an empty string and is looked up like any other key;
// chat_read ignores the user id.
void chat_get(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user_id = backend.authorize(req, res);
  if (!user_id) return;
  auto [status, body] = backend.chat_read(*user_id, req.get_param_value("guid"));
  reply_json(res, status, body);
}

void chat_delete(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user_id = backend.authorize(req, res);
  if (!user_id) return;
  auto [status, body] = backend.chat_clear(*user_id, req.get_param_value("guid"));
  reply_json(res, status, body);
}

// Streams one answer per accepted question; the answer is written to the history only after the
// whole stream has gone out.
void ask_stream(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user_id = backend.authorize(req, res);
  if (!user_id) return;
  // Shared so the content provider, which runs after this handler returns, still owns the script
  // that chat_ask filled.
  auto script = std::make_shared<FakeBackend::ChatStream>();
  auto [status, body] = backend.chat_ask(*user_id, req.body, *script);
  // chat_ask returns status 0 when the question is accepted; anything else is a refusal, a 404 or
  // a 422, answered as JSON.
  if (status != 0) {
    reply_json(res, status, body);
    return;
  }
  // This throwing parse cannot fail here: chat_ask has already checked that the body is an object
  // with string "guid" and "question".
  const auto question = json::parse(req.body);
  const std::string guid = question["guid"].get<std::string>();
  const std::string text = question["question"].get<std::string>();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // A single call writes every piece and ends the body with done(); returning false makes the
  // server drop the connection. The backend is captured by reference, so it must outlive the
  // connection.
  res.set_chunked_content_provider(
      "text/event-stream", [&backend, script, guid, text](std::size_t, httplib::DataSink& sink) {
        const auto& pieces = script->pieces;
        // Runs to pieces.size() inclusive, so a pause index equal to the piece count pauses after
        // the last piece and before the answer is recorded.
        for (std::size_t i = 0; i <= pieces.size(); ++i) {
          const auto& pauses = script->pauses;
          // chat_pause blocks until release_chat_streams or a stop; on a stop the stream is
          // dropped mid-way.
          if (std::find(pauses.begin(), pauses.end(), i) != pauses.end() && !backend.chat_pause()) {
            return false;
          }
          if (i == pieces.size()) break;
          // An empty chunk would end the body.
          if (pieces[i].empty()) continue;
          // The test hook sees the index of each non-empty piece before it is written.
          if (script->on_piece) script->on_piece(i);
          if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
        }
        // With cut set, every piece is sent but the body is never finished and nothing is added to
        // the history.
        if (script->cut) return false;
        // Stores the question and the joined answer text, the same text a client would assemble
        // from the stream.
        backend.chat_answered(guid, text, answer_text(pieces));
        sink.done();
        return true;
      });
}

// The chat history is read and cleared at one path through GET and DELETE; the question is posted
// to the stream route.
const Route kRoutes[] = {
    {.method = "GET", .pattern = "/llm/chat", .handler = chat_get},
    {.method = "DELETE", .pattern = "/llm/chat", .handler = chat_delete},
    {.method = "POST", .pattern = "/llm/ask-stream", .handler = ask_stream},
};

}  // namespace

// Replaces the guid's history; chat_read returns this string unchanged, and chat_clear and
// chat_answered rewrite it only when it parses as a JSON object.
void FakeBackend::set_chat(const std::string& guid, std::string history_json) {
  std::lock_guard lock(mu_);
  chats_[guid] = std::move(history_json);
}

std::optional<std::string> FakeBackend::chat(const std::string& guid) const {
  std::lock_guard lock(mu_);
  const auto it = chats_.find(guid);
  if (it == chats_.end()) return std::nullopt;
  return it->second;
}

// The count of successful clears for the guid; refused clears and 404s do not count.
int FakeBackend::chat_clears(const std::string& guid) const {
  std::lock_guard lock(mu_);
  const auto it = chat_clears_.find(guid);
  return it == chat_clears_.end() ? 0 : it->second;
}

// Status 0 removes the refusal. Any other status makes chat_clear and chat_ask answer with this
// pair, while chat_read still answers normally.
void FakeBackend::refuse_chat(const std::string& guid, int status, std::string body) {
  std::lock_guard lock(mu_);
  if (status == 0) {
    chat_refusals_.erase(guid);
  } else {
    chat_refusals_[guid] = {status, std::move(body)};
  }
}

// Streams are served first in, first out, one for each accepted question; when the queue is empty,
// default_answer is used.
void FakeBackend::queue_chat_stream(ChatStream stream) {
  std::lock_guard lock(mu_);
  chat_streams_.push_back(std::move(stream));
}

// A new generation wakes every stream paused in chat_pause. The counter restarts at zero, so
// wait_chat_paused counts only pauses after this release. Notification happens after the lock is
// released.
void FakeBackend::release_chat_streams() {
  {
    std::lock_guard lock(mu_);
    ++chat_release_generation_;
    chat_paused_ = 0;
  }
  cv_.notify_all();
}

// Returns false if fewer than `count` streams have paused since the last release when the limit
// runs out.
bool FakeBackend::wait_chat_paused(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return chat_paused_ >= count; });
}

// The raw body of every well-formed question, including those that were then refused or answered
// 404.
std::vector<std::string> FakeBackend::chat_questions() const {
  std::lock_guard lock(mu_);
  return chat_questions_;
}

// Refusals set by refuse_chat do not apply to reads.
std::pair<int, std::string> FakeBackend::chat_read(std::int64_t, const std::string& guid) const {
  std::lock_guard lock(mu_);
  const auto it = chats_.find(guid);
  if (it == chats_.end()) return {404, not_found()};
  return {200, it->second};
}

std::pair<int, std::string> FakeBackend::chat_clear(std::int64_t, const std::string& guid) {
  std::lock_guard lock(mu_);
  // A refusal comes before the existence check, so it answers even for a guid with no history.
  if (auto r = chat_refusals_.find(guid); r != chat_refusals_.end()) return r->second;
  const auto it = chats_.find(guid);
  if (it == chats_.end()) return {404, not_found()};
  auto history = json::parse(it->second, nullptr, false);
  // A history that is not a JSON object is left as it is but still counts as cleared.
  if (history.is_object()) {
    history["messages"] = json::array();
    history["context_usage"] = 0;
    it->second = history.dump();
  }
  ++chat_clears_[guid];
  return {200, R"({"ok":true})"};
}

std::pair<int, std::string> FakeBackend::chat_ask(std::int64_t, const std::string& body,
                                                  ChatStream& script) {
  // Checked before the lock is taken; every malformed body, whatever field is wrong, gets the same
  // 422 that names "guid".
  const auto question = json::parse(body, nullptr, false);
  if (!question.is_object() || !question.contains("guid") || !question["guid"].is_string() ||
      !question.contains("question") || !question["question"].is_string()) {
    return {422, R"({"detail":[{"type":"missing","loc":["body","guid"]}]})"};
  }
  const std::string guid = question["guid"].get<std::string>();
  std::lock_guard lock(mu_);
  // Recorded before the refusal and existence checks, so chat_questions also lists refused
  // questions.
  chat_questions_.push_back(body);
  if (auto r = chat_refusals_.find(guid); r != chat_refusals_.end()) return r->second;
  if (!chats_.contains(guid)) return {404, not_found()};
  if (chat_streams_.empty()) {
    script = default_answer(guid, question["question"].get<std::string>());
  } else {
    // Pops the front of the queue; erasing from the front of the vector keeps the order in which
    // streams were queued.
    script = std::move(chat_streams_.front());
    chat_streams_.erase(chat_streams_.begin());
  }
  return {0, {}};
}

void FakeBackend::chat_answered(const std::string& guid, const std::string& question,
                                const std::string& answer) {
  std::lock_guard lock(mu_);
  const auto it = chats_.find(guid);
  // Nothing is recorded when the guid has no history or its history is not a JSON object.
  if (it == chats_.end()) return;
  auto history = json::parse(it->second, nullptr, false);
  if (!history.is_object()) return;
  // A missing or non-array "messages" field is replaced by an empty array before the new messages
  // are appended.
  if (!history.contains("messages") || !history["messages"].is_array()) {
    history["messages"] = json::array();
  }
  auto& messages = history["messages"];
  const auto add = [&](const char* role, const std::string& text) {
    // The id is taken from the size before the push, so ids follow the position: with two messages
    // present, the user message gets 3 and the assistant message gets 4.
    messages.push_back({{"id", static_cast<std::int64_t>(messages.size()) + 1},
                        {"role", role},
                        {"text", text},
                        {"created_at", "2026-01-01T00:00:00Z"}});
  };
  add("user", question);
  add("assistant", answer);
  it->second = history.dump();
}

bool FakeBackend::chat_pause() {
  std::unique_lock lock(mu_);
  // The generation is read under the same lock that counts this pause, so a release that comes
  // after the count is always seen.
  const std::uint64_t generation = chat_release_generation_;
  ++chat_paused_;
  // Wakes wait_chat_paused so it can check the new count.
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopping_ || chat_release_generation_ != generation; });
  // False only when the server is stopping, which tells the stream to drop the connection.
  return !stopping_;
}

std::span<const Route> llm_routes() { return kRoutes; }

}  // namespace mk::testing

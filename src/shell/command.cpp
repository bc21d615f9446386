/*
 * Each `Reply` is a handle to one shared `State`, so every copy answers the same call. The first
 * `resolve`, `resolve_text` or `reject` wins through an atomic exchange, and every later call
 * returns false. The state holds either an object sink or a text sink, and values are serialized
 * only for a text sink.
 */
#include "shell/command.hpp"

#include <atomic>

#include <fmt/format.h>

namespace mk::shell {

namespace {

// Invalid UTF-8 becomes U+FFFD here instead of throwing.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  explicit State(TextSink s) : text_sink(std::move(s)) {}
  std::atomic<bool> answered{false};
  // One of the two is set; called once, by the thread that wins `answered`.
  Sink sink;
  TextSink text_sink;

  void deliver(bool ok, nlohmann::ordered_json value) {
    if (text_sink) {
      text_sink(ok, dump(value));
    } else if (sink) {
      sink(ok, std::move(value));
    }
  }
};

Reply Reply::to_function(Sink sink) { return Reply(std::make_shared<State>(std::move(sink))); }

Reply Reply::to_text_function(TextSink sink) {
  return Reply(std::make_shared<State>(std::move(sink)));
}

bool Reply::resolve(nlohmann::ordered_json value) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  state_->deliver(true, std::move(value));
  return true;
}

// Passes the text unparsed to a text sink; an object sink receives it parsed.
bool Reply::resolve_text(std::string json) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->text_sink) {
    state_->text_sink(true, std::move(json));
  } else if (state_->sink) {
    state_->sink(true, nlohmann::ordered_json::parse(json));
  }
  return true;
}

bool Reply::reject(nlohmann::ordered_json error) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  state_->deliver(false, std::move(error));
  return true;
}

// A default `Reply` with no state counts as unanswered.
bool Reply::answered() const { return state_ && state_->answered.load(); }

std::string command_not_found_text(std::string_view cmd) {
  return fmt::format("Command {} not found", cmd);
}

std::string command_not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

}  // namespace mk::shell

#include "shell/command.hpp"

#include <atomic>

#include <fmt/format.h>

namespace mk::shell {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  std::atomic<bool> answered{false};
  Sink sink;  // called once, by the thread that wins `answered`
};

Reply Reply::to_function(Sink sink) { return Reply(std::make_shared<State>(std::move(sink))); }

bool Reply::resolve(nlohmann::ordered_json value) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(true, std::move(value));
  return true;
}

bool Reply::reject(nlohmann::ordered_json error) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(false, std::move(error));
  return true;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

std::string command_not_found_text(std::string_view cmd) {
  return fmt::format("Command {} not found", cmd);
}

std::string command_not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

}  // namespace mk::shell

// shell/command.hpp: the command channel between the pages and the program.
//
// A page calls `window.__MK__.invoke(cmd, args)` and gets a promise. The page script hands the
// call to the bridge, which runs in a script world of its own in the top frame and posts
// {cmd, args, token} to WebKit's script message handler with a reply (see shell/bridge.hpp); the
// shell takes the message on the main thread and:
//   1. refuses it with the JSON string "Command {cmd} not found" unless it came from that bridge
//      with the window's token while the top frame shows a page served under the shell's own
//      scheme (posts from frames, from pages of other origins and direct posts to
//      `window.webkit.messageHandlers.mk` are all refused alike); arguments that do not parse,
//      or nest deeper than `detail::kMaxJsonDepth` levels, are refused with "invalid args for
//      command {cmd}: {why}", and a name or argument text with a lone surrogate never leaves
//      the page;
//   2. for a name beginning with "plugin:", asks the application's `CapabilityCheck`; a refused
//      call gets "Command {cmd} not allowed by ACL"; an admitted one goes to the plugin named
//      between "plugin:" and "|" (see shell/plugin.hpp), "Command {cmd} not found" when there is
//      no such plugin or command;
//   3. hands every other call to the application's `CommandSink` (the command dispatcher);
//      "Command {cmd} not found" when the sink reports the name as unknown.
// The answer resolves or rejects the page's promise with one JSON value, through `Reply`. Object
// keys reach the page in the order the value holds them (`nlohmann::ordered_json`); a plain
// `nlohmann::json` given to `Reply` keeps its ascending key order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mk::shell {

class Application;

// The argument payload of a call: a JSON value (normally an object whose keys are the argument
// names; `{}` when the page passed nothing), or raw bytes (the page passed an ArrayBuffer or a
// typed array).
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, Bytes>;

// Reply: the answer channel of one call. A cheap handle: copies share the one channel, which is
// answered at most once; the first `resolve` or `reject` wins and later ones are ignored. Safe
// to use and to drop from any thread; the answer is queued to the main thread (`run_on_main`)
// and reaches the page from there. A call that is never answered leaves the page's promise
// pending.
class Reply {
 public:
  // Receives the answer: ok = true for resolve, false for reject.
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  // Receives the answer as compact JSON text (invalid UTF-8 written as U+FFFD).
  using TextSink = std::function<void(bool ok, std::string json)>;

  // A reply whose answer goes to `sink`, called on the thread that answers. For tests and for
  // calls that do not come from a page.
  static Reply to_function(Sink sink);
  // A reply whose answer goes to `sink` as text, serialized on the thread that answers; text
  // given to `resolve_text` is passed on as it is. The web view's replies are made this way.
  static Reply to_text_function(TextSink sink);

  // Resolves the page's promise with `value`. Returns false when the call was answered already.
  bool resolve(nlohmann::ordered_json value) const;
  // Resolves with JSON text already written (a big answer written straight from its records),
  // which a text reply hands over without parsing it again; a `to_function` reply gets it parsed.
  // `json` must be one well-formed JSON value. Returns false when the call was answered already.
  bool resolve_text(std::string json) const;
  // Rejects the page's promise with `error` (a JSON string for a refused call, the AppError
  // object for a failed handler). Returns false when the call was answered already.
  bool reject(nlohmann::ordered_json error) const;
  // True once resolve or reject has been called.
  bool answered() const;

 private:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Where a call came from.
struct CallOrigin {
  std::string window_label;      // the calling window ("main", "overlay", ...)
  std::string url;               // the address of the calling page (top frame)
  bool from_top_frame = false;   // true for every call that reaches a sink or a plugin
  bool from_own_scheme = false;  // the page is served by the shell itself (a "local" page)
};

// One call of one of the system's own commands (a name without the "plugin:" prefix).
struct CommandCall {
  Application* app = nullptr;  // the shell's application handle; lives as long as the process
  CallOrigin origin;
  std::string cmd;  // exactly as the page sent it
  Payload payload;
  Reply reply;
};

// The command dispatcher. Main thread; one call at a time. Takes the call over and returns true
// when it knows the name (it then answers through `call.reply`, at once or later from any
// thread); returns false when it does not, and the shell rejects the call with
// "Command {cmd} not found" (a sink that answered anyway has its answer kept).
using CommandSink = std::function<bool(CommandCall call)>;

// The scopes a plugin command receives when a call is admitted: the scope values of the matching
// grants and of the plugin's global scope, merged. The opener reads {"url": "<pattern>"} values.
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// The capability check, asked on the main thread for every "plugin:" call with the full key
// ("plugin:event|listen"). Returns the merged scopes when the call is admitted, nothing when it
// is refused ("Command {key} not allowed by ACL"). Without a check every "plugin:" call is
// refused.
using CapabilityCheck =
    std::function<std::optional<CommandScope>(const CallOrigin& origin, std::string_view key)>;

// The texts of the shell's own refusals (the page receives them as JSON strings).
std::string command_not_found_text(std::string_view cmd);    // "Command {} not found"
std::string command_not_allowed_text(std::string_view key);  // "Command {} not allowed by ACL"

}  // namespace mk::shell

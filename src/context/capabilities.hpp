// context/capabilities.hpp: which of the shell's and its plugins' commands ("plugin:<plugin>|
// <command>") a page may call, from which window, and where the opener may send the user.
//
// The system's own commands (names without "plugin:") are never gated here: the shell hands them
// to the command dispatcher from every window. Pages that the system serves itself in "main",
// "overlay" and "call-prompt" may call the 103 plugin commands of the table; a page in
// "overlay-menu" and any page the system does not serve get none.
//
//   // the shell's capability check:
//   auto scope = context::capability_table().admit(origin.window_label,
//       origin.from_own_scheme ? PageOrigin::Local : PageOrigin::Remote, key);
//   // one call, arguments included:
//   Decision d = context::check("main", PageOrigin::Local, "plugin:opener|open_url",
//                               {{"url", "file:///etc/passwd"}});   // refused
//
// Immutable once built; read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mk::context {

// Where the calling page comes from.
enum class PageOrigin : std::uint8_t {
  Invalid = 0,
  Local,   // served by the system itself, under the shell's own scheme
  Remote,  // anything else
};

// Scope values a command receives when admitted: maps such as {"url": "https://*"}.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// One grant of a command key.
struct Grant {
  bool local_only = true;            // matches pages the system serves itself only
  std::vector<std::string> windows;  // glob patterns over window labels, sorted; whole-label match
  std::optional<std::uint64_t> scope_id;
};

// The refusal texts the page receives.
std::string not_allowed_text(std::string_view key);          // "Command {key} not allowed by ACL"
std::string opener_refusal_text(std::string_view url);       // "Not allowed to open url {url}"
std::string shell_open_refusal_text(std::string_view path);  // "Not allowed to open path {path}"

class CapabilityTable {
 public:
  // The system's table.
  static CapabilityTable build();

  // The scopes of a call that is admitted, merged: the command scopes of the matching grants
  // and the plugin's global scope. Nothing when refused. A name without "plugin:" is an own
  // command and always admitted, with no scope. Keys are compared exactly (case and blanks).
  std::optional<Scope> admit(std::string_view window_label, PageOrigin origin,
                             std::string_view key) const;

  // The allowed command keys, sorted.
  std::vector<std::string> allowed_keys() const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;  // empty in this system
  std::map<std::uint64_t, Scope> command_scopes_;
  std::map<std::string, Scope, std::less<>> global_scopes_;  // by plugin name
};

// The system's table, built on first use. Thread-safe.
const CapabilityTable& capability_table();

// Decision: the answer to one page call.
struct Decision {
  bool allowed = false;
  std::string refusal;  // the text the page receives when refused
  Scope scope;          // when allowed: the scopes the command receives
};

// The whole check of one call: the table, then the address rules of the opener's "open_url"
// (its "url" must match an allow pattern of `scope` and no deny pattern) and of the shell
// plugin's "open" (its "path" must pass `shell_open_allowed`). A missing or non-text address is
// left to the command's own argument check.
Decision check(std::string_view window_label, PageOrigin origin, std::string_view key,
               const nlohmann::json& args);

// Whole-text glob match: "*" any run of characters (including "/"), "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's rule: `url` passes the one address rule (`address::openable`) and (its scheme
// compared case-insensitively) matches the "url" pattern of an allow value and of no deny value.
bool url_allowed(const Scope& scope, std::string_view url);

// The shell plugin's rule without configuration: the one address rule (`address::openable`), so
// that the shell plugin and the opener never disagree on an address.
bool shell_open_allowed(std::string_view path);

}  // namespace mk::context

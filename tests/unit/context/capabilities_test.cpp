/*
 * Tests who may run which command: the capability table admits a command key for a window label
 * and page origin and returns the scope attached to it, and check adds per-command argument rules
 * for opening addresses. Each result is a Decision, an allowed flag plus a refusal text, and
 * refusals come from the table first and then from the address rule. The table rows show exact
 * matching of keys and labels, a menu window with no plugin commands, and remote pages that keep
 * only the program's own commands. shell_open_allowed shares one address rule with the opener, and
 * glob_match is the whole-text pattern match.
 */
#include "context/capabilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mk::context {
namespace {

using nlohmann::json;

// A row names the case, the window label, the page origin, the command key and whether both admit
// and check must allow it.
struct AclRow {
  std::string_view name;
  std::string_view window;
  PageOrigin origin;
  std::string_view key;
  bool allowed;
};

TEST(CapabilityTable, AdmitsPerWindowAndOrigin) {
  const AclRow rows[] = {
      {"listen from main", "main", PageOrigin::Local, "plugin:event|listen", true},
      {"drag region in overlay", "overlay", PageOrigin::Local, "plugin:window|start_dragging",
       true},
      {"maximize toggle in call prompt", "call-prompt", PageOrigin::Local,
       "plugin:window|internal_toggle_maximize", true},
      {"app version", "main", PageOrigin::Local, "plugin:app|version", true},
      {"hide", "overlay", PageOrigin::Local, "plugin:window|hide", true},
      {"updater", "main", PageOrigin::Local, "plugin:updater|download_and_install", true},
      {"dialogs", "main", PageOrigin::Local, "plugin:dialog|save", true},
      {"autostart", "main", PageOrigin::Local, "plugin:autostart|is_enabled", true},
      // The menu window gets no plugin command at all, not even listen or a drag region.
      {"menu window listen", "overlay-menu", PageOrigin::Local, "plugin:event|listen", false},
      {"menu window drag", "overlay-menu", PageOrigin::Local, "plugin:window|start_dragging",
       false},
      {"menu window own command", "overlay-menu", PageOrigin::Local, "overlay_close_menu", true},
      // Window commands beyond the granted ones.
      {"close", "main", PageOrigin::Local, "plugin:window|close", false},
      {"create", "main", PageOrigin::Local, "plugin:window|create", false},
      {"show", "main", PageOrigin::Local, "plugin:window|show", false},
      {"set_focus", "main", PageOrigin::Local, "plugin:window|set_focus", false},
      {"set_size", "main", PageOrigin::Local, "plugin:window|set_size", false},
      {"webview create", "main", PageOrigin::Local, "plugin:webview|create_webview_window", false},
      {"opener open_path", "main", PageOrigin::Local, "plugin:opener|open_path", false},
      {"shell execute", "main", PageOrigin::Local, "plugin:shell|execute", false},
      {"shell spawn", "main", PageOrigin::Local, "plugin:shell|spawn", false},
      {"notification", "main", PageOrigin::Local, "plugin:notification|notify", false},
      {"window-state", "main", PageOrigin::Local, "plugin:window-state|save_window_state", false},
      // Pages the system does not serve get nothing; own commands are never gated.
      {"remote page listen", "main", PageOrigin::Remote, "plugin:event|listen", false},
      {"remote page own command", "main", PageOrigin::Remote, "conference_get", true},
      // Keys and labels are compared exactly.
      {"key in other case", "main", PageOrigin::Local, "plugin:event|Listen", false},
      {"key with a trailing blank", "main", PageOrigin::Local, "plugin:event|listen ", false},
      {"key without the command", "main", PageOrigin::Local, "plugin:event", false},
      {"label in other case", "Main", PageOrigin::Local, "plugin:event|listen", false},
      {"label with a wildcard", "*", PageOrigin::Local, "plugin:event|listen", false},
      {"empty label", "", PageOrigin::Local, "plugin:event|listen", false},
      {"unknown window", "settings", PageOrigin::Local, "plugin:app|version", false},
      {"invalid origin", "main", PageOrigin::Invalid, "plugin:app|version", false},
  };
  const CapabilityTable& table = capability_table();
  for (const AclRow& r : rows) {
    SCOPED_TRACE(r.name);
    // admit and check must agree on every row. check also gets an empty argument object, so no
    // address rule comes into play.
    EXPECT_EQ(table.admit(r.window, r.origin, r.key).has_value(), r.allowed);
    const Decision d = check(r.window, r.origin, r.key, json::object());
    EXPECT_EQ(d.allowed, r.allowed);
    // The refusal is empty when allowed, and otherwise "Command <key> not allowed by ACL".
    EXPECT_EQ(d.refusal, r.allowed ? "" : "Command " + std::string(r.key) + " not allowed by ACL");
  }
}

TEST(CapabilityTable, HasTheGrantedKeysOnly) {
  const auto keys = capability_table().allowed_keys();
  // The table lists only plugin keys with a '|' between plugin and command, so the program's own
  // commands are not in it.
  EXPECT_EQ(keys.size(), 103u);
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(k.starts_with("plugin:"));
    EXPECT_NE(k.find('|'), std::string::npos);
  }
}

TEST(CapabilityTable, OpenerScopes) {
  // Both grants of open_url match: the command scope's pattern, then the opener's global ones.
  const auto scope = capability_table().admit("main", PageOrigin::Local, "plugin:opener|open_url");
  ASSERT_TRUE(scope.has_value());
  const Scope expected{
      .allow = {json{{"url", "x-apple.systempreferences:*"}}, json{{"url", "mailto:*"}},
                json{{"url", "tel:*"}}, json{{"url", "http://*"}}, json{{"url", "https://*"}}},
      .deny = {}};
  EXPECT_EQ(*scope, expected);
  // Other opener commands carry only the plugin's global scope.
  const auto reveal =
      capability_table().admit("overlay", PageOrigin::Local, "plugin:opener|reveal_item_in_dir");
  ASSERT_TRUE(reveal.has_value());
  EXPECT_EQ(reveal->allow.size(), 4u);
  // A plugin without scopes gets none.
  EXPECT_EQ(*capability_table().admit("main", PageOrigin::Local, "plugin:event|emit"), Scope{});
}

TEST(CapabilityCheck, OpenerAddresses) {
  struct Row {
    std::string_view url;
    bool allowed;
  };
  // Addresses inside the scope's patterns are still refused when they hold a newline, have an
  // empty host or one starting with '-', or are a mailto with a query. Schemes outside http,
  // https, mailto and tel, and bare file paths, are refused as well.
  const Row rows[] = {
      {"https://mirekoda.ru/pricing", true},
      {"http://example.org", true},
      {"mailto:support@mirekoda.ru", true},
      {"tel:+74950000000", true},
      {"HTTPS://EXAMPLE.ORG/A", true},  // schemes are case-insensitive
      // The scope names it, but no Linux desktop handles it: the one address rule refuses it.
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", false},
      // Within the scope's patterns, but not addresses the desktop may be handed.
      {"https://example.com/\nfile:///etc/passwd", false},
      {"http:///etc/passwd", false},
      {"https://-x", false},
      {"mailto:a@b.ru?attach=/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"smb://host/share", false},
      {"/home/user/recording.mp3", false},
      {" https://example.org", false},  // a leading blank is not the https scheme
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    const Decision d = check("main", PageOrigin::Local, "plugin:opener|open_url", {{"url", r.url}});
    EXPECT_EQ(d.allowed, r.allowed);
    // An address refusal has its own text, "Not allowed to open url <url>", telling it apart from
    // a table refusal.
    EXPECT_EQ(d.refusal, r.allowed ? "" : "Not allowed to open url " + std::string(r.url));
  }
  // The menu window never reaches the opener's rule: the table refuses first.
  EXPECT_EQ(check("overlay-menu", PageOrigin::Local, "plugin:opener|open_url",
                  {{"url", "https://example.org"}})
                .refusal,
            "Command plugin:opener|open_url not allowed by ACL");
  // Without an address the command's own argument check answers.
  EXPECT_TRUE(check("main", PageOrigin::Local, "plugin:opener|open_url", json::object()).allowed);
}

TEST(CapabilityCheck, ShellOpenAddresses) {
  struct Row {
    std::string_view path;
    bool allowed;
  };
  // The opener's rule exactly, so that the two never disagree on an address.
  const Row rows[] = {
      {"tel:12", true},
      {"tel:1", true},
      {"tel:", false},
      {"tel:+12", true},
      {"mailto:ab", true},
      {"mailto:a", true},
      {"mailto:a@b.ru?attach=/etc/passwd", false},
      {"https://ab", true},
      {"http://a/", true},
      {"https://", false},
      {"https:///x", false},
      {"http:///etc/passwd", false},
      {"https://-x", false},
      {"HTTPS://example", true},
      {"file:///etc/passwd", false},
      {"tel:1\nx", false},
      {"tel:12\n", false},
      {"https://example.com/\nfile:///etc/passwd", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(shell_open_allowed(r.path), r.allowed);
    const Decision d =
        check("call-prompt", PageOrigin::Local, "plugin:shell|open", {{"path", r.path}});
    EXPECT_EQ(d.allowed, r.allowed);
    EXPECT_EQ(d.refusal, r.allowed ? "" : "Not allowed to open path " + std::string(r.path));
    // The same text given to the opener as a url must get the same answer.
    EXPECT_EQ(check("call-prompt", PageOrigin::Local, "plugin:opener|open_url", {{"url", r.path}})
                  .allowed,
              r.allowed)
        << "the opener agrees";
  }
}

TEST(GlobMatch, WholeTextMatch) {
  struct Row {
    std::string_view pattern, text;
    bool matches;
  };
  // '*' matches any run, including an empty one, and '?' matches exactly one character. The whole
  // text must match, so "overlay" does not match "overlay-menu", and "**x" still matches "x".
  const Row rows[] = {
      {"main", "main", true},
      {"overlay", "overlay-menu", false},
      {"overlay", "overlay ", false},
      {"https://*", "https://", true},
      {"https://*", "https://a/b?c", true},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a*b", "a", false},
      {"?", "", false},
      {"ma?n", "main", true},
      {"**x", "x", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " ~ " + std::string(r.text));
    EXPECT_EQ(glob_match(r.pattern, r.text), r.matches);
  }
}

}  // namespace
}  // namespace mk::context

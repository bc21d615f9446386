/*
 * Decides whether a page in a given window may call a plugin command, and with which address
 * scope. CapabilityTable::build fills a static table once. Each command in kGranted gets a grant
 * limited to local pages in three windows, opener's open_url gets a second grant with its own
 * command scope, and the opener plugin gets a global scope of allowed addresses. check asks admit
 * for a key's scope, then, for opener's open_url and shell's open, also tests the url or path
 * argument. glob_match, with '*' and '?', serves both window and address matching.
 */
#include "context/capabilities.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "core/address.hpp"

namespace mk::context {
namespace {

using nlohmann::json;

constexpr std::string_view kPluginPrefix = "plugin:";

// The windows of the one capability, sorted by text.
const std::vector<std::string> kCapabilityWindows = {"call-prompt", "main", "overlay"};

// One plugin and its granted commands; build turns each pair into the key
// "plugin:<plugin>|<command>".
struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Every command the capability grants: the core facilities' default sets, the window's
// start_dragging and hide, and the default sets of autostart, dialog, opener, shell, updater.
const PluginCommands kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
      "shell_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "start_dragging",
      "theme",
      "title"}},
};

// The plugin's name of "plugin:<name>|<command>"; empty for anything else.
std::string_view plugin_of(std::string_view key) {
  // "plugin:opener|open_url" gives "opener"; "plugin:opener" without a bar gives empty, and so
  // does any key without the prefix.
  if (!key.starts_with(kPluginPrefix)) return {};
  key.remove_prefix(kPluginPrefix.size());
  const std::size_t bar = key.find('|');
  return bar == std::string_view::npos ? std::string_view{} : key.substr(0, bar);
}

bool grant_matches(const Grant& g, std::string_view window_label, PageOrigin origin) {
  // A local-only grant rejects any other origin before windows are looked at; otherwise any one
  // window pattern matching the label admits the call.
  if (g.local_only && origin != PageOrigin::Local) return false;
  return std::any_of(g.windows.begin(), g.windows.end(),
                     [&](const std::string& p) { return glob_match(p, window_label); });
}

void append(Scope& into, const Scope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

// Only objects with a text "url" field take part; any other value never matches, so it neither
// allows nor denies.
bool value_matches(const json& value, std::string_view url) {
  if (!value.is_object()) return false;
  const auto it = value.find("url");
  return it != value.end() && it->is_string() && glob_match(it->get<std::string>(), url);
}

}  // namespace

std::string not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

std::string opener_refusal_text(std::string_view url) {
  return fmt::format("Not allowed to open url {}", url);
}

std::string shell_open_refusal_text(std::string_view path) {
  return fmt::format("Not allowed to open path {}", path);
}

CapabilityTable CapabilityTable::build() {
  CapabilityTable t;
  for (const PluginCommands& p : kGranted) {
    for (std::string_view cmd : p.commands) {
      // operator[] creates the key's grant list on first use, so a command listed twice would gain
      // two grants.
      t.allowed_[fmt::format("plugin:{}|{}", p.plugin, cmd)].push_back(
          Grant{.local_only = true, .windows = kCapabilityWindows, .scope_id = std::nullopt});
    }
  }
  // The opener's open_url is granted a second time, with one more address pattern.
  t.command_scopes_[1] = Scope{.allow = {json{{"url", "x-apple.systempreferences:*"}}}};
  t.allowed_["plugin:opener|open_url"].push_back(
      Grant{.local_only = true, .windows = kCapabilityWindows, .scope_id = 1});
  // The opener global scope is appended to the scope of any admitted opener command, after the
  // command scopes.
  t.global_scopes_["opener"] =
      Scope{.allow = {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}},
                      json{{"url", "https://*"}}}};
  return t;
}

std::optional<Scope> CapabilityTable::admit(std::string_view window_label, PageOrigin origin,
                                            std::string_view key) const {
  // Keys outside the "plugin:" namespace are admitted with an empty scope; this table rules only
  // plugin commands.
  if (!key.starts_with(kPluginPrefix)) return Scope{};
  // A denial wins before any grant is looked at.
  if (denied_.find(key) != denied_.end()) return std::nullopt;
  const auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;

  Scope scope;
  bool matched = false;
  // The scopes of every matching grant add up. For open_url from a local "main" window both grants
  // match, so the scope holds the command scope's pattern, then the four opener patterns.
  for (const Grant& g : it->second) {
    if (!grant_matches(g, window_label, origin)) continue;
    matched = true;
    if (g.scope_id) {
      const auto s = command_scopes_.find(*g.scope_id);
      if (s != command_scopes_.end()) append(scope, s->second);
    }
  }
  // A known key with no grant fitting the window or origin is refused, just like an unknown key.
  if (!matched) return std::nullopt;
  const auto global = global_scopes_.find(plugin_of(key));
  if (global != global_scopes_.end()) append(scope, global->second);
  return scope;
}

std::vector<std::string> CapabilityTable::allowed_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, grants] : allowed_) keys.push_back(key);
  return keys;
}

const CapabilityTable& capability_table() {
  static const CapabilityTable table = CapabilityTable::build();
  return table;
}

Decision check(std::string_view window_label, PageOrigin origin, std::string_view key,
               const nlohmann::json& args) {
  std::optional<Scope> scope = capability_table().admit(window_label, origin, key);
  if (!scope) return {.allowed = false, .refusal = not_allowed_text(key), .scope = {}};

  // Yields null when `args` is not an object or the field is absent or not text; the url or path
  // test below then does not run.
  auto text_arg = [&](const char* name) -> const json* {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(name);
    return it != args.end() && it->is_string() ? &*it : nullptr;
  };
  if (key == "plugin:opener|open_url") {
    if (const json* url = text_arg("url"); url && !url_allowed(*scope, url->get<std::string>())) {
      return {
          .allowed = false, .refusal = opener_refusal_text(url->get<std::string>()), .scope = {}};
    }
  } else if (key == "plugin:shell|open") {
    if (const json* path = text_arg("path");
        path && !shell_open_allowed(path->get<std::string>())) {
      return {.allowed = false,
              .refusal = shell_open_refusal_text(path->get<std::string>()),
              .scope = {}};
    }
  }
  // On success the admitted scope travels with the decision.
  return {.allowed = true, .refusal = {}, .scope = std::move(*scope)};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear-ish, no recursion on hostile patterns.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_t = t;
    } else if (star != std::string_view::npos) {
      // After a mismatch the last star takes one more text character, and matching resumes just
      // after the star.
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_allowed(const Scope& scope, std::string_view url) {
  // Addresses that address::openable rejects fail before any pattern is consulted.
  if (!address::openable(url)) return false;
  // Schemes are case-insensitive; the rest of an address is compared as given.
  const std::string normalized = address::lower_scheme(url);
  const auto matches = [&](const json& v) { return value_matches(v, normalized); };
  // Deny patterns are checked first, so an address in both lists is refused; an empty allow list
  // refuses every address.
  if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return false;
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

bool shell_open_allowed(std::string_view path) { return address::openable(path); }

}  // namespace mk::context

// tray/menu.hpp: the tray menu as a plain value, its status line and the tooltip.
//
// Pure: everything comes in as arguments and the texts come from `i18n::TRAY_TABLES`, so one
// table of states covers every look of the menu. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk::tray::menu {

struct Item {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = false;
  bool separator = false;

  bool operator==(const Item&) const = default;
};

using Menu = std::vector<Item>;

// What the menu shows; read from the application state by the caller.
struct Inputs {
  std::string locale = "ru";
  bool authenticated = false;
  std::uint8_t recording_status = 0;              // 0 idle, 1 recording, 2 paused; else idle
  std::optional<std::uint64_t> cooldown_minutes;  // present only while a cooldown applies
};

// Whole minutes left of a cooldown, rounded up; none when no time is left or the cooldown does
// not apply to the workspace that would record.
std::optional<std::uint64_t> cooldown_minutes(std::uint64_t remaining_ms, bool applies);

// The status line without its bullet: signed out, recording, paused, cooldown, ready (first match).
std::string status_label(std::string_view locale, bool authenticated, std::uint8_t status,
                         std::optional<std::uint64_t> cooldown_minutes);

// status, separator, show, toggle-record or subscribe, separator, quit.
Menu build(std::string_view locale, bool authenticated, std::uint8_t status,
           std::optional<std::uint64_t> cooldown_minutes);
inline Menu build(const Inputs& in) {
  return build(in.locale, in.authenticated, in.recording_status, in.cooldown_minutes);
}

// `text` for a menu that reads `marker` as the sign of a mnemonic letter ("_" over D-Bus, "&" in
// the shell's menus): every marker doubled, so that the text shows as it is.
std::string literal_text(std::string_view text, char marker);

// "tooltip_base · <status label>".
std::string tooltip(std::string_view locale, bool authenticated, std::uint8_t status,
                    std::optional<std::uint64_t> cooldown_minutes);
inline std::string tooltip(const Inputs& in) {
  return tooltip(in.locale, in.authenticated, in.recording_status, in.cooldown_minutes);
}

}  // namespace mk::tray::menu

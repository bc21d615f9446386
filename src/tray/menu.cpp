/*
 * Builds the tray menu, its status line and the tooltip as plain values from the sign-in state,
 * the recording status and an optional cooldown, with every text looked up in the tray translation
 * tables. `status_label` picks the status text and both `build` and `tooltip` use it, so the menu
 * and the tooltip always show the same state.
 */
#include "tray/menu.hpp"

#include <string>

#include "core/i18n.hpp"

namespace mk::tray::menu {
namespace {

constexpr std::uint64_t kMsPerMinute = 60'000;

std::string text(std::string_view locale, std::string_view key) {
  return i18n::lookup(i18n::TRAY_TABLES, locale, key);
}

// 1 recording and 2 paused; every other value counts as idle.
bool active(std::uint8_t status) { return status == 1 || status == 2; }

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (std::size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

Item separator() { return Item{.separator = true}; }

}  // namespace

std::optional<std::uint64_t> cooldown_minutes(std::uint64_t remaining_ms, bool applies) {
  if (remaining_ms == 0 || !applies) return std::nullopt;
  // Rounds up: 90,000 ms gives 1 + 1 = 2 minutes, 60,000 ms exactly 1, and 1 ms still 1.
  return remaining_ms / kMsPerMinute + (remaining_ms % kMsPerMinute != 0 ? 1 : 0);
}

std::string status_label(std::string_view locale, bool authenticated, std::uint8_t status,
                         std::optional<std::uint64_t> cooldown_minutes) {
  if (!authenticated) return text(locale, "auth_required");
  if (status == 1) return text(locale, "status.recording");
  if (status == 2) return text(locale, "status.paused");
  if (cooldown_minutes) {
    return replace_all(text(locale, "status.cooldown"), "{{min}}",
                       std::to_string(*cooldown_minutes));
  }
  return text(locale, "status.ready");
}

Menu build(std::string_view locale, bool authenticated, std::uint8_t status,
           std::optional<std::uint64_t> cooldown_minutes) {
  Item action{
      .id = "toggle-record", .text = text(locale, "actions.start"), .enabled = authenticated};
  // Recording or paused keeps the id "toggle-record" and only relabels it to stop; a cooldown
  // matters only when idle and swaps the action for "subscribe", which is still enabled only when
  // signed in.
  if (active(status)) {
    action.text = text(locale, "actions.stop");
  } else if (cooldown_minutes) {
    action.id = "subscribe";
    action.text = text(locale, "actions.subscribe");
  }
  return Menu{
      Item{.id = "status",
           .text = "• " + status_label(locale, authenticated, status, cooldown_minutes),
           .enabled = false},
      separator(),
      Item{.id = "show", .text = text(locale, "show_window"), .enabled = true},
      std::move(action),
      separator(),
      Item{.id = "quit", .text = text(locale, "quit"), .enabled = true},
  };
}

std::string literal_text(std::string_view text, char marker) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // With '_' as marker, "a_b" becomes "a__b".
    if (c == marker) out += marker;
    out += c;
  }
  return out;
}

std::string tooltip(std::string_view locale, bool authenticated, std::uint8_t status,
                    std::optional<std::uint64_t> cooldown_minutes) {
  return text(locale, "tooltip_base") + " · " +
         status_label(locale, authenticated, status, cooldown_minutes);
}

}  // namespace mk::tray::menu

// shell/native_menu.hpp: GTK menus built from a plain tree of entries, for the pages' menus (pop-up
// menus and menu bars) and for the tray icon's menu on the X tray.
//
//   std::vector<shell::NativeMenuEntry> entries = {
//       {.text = "&Open", .on_activate = [](bool) { ... }},
//       {.kind = shell::NativeMenuEntry::Kind::Separator},
//       {.kind = shell::NativeMenuEntry::Kind::Check, .text = "Mute", .checked = true,
//        .on_activate = [](bool checked) { ... }},
//   };
//   GtkWidget* menu = shell::build_gtk_menu(entries);   // a floating GtkMenu
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mk::shell {

struct NativeMenuEntry {
  enum class Kind : std::uint8_t { Invalid = 0, Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  // "&" marks the next letter as the mnemonic; "&&" is a literal "&".
  std::string text;
  bool enabled = true;
  bool checked = false;                // Check
  std::vector<NativeMenuEntry> items;  // Submenu
  // Runs on the main thread when the entry is chosen; a check entry passes its new state.
  std::function<void(bool checked)> on_activate;
};

// A new GtkMenu (a floating reference) holding `entries`, shown.
GtkWidget* build_gtk_menu(const std::vector<NativeMenuEntry>& entries);

// Appends `entries` to a menu or a menu bar and shows them.
void fill_gtk_menu_shell(GtkMenuShell* shell, const std::vector<NativeMenuEntry>& entries);

// The text in GTK's mnemonic form: "&File" -> "_File", "&&" -> "&", "_" -> "__".
std::string gtk_mnemonic_text(std::string_view text);

}  // namespace mk::shell

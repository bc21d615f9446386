/*
 * Turns a tree of NativeMenuEntry values into GTK menu widgets: fill_gtk_menu_shell appends one
 * item per entry to a menu or a bar, and build_gtk_menu wraps it in a new GtkMenu, which make_item
 * also uses for submenus. An item with an action gets a heap copy of its handler, owned by the
 * signal connection and freed through GLib's destroy-notify. Labels pass through gtk_mnemonic_text
 * to turn '&' mnemonics into GTK's '_' form.
 */
#include "shell/native_menu.hpp"

#include "shell/main_thread.hpp"

namespace mk::shell {
namespace {

using Handler = std::function<void(bool)>;

// Passes the item's state to the handler; non-check items always pass false.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  // A check item has already toggled when "activate" reaches us.
  const bool checked =
      GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  if (*handler) (*handler)(checked);
}

// Deletes the handler copy made in make_item once its signal connection is destroyed.
void free_handler(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }

GtkWidget* make_item(const NativeMenuEntry& entry) {
  using Kind = NativeMenuEntry::Kind;
  if (entry.kind == Kind::Separator) return gtk_separator_menu_item_new();
  // Every label is converted, so a literal underscore shows as is.
  const std::string label = gtk_mnemonic_text(entry.text);
  GtkWidget* item = nullptr;
  if (entry.kind == Kind::Check) {
    item = gtk_check_menu_item_new_with_mnemonic(label.c_str());
    // Set before the handler is connected: the initial state is no choice of the user.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
  } else {
    item = gtk_menu_item_new_with_mnemonic(label.c_str());
  }
  gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
  // A submenu item opens its child menu and gets no handler of its own.
  if (entry.kind == Kind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(entry.items));
  } else if (entry.on_activate) {
    // The handler is copied, so the entries may go away once the menu is built.
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                          new Handler(entry.on_activate), free_handler, GConnectFlags{});
  }
  return item;
}

}  // namespace

GtkWidget* build_gtk_menu(const std::vector<NativeMenuEntry>& entries) {
  MK_ASSERT_MAIN_THREAD();
  GtkWidget* menu = gtk_menu_new();
  fill_gtk_menu_shell(GTK_MENU_SHELL(menu), entries);
  return menu;
}

void fill_gtk_menu_shell(GtkMenuShell* shell, const std::vector<NativeMenuEntry>& entries) {
  MK_ASSERT_MAIN_THREAD();
  for (const NativeMenuEntry& entry : entries) {
    // Invalid entries are skipped.
    if (entry.kind == NativeMenuEntry::Kind::Invalid) continue;
    gtk_menu_shell_append(shell, make_item(entry));
  }
  // Shows the shell and every new child; items stay hidden until shown.
  gtk_widget_show_all(GTK_WIDGET(shell));
}

// Maps "&x" to "_x", "&&" to '&' and '_' to "__"; e.g. "Save && &Quit_now" becomes "Save &
// _Quit__now", and a lone trailing '&' is kept.
std::string gtk_mnemonic_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += "__";
    } else if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (c == '&' && i + 1 < text.size()) {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace mk::shell

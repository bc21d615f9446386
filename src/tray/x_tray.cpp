/*
 * Puts the icon into the X system tray through GtkStatusIcon. create builds an Impl that holds the
 * status icon, one pixbuf per Icon value, the menu model and the handlers. It then connects three
 * GTK signals to Impl's static callbacks, with the Impl as user data. A left click reaches
 * on_activate, a right click builds a fresh GTK menu from the current model in on_popup, and a
 * change of the embedded property reaches on_embedded. x_system_tray_present separately asks the X
 * server whether a tray manager is running.
 */
#include "tray/x_tray.hpp"

#include <gtk/gtk.h>

#include <array>
#include <utility>
#include <vector>

#include "shell/main_thread.hpp"
#include "shell/native_menu.hpp"

// Last: Xlib defines macros (Status, None, Bool) that our headers must not see.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace mk::tray {
namespace {

// No destroy function is given, so the pixbuf never frees the pixel buffer; pixbuf_of is called
// only in create, and ~Impl unrefs the results.
GdkPixbuf* pixbuf_of(Icon icon) {
  auto pixels = icon_rgba(icon);
  // The pixels are static: the pixbuf may borrow them.
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                  kIconSize * 4, nullptr, nullptr);
}

}  // namespace

// GtkStatusIcon is deprecated in GTK 3 but is the toolkit's one client of the XEmbed system tray;
// it stays as long as GTK 3 does. Its deprecation warnings are fenced to this unit.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct XTrayIcon::Impl {
  GtkStatusIcon* icon = nullptr;
  menu::Menu model;
  Handlers handlers;
  GtkWidget* open_menu = nullptr;  // our reference to the last menu shown
  // One pixbuf per Icon value, indexed by that value cast to size_t, so set_icon switches among
  // them without making new ones.
  std::array<GdkPixbuf*, 3> pixbufs{};

  // The open menu was ref-sunk in on_popup, so both destroy and unref are needed to drop it. The
  // signal handlers are disconnected before the last unref, so no callback can reach this Impl
  // after it is gone.
  ~Impl() {
    if (open_menu != nullptr) {
      gtk_widget_destroy(open_menu);
      g_object_unref(open_menu);
    }
    if (icon != nullptr) {
      g_signal_handlers_disconnect_by_data(icon, this);
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
    for (GdkPixbuf* p : pixbufs) {
      if (p != nullptr) g_object_unref(p);
    }
  }

  // Each entry's callback captures its own copy of on_menu and the item id, so a menu already on
  // screen keeps working after set_menu replaces the model.
  std::vector<shell::NativeMenuEntry> entries() const {
    std::vector<shell::NativeMenuEntry> out;
    for (const menu::Item& item : model) {
      if (item.separator) {
        out.push_back({.kind = shell::NativeMenuEntry::Kind::Separator});
        continue;
      }
      out.push_back({.text = menu::literal_text(item.text, '&'),
                     .enabled = item.enabled,
                     .on_activate = [on_menu = handlers.on_menu, id = item.id](bool) {
                       if (on_menu) on_menu(id);
                     }});
    }
    return out;
  }

  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.on_activate) self->handlers.on_activate();
  }

  // Any earlier menu is destroyed first, so at most one is held. The new one is sunk and kept in
  // open_menu so it lives while shown, and gtk_status_icon_position_menu places it beside the
  // icon.
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->open_menu != nullptr) {
      gtk_widget_destroy(self->open_menu);
      g_object_unref(self->open_menu);
    }
    self->open_menu = GTK_WIDGET(g_object_ref_sink(shell::build_gtk_menu(self->entries())));
    gtk_menu_popup(GTK_MENU(self->open_menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                   button, time);
  }

  // Runs on every change of the embedded property and passes its current value, which is true
  // while a tray holds the icon.
  static void on_embedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.on_embedded) {
      self->handlers.on_embedded(gtk_status_icon_is_embedded(self->icon) != FALSE);
    }
  }
};

std::unique_ptr<XTrayIcon> XTrayIcon::create(Icon icon, menu::Menu menu, const std::string& tooltip,
                                             Handlers handlers) {
  MK_ASSERT_MAIN_THREAD();
  GdkDisplay* display = gdk_display_get_default();
  // Returns nothing on a display that is not X11, where GtkStatusIcon has no system tray to use.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->model = std::move(menu);
  impl->handlers = std::move(handlers);
  for (Icon each : {Icon::Idle, Icon::Recording, Icon::Paused}) {
    impl->pixbufs[static_cast<std::size_t>(each)] = pixbuf_of(each);
  }
  impl->icon = gtk_status_icon_new_from_pixbuf(impl->pixbufs[static_cast<std::size_t>(icon)]);
  // Stays hidden until set_visible, so the owner decides when the X tray shows it.
  gtk_status_icon_set_visible(impl->icon, FALSE);
  gtk_status_icon_set_title(impl->icon, tooltip.c_str());
  gtk_status_icon_set_tooltip_text(impl->icon, tooltip.c_str());
  // The Impl pointer is the user data of all three signals; ~Impl disconnects them by that same
  // pointer.
  g_signal_connect(impl->icon, "activate", G_CALLBACK(&Impl::on_activate), impl.get());
  g_signal_connect(impl->icon, "popup-menu", G_CALLBACK(&Impl::on_popup), impl.get());
  g_signal_connect(impl->icon, "notify::embedded", G_CALLBACK(&Impl::on_embedded), impl.get());
  return std::unique_ptr<XTrayIcon>(new XTrayIcon(std::move(impl)));
}

XTrayIcon::XTrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTrayIcon::~XTrayIcon() = default;

void XTrayIcon::set_menu(menu::Menu menu) {
  MK_ASSERT_MAIN_THREAD();
  impl_->model = std::move(menu);  // the next right click shows it
}

void XTrayIcon::set_icon(Icon icon) {
  MK_ASSERT_MAIN_THREAD();
  gtk_status_icon_set_from_pixbuf(impl_->icon, impl_->pixbufs[static_cast<std::size_t>(icon)]);
}

void XTrayIcon::set_tooltip(const std::string& text) {
  MK_ASSERT_MAIN_THREAD();
  gtk_status_icon_set_title(impl_->icon, text.c_str());
  gtk_status_icon_set_tooltip_text(impl_->icon, text.c_str());
}

void XTrayIcon::set_visible(bool visible) {
  MK_ASSERT_MAIN_THREAD();
  gtk_status_icon_set_visible(impl_->icon, visible ? TRUE : FALSE);
}

bool XTrayIcon::visible() const { return gtk_status_icon_get_visible(impl_->icon) != FALSE; }

bool XTrayIcon::embedded() const { return gtk_status_icon_is_embedded(impl_->icon) != FALSE; }

G_GNUC_END_IGNORE_DEPRECATIONS

bool x_system_tray_present() {
  MK_ASSERT_MAIN_THREAD();
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The tray manager of screen n owns the selection named _NET_SYSTEM_TRAY_Sn, so screen 0 gives
  // _NET_SYSTEM_TRAY_S0; an owner of None means no tray.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_get_default_screen());
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace mk::tray

// tray/tray_icon.hpp: the tray icon on whichever notification area the desktop offers: a
// StatusNotifierItem (tray/status_notifier.hpp) while a watcher is on the session bus, else the X
// system tray (tray/x_tray.hpp). It follows the desktop: a watcher that comes later (a panel
// started after the program, or restarted) takes the icon over from the X tray, and the X tray
// takes it back when the watcher goes.
//
// Main thread only; the handlers run there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "tray/icons.hpp"
#include "tray/menu.hpp"

namespace mk::tray {

class TrayIcon {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> on_menu;  // a menu item was chosen
    std::function<void()> on_activate;                   // the icon was clicked
    // The icon became visible on the desktop (true) or stopped being (false).
    std::function<void(bool present)> on_presence;
  };

  // Shows the icon. Fails only when no notification area could ever take it: no session bus
  // and no X display. `id` names the item for the desktop (the application's identifier).
  static Result<std::unique_ptr<TrayIcon>> create(const std::string& id, Icon icon,
                                                  const menu::Menu& menu,
                                                  const std::string& tooltip, Handlers handlers);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void set_menu(const menu::Menu& menu);
  void set_icon(Icon icon);
  void set_tooltip(const std::string& text);

  // Whether the icon is on the desktop. At start it trusts a watcher or a system tray that is
  // there to take it; their answers correct it.
  bool present() const;

 private:
  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::tray

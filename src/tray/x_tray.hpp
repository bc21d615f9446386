// tray/x_tray.hpp: the tray icon in the X system tray (the XEmbed notification area), for a
// desktop with no status-notifier watcher. A left click is the icon's click, a right click opens
// the menu.
//
// Main thread only; the handlers run there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tray/icons.hpp"
#include "tray/menu.hpp"

namespace mk::tray {

class XTrayIcon {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> on_menu;
    std::function<void()> on_activate;
    // The system tray took the icon in (true) or let it go (false).
    std::function<void(bool embedded)> on_embedded;
  };

  // Nothing when the display is not an X display. The icon starts hidden.
  static std::unique_ptr<XTrayIcon> create(Icon icon, menu::Menu menu, const std::string& tooltip,
                                           Handlers handlers);
  ~XTrayIcon();
  XTrayIcon(const XTrayIcon&) = delete;
  XTrayIcon& operator=(const XTrayIcon&) = delete;

  void set_menu(menu::Menu menu);
  void set_icon(Icon icon);
  void set_tooltip(const std::string& text);
  void set_visible(bool visible);

  bool visible() const;
  bool embedded() const;

 private:
  struct Impl;
  explicit XTrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a system tray owns its selection on the default X display now.
bool x_system_tray_present();

}  // namespace mk::tray

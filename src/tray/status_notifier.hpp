// tray/status_notifier.hpp: the tray icon as a StatusNotifierItem that we serve ourselves on the
// session bus ("org.kde.StatusNotifierItem" at "/StatusNotifierItem" under the name
// "org.kde.StatusNotifierItem-<pid>-1"), with its menu exported by libdbusmenu-glib at
// "/MenuBar".
//
// The item is not a menu (ItemIsMenu false), so a host passes a plain click on as `Activate`; the
// menu opens on a right click. The item registers with the desktop's watcher
// ("org.kde.StatusNotifierWatcher") whenever one is on the bus: at start and again each time a
// watcher appears, as after a panel restarts.
//
// The image goes both as pixels (IconPixmap) and by name from a private icon folder
// (IconThemePath, IconName), since hosts differ in which they prefer.
//
// Main thread only; the handlers run there.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "tray/icons.hpp"
#include "tray/menu.hpp"

namespace mk::tray {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class StatusNotifierItem {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> on_menu;  // a menu item was clicked
    std::function<void()> on_activate;                   // the icon was clicked
    // A watcher came (true) or went (false).
    std::function<void(bool present)> on_watcher;
    // The watcher took the item (true), or refused it or went away (false).
    std::function<void(bool registered)> on_registered;
  };

  struct Look {
    std::string id;  // the item's Id: the application's identifier
    Icon icon = Icon::Idle;
    menu::Menu menu;
    std::string tooltip;
    std::filesystem::path icon_dir;  // holds the files of `write_icon_files`
  };

  // Exports the item and its menu on `bus` (the session bus, shared with the menu exporter) and
  // starts watching for the watcher. Fails when the object cannot be exported.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus, Look look,
                                                            Handlers handlers);
  // Leaves the bus: the watcher sees the item's name go.
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Replaces the menu; items keep their place (and the host its open menu) while the menu keeps
  // its shape.
  void set_menu(const menu::Menu& menu);
  void set_icon(Icon icon);
  // The item's Title and ToolTip.
  void set_tooltip(const std::string& text);

  // The well-known name the item registers with.
  const std::string& bus_name() const;

 private:
  struct Impl;
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a watcher owns its name on `bus` now (a blocking question to the bus daemon, answered
// at once).
bool watcher_on_bus(GDBusConnection* bus);

}  // namespace mk::tray

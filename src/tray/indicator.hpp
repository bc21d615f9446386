// tray/indicator.hpp: the tray icon on the desktop: a StatusNotifierItem through the AppIndicator
// library, which is loaded at run time ("libayatana-appindicator3.so.1", else
// "libappindicator3.so.1"), so the program starts where neither is installed.
//
// The images go as PNG files into a private folder (`private_icon_dir`), since the library takes
// icons by file name. Main thread only, except `private_icon_dir`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "tray/icons.hpp"
#include "tray/menu.hpp"

namespace mk::tray {

// A folder only this user can read, for the icon files: "<XDG_RUNTIME_DIR>/mirekoda-recorder-tray"
// (made 0700; an existing one is used only when it is a real folder of ours with no access for
// others), or a fresh 0700 folder from mkdtemp in the temporary folder when `runtime_dir` is
// empty or not absolute.
Result<std::filesystem::path> private_icon_dir(const std::string& runtime_dir);

class Indicator {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  // Called with true once the desktop's watcher took the icon, false when it lost it.
  using ConnectionHandler = std::function<void(bool connected)>;

  // Loads the library, checks that a StatusNotifierWatcher is on the session bus, writes the
  // icon files and shows the icon. The error says which step failed.
  static Result<std::unique_ptr<Indicator>> create(const std::string& id, Icon icon,
                                                   const menu::Menu& menu,
                                                   const std::string& tooltip, MenuHandler on_menu,
                                                   ConnectionHandler on_connection);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Replaces the whole menu.
  void set_menu(const menu::Menu& menu);
  void set_icon(Icon icon);
  // The library has no tooltip; the item's title carries the text.
  void set_tooltip(const std::string& text);

  const std::filesystem::path& icon_dir() const { return icon_dir_; }

 private:
  struct Impl;
  explicit Indicator(std::unique_ptr<Impl> impl, std::filesystem::path icon_dir);
  std::unique_ptr<Impl> impl_;
  std::filesystem::path icon_dir_;
};

}  // namespace mk::tray

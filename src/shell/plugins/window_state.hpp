// shell/plugins/window_state.hpp: remembers the size, position and maximised state of windows.
//
// Every window not on the deny list ("overlay", "overlay-menu" and "call-prompt" by default, so
// only "main" in practice) gets its last size and position back when it is created. The state
// is written to a JSON file in the application data folder when a remembered window is asked to
// close (the application hides "main" then) and when the application exits:
//   {"main": {"width": 1100, "height": 720, "x": 40, "y": 30, "maximized": false}}
// A position that would put the window off every monitor is not restored. The plugin has no page
// commands.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/error.hpp"
#include "shell/plugin.hpp"

namespace mk::shell::plugins {

struct WindowStateOptions {
  std::filesystem::path file;  // empty: "<data dir>/.window-state.json"
  std::set<std::string, std::less<>> deny = {"overlay", "overlay-menu", "call-prompt"};
};

class WindowState final : public Plugin {
 public:
  struct Saved {
    Size size;
    Point position;
    bool maximized = false;
    friend bool operator==(const Saved&, const Saved&) = default;
  };

  explicit WindowState(WindowStateOptions options = {});

  std::string_view name() const override { return "window-state"; }
  void on_start(Application& app) override;
  void on_window_created(Application& app, Window& window) override;
  void on_window_event(Application& app, Window& window, const WindowEvent& event) override;
  void on_run_event(Application& app, const RunEvent& event) override;

  // Takes the current state of the remembered windows and writes the file. Main thread.
  Status save(Application& app);
  // What the plugin holds now (loaded, or taken since). Main thread.
  const std::map<std::string, Saved, std::less<>>& saved() const { return saved_; }

  // The file's text and back. Entries that do not parse are skipped.
  static std::string to_json(const std::map<std::string, Saved, std::less<>>& states);
  static std::map<std::string, Saved, std::less<>> from_json(std::string_view text);

 private:
  bool remembered(std::string_view label) const { return !options_.deny.count(label); }
  void capture(Window& window);

  WindowStateOptions options_;
  std::map<std::string, Saved, std::less<>> saved_;  // main thread
};

}  // namespace mk::shell::plugins

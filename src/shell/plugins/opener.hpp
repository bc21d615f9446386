// shell/plugins/opener.hpp: opens addresses and files with the desktop's default handlers.
//
// Page commands:
//   "plugin:opener|open_url" {url}: opens the address when the call's scope allows it: some
//     allow value {"url": pattern} matches and no deny value does ("*" in a pattern stands for
//     any run of characters, everything else matches itself). Refused: "Not allowed to open url
//     {url}".
//   "plugin:opener|reveal_item_in_dir" {path} or {paths: [...]}: shows the file in the file
//     manager (org.freedesktop.FileManager1), else opens its folder.
// The navigation guard opens addresses through `open_url` directly, without a scope.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/command.hpp"
#include "shell/plugin.hpp"

namespace mk::shell::plugins {

class Opener final : public Plugin {
 public:
  using Done = std::function<void(Status)>;

  std::string_view name() const override { return "opener"; }
  bool handle(PluginCall& call) override;

  // Opens `url` with the desktop's default handler for its scheme, without waiting for it.
  // Main thread; `done` (optional) runs on the main thread with the launcher's error, if any.
  static void open_url(std::string url, Done done = {});
  // Shows `path` selected in the file manager, or opens its folder. Main thread.
  static void reveal(std::filesystem::path path, Done done = {});

  // True when `url` matches `pattern`, where "*" matches any run of characters.
  static bool url_matches(std::string_view pattern, std::string_view url);
  // True when an allow value of `scope` matches `url` and no deny value does.
  static bool scope_allows(const CommandScope& scope, std::string_view url);
};

}  // namespace mk::shell::plugins

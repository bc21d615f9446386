// shell/plugins/opener.hpp: opens addresses and files with the desktop's default handlers.
//
// Page commands:
//   "plugin:opener|open_url" {url}: opens the address when it passes the one address rule
//     (`address::openable`) and the call's scope allows it: some allow value {"url": pattern}
//     matches and no deny value does ("*" in a pattern stands for any run of characters,
//     everything else matches itself; the scheme in any letter case). Refused: "Not allowed to
//     open url {url}".
//   "plugin:opener|reveal_item_in_dir" {path} or {paths: [...]}: shows the file in the file
//     manager (org.freedesktop.FileManager1), else opens its folder. Only a path the user picked
//     in this session (granted_paths) or one the program made (`OpenerOptions`) is shown; any
//     other is refused with "Not allowed to reveal path {path}" before the disk is asked.
// The navigation guard and the sign-in open addresses through `open_url` directly, without a
// scope; the address rule holds there too.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/command.hpp"
#include "shell/plugin.hpp"

namespace mk::shell::plugins {

struct OpenerOptions {
  // True when `path` (absolute and lexically normal) is something the program made. None: only
  // what the user picked may be shown.
  std::function<bool(Application&, const std::filesystem::path&)> made_by_program;
};

class Opener final : public Plugin {
 public:
  using Done = std::function<void(Status)>;

  Opener() = default;
  explicit Opener(OpenerOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "opener"; }
  bool handle(PluginCall& call) override;

  // Opens `url` with the desktop's default handler for its scheme, without waiting for it. An
  // address that fails `address::openable` is never launched: `done` gets an error at once.
  // Main thread; `done` (optional) runs on the main thread with the launcher's error, if any.
  static void open_url(std::string url, Done done = {});
  // Shows `path` selected in the file manager, or opens its folder. Main thread.
  static void reveal(std::filesystem::path path, Done done = {});

  // True when `url` matches `pattern`, where "*" matches any run of characters.
  static bool url_matches(std::string_view pattern, std::string_view url);
  // True when an allow value of `scope` matches `url` (its scheme in lower case) and no deny
  // value does.
  static bool scope_allows(const CommandScope& scope, std::string_view url);

 private:
  // Whether the page may have `path` shown.
  bool revealable(Application& app, const std::filesystem::path& path) const;

  OpenerOptions options_;
};

}  // namespace mk::shell::plugins

// shell/plugins/autostart.hpp: start at login, as an XDG autostart entry.
//
// Enabling writes "<autostart dir>/<app id>.desktop" (the autostart dir is
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart) whose Exec line starts this program with
// the configured arguments ("--hidden"); the executable's path is always quoted, with the
// desktop-entry escapes, so a path with blanks, quotes, "$", "\" or "%" stays one argument.
// Page commands: "plugin:autostart|enable", "|disable", "|is_enabled".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "shell/plugin.hpp"

namespace mk::shell::plugins {

struct AutostartOptions {
  std::string app_id;    // the entry's file name: "<app_id>.desktop"
  std::string app_name;  // Name=
  std::vector<std::string> args = {"--hidden"};
  std::filesystem::path executable;     // empty: this program (/proc/self/exe)
  std::filesystem::path autostart_dir;  // empty: $XDG_CONFIG_HOME/autostart
};

class Autostart final : public Plugin {
 public:
  explicit Autostart(AutostartOptions options);

  std::string_view name() const override { return "autostart"; }
  bool handle(PluginCall& call) override;

  // Writes the entry (replacing an old one). Blocks on a small file write.
  Status enable();
  // Removes the entry; no entry is not an error.
  Status disable();
  bool is_enabled() const;
  std::filesystem::path entry_path() const;

  // The entry's text for `executable` and `options`. Fails for texts a desktop entry cannot
  // hold (control characters, bytes that are not UTF-8).
  static Result<std::string> desktop_entry(const AutostartOptions& options,
                                           const std::filesystem::path& executable);
  // One argument of an Exec line: in double quotes when `always_quote` or when it holds a
  // character the Exec syntax reserves, with \" \` \$ \\ inside quotes, %% for %, and the
  // desktop-entry string escape applied on top (so a literal "\" is written as four).
  static Result<std::string> exec_argument(std::string_view arg, bool always_quote);

 private:
  AutostartOptions options_;
};

}  // namespace mk::shell::plugins

// shell/plugins/shell_open.hpp: the shell plugin's one page command, opening an address with the
// desktop's default handler.
//
// Page command:
//   "plugin:shell|open" {path, with?}: opens `path` when the address rule given at construction
//     admits it; refused with "Not allowed to open path {path}" otherwise. Naming a program in
//     `with` is refused: the desktop's default handler always opens it.
#pragma once

#include <functional>
#include <string_view>

#include "shell/plugin.hpp"

namespace mk::shell::plugins {

class ShellOpen final : public Plugin {
 public:
  // `allowed` decides which addresses may be opened.
  explicit ShellOpen(std::function<bool(std::string_view)> allowed)
      : allowed_(std::move(allowed)) {}

  std::string_view name() const override { return "shell"; }
  bool handle(PluginCall& call) override;

 private:
  std::function<bool(std::string_view)> allowed_;
};

}  // namespace mk::shell::plugins

/*
 * Serves the shell plugin's open command: it validates "path", refuses any non-null "with", asks
 * the rule given at construction, and passes the address to Opener::open_url, answering when the
 * launch finishes.
 */
#include "shell/plugins/shell_open.hpp"

#include <fmt/format.h>

#include "shell/plugins/opener.hpp"

namespace mk::shell::plugins {

bool ShellOpen::handle(PluginCall& call) {
  if (call.command != "open") return false;
  const auto path = call.args.is_object() ? call.args.find("path") : call.args.end();
  if (path == call.args.end() || !path->is_string()) {
    call.reply.reject("invalid args `path` for command `open`: expected a string");
    return true;
  }
  const std::string address = path->get<std::string>();
  // A null "with" counts as absent.
  if (const auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
    call.reply.reject("opening with a named program is not supported");
    return true;
  }
  // With no rule given, every address is refused.
  if (!allowed_ || !allowed_(address)) {
    call.reply.reject(fmt::format("Not allowed to open path {}", address));
    return true;
  }
  Opener::open_url(address, [reply = call.reply](Status s) {
    if (s.ok()) {
      reply.resolve(nullptr);
    } else {
      reply.reject(s.error().message());
    }
  });
  return true;
}

}  // namespace mk::shell::plugins

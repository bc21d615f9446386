// commands/dispatcher.hpp: where every call of the system's own commands meets its handler.
//
// The shell hands the dispatcher each call whose name does not begin with "plugin:". The name is
// matched exactly (same length, same bytes; no trimming, case folding or prefix); an unknown name
// is left to the shell, which refuses it with "Command {name} not found". A known one is answered
// once: a row answered at once runs its handler on the calling (main) thread before `dispatch`
// returns; a task row hands the whole call to the blocking pool and returns at once, and the
// parameters are obtained there. The dispatcher keeps no state of its own, never retries, logs
// nothing and changes nothing on a refusal.
//
//   commands::Dispatcher dispatcher(commands::all_rows(), commands::Injector::from_shell(), rt);
//   options.command_sink = [&](shell::CommandCall c) { return dispatcher.dispatch(std::move(c)); };
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

#include "commands/call.hpp"
#include "shell/command.hpp"

namespace mk::commands {

class Dispatcher {
 public:
  // `rows` must outlive the dispatcher; two rows of one name are a broken table (panic).
  // `executor` runs the task rows; the dispatcher must outlive the tasks it started (the
  // program's lives until the process ends).
  Dispatcher(std::span<const CommandRow> rows, Injector injector, rt::Executor& executor);

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The shell's command sink. Main thread. False (and the call released) for an unknown name.
  bool dispatch(shell::CommandCall call);
  // The same for a call that does not come through the shell (tests, benchmarks).
  bool dispatch(std::string_view name, shell::Payload payload, shell::Application* app,
                shell::Reply reply);

  // The row of that exact name, or nullptr.
  const CommandRow* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const CommandRow*> rows_;
  Injector injector_;
  rt::Executor& executor_;
};

}  // namespace mk::commands

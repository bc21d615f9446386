#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/crash.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"

namespace mk::commands {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands";

// Runs the handler and answers. A handler does not throw; one that does is a fault of its own,
// answered as an internal error so that the page's promise does not hang.
void run(const CommandRow& row, Call& call, const shell::Reply& reply) {
  try {
    row.handler(call).send(reply);
  } catch (const std::exception& e) {
    MK_LOG_ERROR(kLog, "command {} threw: {}", row.name, e.what());
    Answer(AppError::internal(e.what())).send(reply);
  } catch (...) {
    MK_LOG_ERROR(kLog, "command {} threw", row.name);
    Answer(AppError::internal("unknown error")).send(reply);
  }
}

}  // namespace

Dispatcher::Dispatcher(std::span<const CommandRow> rows, Injector injector, rt::Executor& executor)
    : injector_(std::move(injector)), executor_(executor) {
  rows_.reserve(rows.size());
  for (const CommandRow& row : rows) {
    if (row.handler.run == nullptr || row.mode == Mode::Invalid) {
      crash::panic(fmt::format("command row {} is incomplete", row.name));
    }
    if (!rows_.emplace(row.name, &row).second) {
      crash::panic(fmt::format("command {} is in the table twice", row.name));
    }
  }
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : it->second;
}

bool Dispatcher::dispatch(shell::CommandCall call) {
  return dispatch(call.cmd, std::move(call.payload), call.app, std::move(call.reply));
}

bool Dispatcher::dispatch(std::string_view name, shell::Payload payload, shell::Application* app,
                          shell::Reply reply) {
  const CommandRow* row = find(name);
  if (row == nullptr) return false;
  if (row->mode == Mode::AtOnce) {
    Call call(std::string(row->name), std::move(payload), app, injector_, executor_);
    run(*row, call, reply);
    return true;
  }
  // The task owns the whole call; nobody waits for it or keeps a handle to it.
  auto call =
      std::make_shared<Call>(std::string(row->name), std::move(payload), app, injector_, executor_);
  executor_.spawn_blocking([row, call, reply = std::move(reply)] { run(*row, *call, reply); });
  return true;
}

}  // namespace mk::commands

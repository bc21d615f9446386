// Diagnostic commands that only debug builds carry out; this build refuses them once their
// arguments decode.
#include <cstdint>
#include <optional>

#include "commands/table.hpp"
#include "core/logging.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::debug";

// The page's own log lines; an unknown level is written at info.
logging::Level frontend_level(std::string_view level) {
  if (level == "error") return logging::Level::Error;
  if (level == "warn") return logging::Level::Warn;
  if (level == "debug") return logging::Level::Debug;
  return logging::Level::Info;
}

Answer frontend_log(Call& call) {
  MK_TRY(auto level, call.arg<std::string>("level"));
  MK_TRY(auto message, call.arg<std::string>("message"));
  const logging::Level l = frontend_level(level);
  if (logging::enabled(l, kLog)) logging::log(l, kLog, "[frontend] " + message);
  return nullptr;
}

AppError debug_builds_only() { return AppError::internal("debug builds only"); }

Answer debug_arm_cooldown(Call& call) {
  MK_TRY(auto seconds, call.arg<std::uint64_t>("seconds"));
  // The application handle comes next; it cannot fail and is not used here.
  MK_TRY(auto state, call.state());
  (void)seconds;
  (void)state;
  return debug_builds_only();
}

Answer debug_set_plan_limit(Call& call) {
  MK_TRY(auto minutes, call.arg<std::optional<std::uint32_t>>("minutes"));
  MK_TRY(auto state, call.state());
  (void)minutes;
  (void)state;
  return debug_builds_only();
}

const CommandRow kDebugRows[] = {
    {.name = "frontend_log", .mode = Mode::AtOnce, .handler = frontend_log},
    {.name = "debug_arm_cooldown", .mode = Mode::AtOnce, .handler = debug_arm_cooldown},
    {.name = "debug_set_plan_limit", .mode = Mode::AtOnce, .handler = debug_set_plan_limit},
};

}  // namespace

std::span<const CommandRow> debug_rows() { return kDebugRows; }

}  // namespace mk::commands

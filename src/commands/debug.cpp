// Diagnostic commands that only debug builds carry out; this build refuses them once their
// arguments decode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

// Control characters as escapes ("\n", "\r", "\t", "\x1b", "\u{85}"), so that a page's line
// stays one record and can neither forge another nor steer a terminal.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F), NEL and CSI among them.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Answer frontend_log(Call&, std::string level, std::string message) {
  const logging::Level l = frontend_level(level);
  if (logging::enabled(l, kLog)) logging::log(l, kLog, "[frontend] " + escape_controls(message));
  return nullptr;
}

// The platform and the sound back-end this build has; constants, nothing is probed.
Answer system_info(Call&) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["os"] = "linux";
  info["os_version"] = nullptr;
  info["system_audio_backend"] = "pulse";
  return info;
}

AppError debug_builds_only() { return AppError::internal("debug builds only"); }

Answer debug_arm_cooldown(Call& call, std::uint64_t seconds) {
  // The application handle comes next; it cannot fail and is not used here.
  MK_TRY(auto state, call.state());
  (void)seconds;
  (void)state;
  return debug_builds_only();
}

Answer debug_set_plan_limit(Call& call, std::optional<std::uint32_t> minutes) {
  MK_TRY(auto state, call.state());
  (void)minutes;
  (void)state;
  return debug_builds_only();
}

const CommandRow kDebugRows[] = {
    {.name = "frontend_log",
     .mode = Mode::AtOnce,
     .handler = bind<frontend_log, "level", "message">},
    {.name = "system_info", .mode = Mode::AtOnce, .handler = bind<system_info>},
    {.name = "debug_arm_cooldown",
     .mode = Mode::AtOnce,
     .handler = bind<debug_arm_cooldown, "seconds">},
    {.name = "debug_set_plan_limit",
     .mode = Mode::AtOnce,
     .handler = bind<debug_set_plan_limit, "minutes">},
};

}  // namespace

std::span<const CommandRow> debug_rows() { return kDebugRows; }

}  // namespace mk::commands

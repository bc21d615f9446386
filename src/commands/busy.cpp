// The page's busy operations and the confirmed quit.
#include "rt/busy.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "commands/table.hpp"
#include "core/logging.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands {

// A kind is its name as a string, or an object whose only key is the name (value null).
template <>
struct ArgDecoder<busy::BusyKind> {
  static std::optional<std::string> decode(const nlohmann::json& value, busy::BusyKind& out) {
    auto kind = busy::busy_kind_from_json(value);
    if (!kind.ok()) return kind.error().text();
    out = kind.value();
    return std::nullopt;
  }
  static nlohmann::ordered_json describe(json::Definitions& defs) {
    static constexpr int kOwner = 0;
    if (defs.claim("BusyKind", &kOwner)) {
      auto names = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < busy::kBusyKindCount; ++i) {
        names.push_back(busy::busy_kind_name(static_cast<busy::BusyKind>(i)));
      }
      defs.enums["BusyKind"] = std::move(names);
    }
    return {{"kind", "enum"}, {"name", "BusyKind"}, {"form", "name_or_map"}};
  }
};

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::busy";

// Seconds as the registry's duration, saturating: the page may send any unsigned 64-bit value.
busy::Duration ttl_from_secs(std::uint64_t secs) {
  using Secs = std::chrono::duration<std::uint64_t>;
  constexpr auto kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(busy::Duration::max()).count();
  if (secs >= static_cast<std::uint64_t>(kMaxSecs)) return busy::Duration::max();
  return std::chrono::duration_cast<busy::Duration>(Secs(secs));
}

Answer busy_begin(Call& call, busy::BusyKind kind, std::optional<std::uint64_t> ttl_secs) {
  MK_TRY(auto state, call.state());
  auto ttl = ttl_secs ? ttl_from_secs(*ttl_secs) : busy::default_ttl(kind);
  return nlohmann::ordered_json(
      state->busy_registry->insert(kind, ttl, std::nullopt, busy::BusyOrigin::Page));
}

// Only the page's own entries: an id of the core's entries is ignored like an unknown one, so a
// page cannot release the guard of a recording or an upload.
Answer busy_end(Call& call, std::uint64_t id) {
  MK_TRY(auto state, call.state());
  state->busy_registry->end(id, busy::BusyOrigin::Page);
  return nullptr;
}

Answer busy_snapshot(Call& call) {
  MK_TRY(auto state, call.state());
  return busy::snapshot_to_json(state->busy_registry->snapshot());
}

// The page confirmed the quit; the exit request still passes the update guard.
Answer app_quit_confirmed(Call& call) {
  shell::Application& app = call.app();
  MK_LOG_INFO(kLog, "quit: confirmed by user");
  app.exit(0);
  return nullptr;
}

const CommandRow kBusyRows[] = {
    {.name = "busy_begin", .mode = Mode::AtOnce, .handler = bind<busy_begin, "kind", "ttlSecs">},
    {.name = "busy_end", .mode = Mode::AtOnce, .handler = bind<busy_end, "id">},
    {.name = "busy_snapshot", .mode = Mode::AtOnce, .handler = bind<busy_snapshot>},
    {.name = "app_quit_confirmed", .mode = Mode::AtOnce, .handler = bind<app_quit_confirmed>},
};

}  // namespace

std::span<const CommandRow> busy_rows() { return kBusyRows; }

}  // namespace mk::commands

// commands/recording/keeper.hpp: the backend recording session of one recording — registered when
// the recording starts, kept alive with a heartbeat every 120 s, stopped once the recording has
// left the slot — and the page told ("recording-session-state") when the backend declares it dead
// or the recording started inside a cooldown.
//
// The keeper is a chain of passes on the environment's executor, one step each (a registration
// attempt, or one 5-second tick of the heartbeat loop); it ends by itself when its recording is no
// longer current and is never cancelled from outside. No pass holds the recording slot while it
// waits or talks to the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/recording/env.hpp"

namespace mk::commands::recording {

// Starts the keeper of the recording that `args` names; its first pass runs at once on the
// blocking pool. Nothing waits for it.
void spawn_session_keeper(const Env& env, KeeperArgs args);

// --- The keeper's state and one pass, for the spawner and for tests ---------------------------

struct SessionKeeper {
  KeeperArgs args;
  std::uint32_t attempt = 0;  // failed registrations that waited from the wait table; never reset
  std::uint32_t tick = 0;     // 5-second ticks since the last heartbeat
  std::string session_id;     // set once registered
  bool active = false;        // registered: the heartbeat loop runs
  std::uint32_t already_active = 0;  // consecutive "already active" answers
};

inline constexpr std::chrono::seconds kHeartbeatTick{5};
inline constexpr std::uint32_t kTicksPerHeartbeat = 24;
inline constexpr std::chrono::seconds kRateLimitedWait{600};

// The wait after a failed registration: 5, 10, 30, 60 s for attempts 0 to 3, then 300 s.
std::chrono::seconds registration_wait(std::uint32_t attempt);

// One step of the keeper; the wait before the next one, or none when the keeper ends. Blocks
// (backend calls, the fresh cooldown check).
std::optional<std::chrono::steady_clock::duration> session_keeper_pass(const Env& env,
                                                                       SessionKeeper& keeper);

}  // namespace mk::commands::recording

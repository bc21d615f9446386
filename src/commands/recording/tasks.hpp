// commands/recording/tasks.hpp: the background tasks that run beside one recording and end by
// themselves once it is no longer current, and the start command's cooldown freshness check.
//
// Each task runs one pass at a time on the environment's executor (`Executor::after` chains the
// passes), so a test drives it with a manual clock; a pass never holds the recording slot while it
// waits or talks to the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/recording/env.hpp"

namespace mk::commands::recording {

// Follows the default output and restarts a dead system capture, every 2 s.
void spawn_system_audio_watch(const Env& env, std::string recording_id);

// Re-reads the workspace's subscription every 60 s (10 s within 5 min of the plan limit).
void spawn_plan_limit_poller(const Env& env, std::string recording_id,
                             std::optional<std::string> target_org_guid);

// Re-measures the recordings folder's free bytes into `cell` every 10 s.
void spawn_free_space_poller(const Env& env, std::string recording_id,
                             std::filesystem::path recordings_dir, FreeSpaceCell cell);

// Refreshes the workspace's subscription for at most 3 s, then answers whether the recording
// cooldown applies to it. Never fails. Blocks.
bool cooldown_applies_fresh(const Env& env, const std::optional<std::string>& target_org_guid);

// Available bytes of the file system holding `dir` (available blocks times fragment size); 0 when
// it cannot be measured.
std::uint64_t measure_free_bytes(const std::filesystem::path& dir);

// --- One pass of each task, for the spawners above and for tests ------------------------------
// Each runs after the task's wait, on the blocking pool, and answers whether the task goes on.

// The system-audio watch's own state, kept from one pass to the next.
struct SystemAudioWatch {
  std::string recording_id;
  std::optional<std::string> prev_default;  // the default output seen by the last pass with one
  bool first_pass = true;
  unsigned attempts = 0;  // restarts since the capture was last healthy
  std::chrono::steady_clock::time_point next_restart_at;
};
inline constexpr std::chrono::seconds kSystemWatchPeriod{2};
bool system_audio_watch_pass(const Env& env, SystemAudioWatch& watch);

struct PlanLimitPoller {
  std::string recording_id;
  std::optional<std::string> target_org_guid;
  std::uint32_t tick = 0;
  bool countdown = false;  // within 5 minutes of the plan limit
};
inline constexpr std::chrono::seconds kPollerPeriod{10};
bool plan_limit_pass(const Env& env, PlanLimitPoller& poller);

bool free_space_pass(const Env& env, const std::string& recording_id,
                     const std::filesystem::path& recordings_dir, const FreeSpaceCell& cell);

// How long `cooldown_applies_fresh` waits for the backend.
inline constexpr std::chrono::seconds kFreshCooldownWait{3};

}  // namespace mk::commands::recording

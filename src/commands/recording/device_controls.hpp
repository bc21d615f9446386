// commands/recording/device_controls.hpp: the bodies of the commands around a recording that are
// not its start and stop: device choice, the level preview, the overlay's state and windows, the
// folder for new recordings, the disk status and the permission answers.
//
// Each takes the command's `Env` and its decoded arguments; the rows in recording_devices.cpp
// decode and map. All block their thread (the blocking pool) unless stated otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/options.hpp"
#include "commands/recording/env.hpp"
#include "core/error.hpp"

namespace mk::commands::recording {

// The system-audio device chosen by the user: pins the recording to it and switches.
Status set_system_device(const Env& env, const std::string& device_id);
// The microphone chosen by the user; ignored while the recording has no microphone.
Status set_mic_device(const Env& env, const std::string& device_id);
// The echo-cancellation switch of the next recordings. Any thread.
void set_echo_cancellation(bool enabled);

// Level preview: `seq` orders the page's requests; a request older than the newest seen is
// dropped.
Status preview_start(const Env& env, const audio::PreviewOptions& options, std::uint64_t seq);
void preview_stop(const Env& env, std::uint64_t seq);

// Where the running recording will be cut, as the overlay shows it.
struct Countdown {
  std::optional<std::uint64_t> limit_ms;  // only when at most 300000 ms beyond the elapsed time
  bool disk = false;                      // the free disk space gives the cut, else the plan
  bool plan_upgrade_available = false;
};
// From the plan limit (0 = none), the free bytes (0 = no reading), the elapsed time and the
// free-plan flag. Pure.
Countdown countdown(std::uint64_t plan_limit_ms, std::uint64_t free_bytes, std::uint64_t elapsed_ms,
                    bool free_plan);

// The overlay's record of the running recording; "recording.not_active" without one.
Result<nlohmann::ordered_json> overlay_state(const Env& env);

// The page's disk figures for `available_bytes`.
nlohmann::ordered_json disk_status_json(std::uint64_t available_bytes);
// The disk status of the user's folder for new recordings; the drafts store's error when nobody
// is signed in.
Result<nlohmann::ordered_json> disk_status(const Env& env);

// Makes `path` (none: the default folder) the folder for new recordings. The page may name only
// a folder that the folder dialog returned in this session or one the history holds
// ("recording.path_not_granted" with "path" otherwise); an unwritable one is
// "recording.path_not_writable".
Status set_user_path(const Env& env, const std::optional<std::string>& path);

// The integrity check on demand: four zeros while nobody is signed in.
nlohmann::ordered_json integrity_check(const Env& env);

}  // namespace mk::commands::recording

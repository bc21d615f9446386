// The recording's device, preview, overlay and folder commands, and the permission answers.
#include <cstdint>
#include <optional>
#include <string>

#include "audio/options.hpp"
#include "commands/recording/device_controls.hpp"
#include "commands/recording/env.hpp"
#include "commands/table.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"

namespace mk::commands {
namespace {

namespace rec = recording;

// Builds the recording environment from the call's application and executor.
rec::Env env_of(Call& call) { return rec::env_for(call.app(), call.executor()); }

// A failed Status becomes the error answer; success answers null.
Answer status_answer(Status status) {
  if (!status.ok()) return std::move(status).error();
  return nullptr;
}

// Same as status_answer for a Result, moving the value out as the answer.
template <class T>
Answer value_answer(Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  return std::move(result).value();
}

// The MK_TRY on call.state() makes the command fail early when no state is there; the state itself
// goes unused because env_of supplies what the call needs.
Answer recording_set_system_device(Call& call, std::string device_id) {
  MK_TRY(auto state, call.state());
  (void)state;
  return status_answer(rec::set_system_device(env_of(call), device_id));
}

Answer recording_set_mic_device(Call& call, std::string device_id) {
  MK_TRY(auto state, call.state());
  (void)state;
  return status_answer(rec::set_mic_device(env_of(call), device_id));
}

// Takes no state check and answers null at once; its row runs it AtOnce.
Answer recording_set_echo_cancellation(Call&, bool enabled) {
  rec::set_echo_cancellation(enabled);
  return nullptr;
}

Answer recording_preview_start(Call& call, audio::PreviewOptions opts, std::uint64_t seq) {
  MK_TRY(auto state, call.state());
  (void)state;
  return status_answer(rec::preview_start(env_of(call), opts, seq));
}

// preview_stop reports nothing, so once the state check passes the answer is always null.
Answer recording_preview_stop(Call& call, std::uint64_t seq) {
  MK_TRY(auto state, call.state());
  (void)state;
  rec::preview_stop(env_of(call), seq);
  return nullptr;
}

// Unlike its neighbours there is no state check here; a failed listing becomes the error answer,
// otherwise the list is turned into JSON.
Answer audio_list_devices(Call& call) {
  auto list = env_of(call).list_devices();
  if (!list.ok()) return std::move(list).error();
  return api::models::device_list_json(list.value());
}

Answer recording_get_overlay_state(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return value_answer(rec::overlay_state(env_of(call)));
}

// Brings the main window up first, then emits the event with a null payload; nothing here can
// fail.
Answer overlay_open_billing(Call& call) {
  const rec::Env env = env_of(call);
  env.show_main();
  env.emit("open-billing-subscription", nullptr);
  return nullptr;
}

Answer overlay_open_cooldown(Call& call) {
  const rec::Env env = env_of(call);
  env.show_main();
  env.emit("open-recording-cooldown", nullptr);
  return nullptr;
}

Answer overlay_reveal_main(Call& call) {
  env_of(call).reveal_main();
  return nullptr;
}

// Stores the workspace as given, so an absent orgGuid is stored as absent too.
Answer recording_set_default_target(Call& call, std::optional<std::string> org_guid) {
  MK_TRY(auto state, call.state());
  state->default_target_org->set(org_guid);
  return nullptr;
}

Answer recording_set_user_path(Call& call, std::optional<std::string> path) {
  MK_TRY(auto state, call.state());
  // Only the state field of the environment is filled here; every other field keeps its default.
  return status_answer(rec::set_user_path(rec::Env{.state = state}, path));
}

Answer recording_disk_status(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return value_answer(rec::disk_status(env_of(call)));
}

Answer drafts_integrity_check(Call& call) {
  MK_TRY(auto state, call.state());
  (void)state;
  return rec::integrity_check(env_of(call));
}

// On Linux nothing asks the user for these: every access counts as granted.
Answer permissions_check(Call&) {
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["mic"] = "granted";
  report["screen"] = "granted";
  report["window_titles"] = true;
  return report;
}

Answer permissions_request_mic(Call&) { return nlohmann::ordered_json("granted"); }
Answer permissions_request_screen(Call&) { return nlohmann::ordered_json(true); }
Answer permissions_probe_screen(Call&) { return nlohmann::ordered_json(true); }

// Only echo cancellation and permissions_check run AtOnce; every other row runs as a Task. The
// quoted names are the argument keys bound to the handler's parameters in order.
const CommandRow kRecordingDeviceRows[] = {
    {.name = "recording_set_system_device",
     .mode = Mode::Task,
     .handler = bind<recording_set_system_device, "deviceId">},
    {.name = "recording_set_mic_device",
     .mode = Mode::Task,
     .handler = bind<recording_set_mic_device, "deviceId">},
    {.name = "recording_set_echo_cancellation",
     .mode = Mode::AtOnce,
     .handler = bind<recording_set_echo_cancellation, "enabled">},
    {.name = "recording_preview_start",
     .mode = Mode::Task,
     .handler = bind<recording_preview_start, "opts", "seq">},
    {.name = "recording_preview_stop",
     .mode = Mode::Task,
     .handler = bind<recording_preview_stop, "seq">},
    {.name = "audio_list_devices", .mode = Mode::Task, .handler = bind<audio_list_devices>},
    {.name = "recording_get_overlay_state",
     .mode = Mode::Task,
     .handler = bind<recording_get_overlay_state>},
    {.name = "overlay_open_billing", .mode = Mode::Task, .handler = bind<overlay_open_billing>},
    {.name = "overlay_open_cooldown", .mode = Mode::Task, .handler = bind<overlay_open_cooldown>},
    {.name = "overlay_reveal_main", .mode = Mode::Task, .handler = bind<overlay_reveal_main>},
    {.name = "recording_set_default_target",
     .mode = Mode::Task,
     .handler = bind<recording_set_default_target, "orgGuid">},
    {.name = "recording_set_user_path",
     .mode = Mode::Task,
     .handler = bind<recording_set_user_path, "path">},
    {.name = "recording_disk_status", .mode = Mode::Task, .handler = bind<recording_disk_status>},
    {.name = "drafts_integrity_check", .mode = Mode::Task, .handler = bind<drafts_integrity_check>},
    {.name = "permissions_check", .mode = Mode::AtOnce, .handler = bind<permissions_check>},
    {.name = "permissions_request_mic",
     .mode = Mode::Task,
     .handler = bind<permissions_request_mic>},
    {.name = "permissions_request_screen",
     .mode = Mode::Task,
     .handler = bind<permissions_request_screen>},
    {.name = "permissions_probe_screen",
     .mode = Mode::Task,
     .handler = bind<permissions_probe_screen>},
};

}  // namespace

// The whole table, for all_rows to join.
std::span<const CommandRow> recording_device_rows() { return kRecordingDeviceRows; }

}  // namespace mk::commands

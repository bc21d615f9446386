// The backend recording session keeper: registration with its waits, the cooldown refusal, the
// heartbeat loop and the stop once the recording has left the slot.
#include "commands/recording/keeper.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "api/recording_sessions.hpp"
#include "commands/recording/tasks.hpp"
#include "cooldown/cooldown.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"
#include "storage/markers.hpp"
#include "upload/pipeline.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";
constexpr std::chrono::steady_clock::duration kAtOnce{0};

namespace rs = api::recording_sessions;

void emit_state(const Env& env, const std::string& recording_id, std::string_view state) {
  nlohmann::ordered_json payload;
  payload["id"] = recording_id;
  payload["state"] = state;
  if (env.emit) env.emit("recording-session-state", payload);
}

void present_dead(const Env& env) {
  if (env.present_session_dead) env.present_session_dead();
}

// The recording's start on the server's clock: now (local wall clock, plus the measured offset
// when there is one) minus the time since the start command began.
std::int64_t started_unix_ms(const Env& env, const SessionKeeper& k) {
  const rt::Clock& clock = env.executor->clock();
  auto ms = static_cast<std::int64_t>(rt::unix_millis_or_zero(clock));
  if (const auto& server = env.state->api_client->server_clock();
      server && server->source.load() != api::ServerClock::kSourceNone) {
    ms += server->offset_ms.load();
  }
  const auto elapsed = clock.steady_now() - k.args.started_at;
  return ms - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

bool started_in_cooldown(const Env& env, const SessionKeeper& k) {
  const auto& cooldown = env.state->recording_cooldown;
  if (!cooldown || !cooldown->started_in_cooldown(k.args.recording_id, started_unix_ms(env, k))) {
    return false;
  }
  return cooldown_applies_fresh(env, k.args.target_org_guid);
}

std::optional<std::chrono::steady_clock::duration> register_pass(const Env& env, SessionKeeper& k) {
  AppState& state = *env.state;
  const api::ApiClient& client = *state.api_client;
  const std::string& rid = k.args.recording_id;
  if (!recording_is_current(state, rid)) return std::nullopt;
  if (!k.args.target_org_guid) {
    MK_LOG_WARN(kLog, "recording session skipped: no target org for {}", rid);
    return std::nullopt;
  }

  auto started = api::recording_session_start(client, *k.args.target_org_guid, rid);
  if (!started.ok()) {
    const rs::SessionApiError kind = rs::classify_session_error(started.error());
    if (const auto* active = std::get_if<rs::AlreadyActive>(&kind)) {
      // The backend holds an older session of ours: stop it and register again. Once in a row
      // that is done at once; after that the answers keep coming, so wait as after a failure.
      ++k.already_active;
      if (!recording_is_current(state, rid)) return std::nullopt;
      (void)api::recording_session_stop(client, active->session_id);
      if (k.already_active < 2) return kAtOnce;
      return registration_wait(k.attempt++);
    }
    k.already_active = 0;
    if (std::holds_alternative<rs::RateLimited>(kind)) return kRateLimitedWait;
    if (std::holds_alternative<rs::HttpNotFound>(kind)) return std::nullopt;
    if (const auto* gated = std::get_if<rs::Gated>(&kind)) {
      MK_LOG_WARN(kLog, "recording session gated ({}) for {}", gated->key, rid);
      return std::nullopt;
    }
    return registration_wait(k.attempt++);
  }
  k.already_active = 0;
  k.session_id = std::move(started).value().session_id;

  if (started_in_cooldown(env, k)) {
    MK_LOG_WARN(kLog, "recording session refused for {}: started during cooldown", rid);
    (void)api::recording_session_stop(client, k.session_id);
    emit_state(env, rid, "dead");
    present_dead(env);
    return std::nullopt;
  }
  if (!recording_is_current(state, rid)) {
    (void)api::recording_session_stop(client, k.session_id);
    return std::nullopt;
  }
  storage::drafts::write_session_marker(k.args.draft_dir, k.session_id);
  emit_state(env, rid, "active");
  MK_LOG_INFO(kLog, "recording session registered: {}", k.session_id);
  k.tick = 0;
  k.active = true;
  return kHeartbeatTick;
}

std::optional<std::chrono::steady_clock::duration> heartbeat_pass(const Env& env,
                                                                  SessionKeeper& k) {
  AppState& state = *env.state;
  const api::ApiClient& client = *state.api_client;
  if (!recording_is_current(state, k.args.recording_id)) {
    // The stop of the recording closes the same session from its side; whichever comes first
    // stops it, the other finds it closed, so the backend hears one stop per recording.
    (void)upload::close_recording_session_once(client, k.session_id);
    return std::nullopt;
  }
  if (++k.tick < kTicksPerHeartbeat) return kHeartbeatTick;
  k.tick = 0;
  Status beat = api::recording_session_heartbeat(client, k.session_id);
  if (!beat.ok()) {
    const rs::SessionApiError kind = rs::classify_session_error(beat.error());
    if (std::holds_alternative<rs::NotActive>(kind) || std::holds_alternative<rs::NotFound>(kind)) {
      MK_LOG_WARN(kLog, "recording session dead: {}", k.session_id);
      emit_state(env, k.args.recording_id, "dead");
      present_dead(env);
      return std::nullopt;
    }
  }
  return kHeartbeatTick;
}

void run_pass(const Env& env, const std::shared_ptr<SessionKeeper>& keeper);

void schedule(const Env& env, std::shared_ptr<SessionKeeper> keeper,
              std::chrono::steady_clock::duration delay) {
  // The timer only queues the pass: a pass blocks, a timer must not.
  env.executor->after(delay, [env, keeper = std::move(keeper)] {
    env.executor->spawn_blocking([env, keeper] { run_pass(env, keeper); });
  });
}

void run_pass(const Env& env, const std::shared_ptr<SessionKeeper>& keeper) {
  if (auto next = session_keeper_pass(env, *keeper)) schedule(env, keeper, *next);
}

}  // namespace

std::chrono::seconds registration_wait(std::uint32_t attempt) {
  constexpr std::chrono::seconds kTable[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                             std::chrono::seconds(30), std::chrono::seconds(60)};
  return attempt < std::size(kTable) ? kTable[attempt] : std::chrono::seconds(300);
}

std::optional<std::chrono::steady_clock::duration> session_keeper_pass(const Env& env,
                                                                       SessionKeeper& keeper) {
  return keeper.active ? heartbeat_pass(env, keeper) : register_pass(env, keeper);
}

void spawn_session_keeper(const Env& env, KeeperArgs args) {
  auto keeper = std::make_shared<SessionKeeper>();
  keeper->args = std::move(args);
  env.executor->spawn_blocking([env, keeper] { run_pass(env, keeper); });
}

}  // namespace mk::commands::recording

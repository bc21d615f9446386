// The tasks beside a recording: the system-audio watch, the plan-limit and free-space pollers, and
// the start command's fresh cooldown check.
#include "commands/recording/tasks.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/subscription.hpp"
#include "audio/session.hpp"
#include "audio/system_watch.hpp"
#include "core/logging.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"

namespace mk::commands::recording {

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

using Pass = std::function<bool(const Env&)>;

// Waits `period`, then runs `pass` on the blocking pool (a timer must not block), and again for as
// long as it answers true.
void run_every(const Env& env, std::chrono::steady_clock::duration period,
               std::shared_ptr<Pass> pass) {
  // The next wait is scheduled only after a pass returns true, so passes of one task never
  // overlap. The period runs from the end of one pass to the start of the next, and a false answer
  // ends the task.
  env.executor->after(period, [env, period, pass] {
    env.executor->spawn_blocking([env, period, pass] {
      if ((*pass)(env)) run_every(env, period, pass);
    });
  });
}

// Waits between restarts: 5 s after the first, 15 s after the second, and 60 s after each one from
// the third on.
std::chrono::milliseconds restart_backoff(unsigned attempts) {
  if (attempts == 0) return std::chrono::milliseconds(5000);
  if (attempts == 1) return std::chrono::milliseconds(15000);
  return std::chrono::milliseconds(60000);
}

}  // namespace

// --- System-audio watch ------------------------------------------------------------------------

bool system_audio_watch_pass(const Env& env, SystemAudioWatch& w) {
  using audio::system_watch::SystemWatchDecision;
  AppState& state = *env.state;
  const std::string& rid = w.recording_id;
  // Returning false once the recording is no longer current stops run_every from scheduling
  // another pass.
  if (!recording_is_current(state, rid)) return false;

  std::optional<std::vector<api::models::DeviceInfo>> outputs;
  std::optional<std::string> default_id;
  // The device listing runs before the session lock is taken. An error result or an exception
  // leaves outputs empty instead of ending the pass.
  try {
    auto listed = env.list_devices();
    if (listed.ok()) outputs = std::move(listed.value().system_outputs);
  } catch (const std::exception&) {
    // A failed listing leaves this pass without a list.
  }
  if (outputs) {
    auto it = std::find_if(outputs->begin(), outputs->end(),
                           [](const api::models::DeviceInfo& d) { return d.is_default; });
    // default_id stays empty when no listed output is flagged as default.
    if (it != outputs->end()) default_id = it->id;
  }

  // Held for the whole pass, the switch included, so no stop, pause or switch interleaves.
  std::lock_guard lock(state.recording_session.mu);
  const std::shared_ptr<audio::RecordingSession> session = state.recording_session.session;
  // Rechecked under the lock, because the session may have been stopped or replaced since the
  // check above. A recording without a system channel ends the watch.
  if (!session || session->id() != rid || !session->has_system_channel()) return false;

  const std::string current = session->current_system_id();
  if (w.first_pass) {
    w.first_pass = false;
    // On the first pass only, a session already on an explicit device other than the current
    // default is pinned, so a change of default does not move it.
    if (!current.empty() && current != "default" && default_id && current != *default_id) {
      session->set_system_pinned(true);
    }
  }

  const rt::Clock& clock = env.executor->clock();
  const std::uint64_t now_ms = rt::unix_millis_or_zero(clock);
  const std::uint64_t last_ms = session->last_system_audio_ms();
  // Clamped to 0 when the clock reads earlier than the last audio instant, so the subtraction
  // cannot wrap.
  const std::uint64_t silent_ms = now_ms > last_ms ? now_ms - last_ms : 0;
  const bool alive = session->system_capture_alive();
  // Audio within the last 5 s from a live capture resets the restart count, so the backoff starts
  // again at 5 s.
  if (silent_ms <= 4999 && alive) w.attempts = 0;

  audio::system_watch::SystemWatchInput input;
  input.default_source = default_id;
  input.last_default = w.prev_default;
  input.current = current;
  input.silent_ms = silent_ms;
  input.capture_alive = alive;
  input.pinned = session->system_pinned();
  // Without a device list, the current device is taken as present, so a failed listing never reads
  // as a device being gone.
  input.current_present =
      !outputs || std::any_of(outputs->begin(), outputs->end(),
                              [&](const api::models::DeviceInfo& d) { return d.id == current; });
  const auto now = clock.steady_now();
  // next_restart_at starts at the watch's creation time, so the first restart is due at once.
  input.restart_due = now >= w.next_restart_at;
  const SystemWatchDecision decision = audio::system_watch::decide(input);

  // The last known default is kept across passes that find none, so later changes are judged
  // against it.
  if (default_id) w.prev_default = default_id;

  const std::string& target = decision.device_id;
  switch (decision.kind) {
    case SystemWatchDecision::Kind::FollowDefault:
      MK_LOG_INFO(kLog, "Recording {}: default output changed, system audio follows to {}", rid,
                  target);
      break;
    case SystemWatchDecision::Kind::DeviceGone:
      MK_LOG_WARN(kLog, "Recording {}: system device {} is gone, moving to {}", rid, current,
                  target);
      session->set_system_pinned(false);
      break;
    case SystemWatchDecision::Kind::Restart:
      MK_LOG_WARN(kLog,
                  "Recording {}: no system audio for {} ms, restarting capture on {} (attempt {})",
                  rid, silent_ms, target, w.attempts + 1);
      // Example: with attempts at 0, the next restart is set 5 s away and attempts becomes 1; the
      // one after is 15 s away, and every later one 60 s away.
      w.next_restart_at = now + restart_backoff(w.attempts);
      ++w.attempts;
      break;
    default:
      // Any other decision needs no switch, and the watch keeps running.
      return true;
  }
  // A failed switch is only logged; the watch carries on and may try again on a later pass.
  auto switched = session->switch_system_device(target);
  if (!switched.ok()) {
    MK_LOG_WARN(kLog, "Recording {}: system capture rebuild on {} failed: {}", rid, target,
                switched.error().message());
  }
  return true;
}

void spawn_system_audio_watch(const Env& env, std::string recording_id) {
  auto watch = std::make_shared<SystemAudioWatch>();
  watch->recording_id = std::move(recording_id);
  watch->next_restart_at = env.executor->clock().steady_now();
  run_every(env, kSystemWatchPeriod, std::make_shared<Pass>([watch](const Env& e) {
              return system_audio_watch_pass(e, *watch);
            }));
}

// --- Plan-limit poller -------------------------------------------------------------------------

bool plan_limit_pass(const Env& env, PlanLimitPoller& p) {
  AppState& state = *env.state;
  if (!recording_is_current(state, p.recording_id)) return false;
  ++p.tick;
  // A limit of 0 means no limit, so there is no countdown.
  const std::uint64_t limit = state.subscription_limits.max_recording_ms();
  if (limit == 0) {
    p.countdown = false;
  } else {
    std::uint64_t elapsed = 0;
    {
      std::lock_guard lock(state.recording_session.mu);
      if (state.recording_session.session) elapsed = state.recording_session.session->elapsed_ms();
    }
    // The countdown starts when the recording is within 300,000 ms (5 min) of the limit. Example:
    // with a limit of 3,600,000 and 3,300,000 elapsed, the sum equals the limit, so countdown is
    // on.
    p.countdown = elapsed + 300'000 >= limit;
  }
  // Outside a countdown the refresh runs on every sixth pass; during a countdown it runs on every
  // pass.
  if (!p.countdown && p.tick < 6) return true;

  p.tick = 0;
  const api::ApiClient& client = *state.api_client;
  // Plans are fetched only while none are cached. A failed fetch is tried again on the next
  // refreshing pass.
  if (!state.subscription_limits.plans_cached()) {
    auto plans = api::subscription_plans(client);
    if (plans.ok()) state.subscription_limits.apply_plans(plans.value());
  }
  auto fresh = api::subscription_state(client, p.target_org_guid);
  if (!fresh.ok()) {
    MK_LOG_WARN(kLog, "plan-limit poller: refresh failed: {}", fresh.error().debug());
    return true;
  }
  // The org state is remembered even when the apply below declines it.
  state.subscription_limits.remember_org_state(p.target_org_guid, fresh.value());
  const bool applied = state.subscription_limits.apply_state_from_poller_at(
      fresh.value(), rt::unix_seconds_or_zero(env.executor->clock()));
  MK_LOG_INFO(kLog, "plan-limit poller: refreshed (countdown={}, applied={}{})", p.countdown,
              applied, applied ? "" : " — фронт применял свежее, пропуск");
  return true;
}

void spawn_plan_limit_poller(const Env& env, std::string recording_id,
                             std::optional<std::string> target_org_guid) {
  auto poller = std::make_shared<PlanLimitPoller>();
  poller->recording_id = std::move(recording_id);
  poller->target_org_guid = std::move(target_org_guid);
  run_every(env, kPollerPeriod,
            std::make_shared<Pass>([poller](const Env& e) { return plan_limit_pass(e, *poller); }));
}

// --- Free-space poller -------------------------------------------------------------------------

bool free_space_pass(const Env& env, const std::string& recording_id,
                     const std::filesystem::path& recordings_dir, const FreeSpaceCell& cell) {
  if (!recording_is_current(*env.state, recording_id)) return false;
  std::uint64_t bytes = 0;
  try {
    // A throwing measurement stores 0, the same value measure_free_bytes gives when it cannot
    // measure.
    bytes = env.free_bytes(recordings_dir);
  } catch (const std::exception&) {
    bytes = 0;
  }
  // The cell is shared, so the stored value reaches every holder, including the recording session.
  cell->store(bytes);
  return true;
}

void spawn_free_space_poller(const Env& env, std::string recording_id,
                             std::filesystem::path recordings_dir, FreeSpaceCell cell) {
  run_every(
      env, kPollerPeriod,
      std::make_shared<Pass>([id = std::move(recording_id), dir = std::move(recordings_dir),
                              cell](const Env& e) { return free_space_pass(e, id, dir, cell); }));
}

// --- Fresh cooldown check ----------------------------------------------------------------------

namespace {

// What the refresh task ended with, as the waiting check sees it.
struct FreshRefresh {
  // Waiting is the only outcome settle replaces; every other outcome is final.
  enum class Outcome : std::uint8_t { Waiting, Done, Failed, Broken, TimedOut };
  std::mutex mu;
  std::condition_variable cv;
  Outcome outcome = Outcome::Waiting;  // guarded by mu
  std::string detail;                  // guarded by mu

  // The first outcome wins: a refresh that ends after the time-out changes nothing here.
  void settle(Outcome o, std::string text = {}) {
    {
      std::lock_guard lock(mu);
      if (outcome != Outcome::Waiting) return;
      outcome = o;
      detail = std::move(text);
    }
    cv.notify_all();
  }
};

}  // namespace

bool cooldown_applies_fresh(const Env& env, const std::optional<std::string>& target_org_guid) {
  // Both tasks hold refresh by shared_ptr, so it stays valid when the refresh or the timer
  // finishes after this call has returned.
  auto refresh = std::make_shared<FreshRefresh>();
  // Copied into the task so AppState stays alive for a refresh that outlives the check.
  std::shared_ptr<AppState> state = env.state;
  env.executor->spawn_blocking([state, org = target_org_guid, refresh] {
    try {
      auto fresh = api::subscription_state(*state->api_client, org);
      if (!fresh.ok()) {
        refresh->settle(FreshRefresh::Outcome::Failed, fresh.error().debug());
        return;
      }
      // Stored even when the check has stopped waiting: later checks see it.
      state->subscription_limits.remember_org_state(org, fresh.value());
      refresh->settle(FreshRefresh::Outcome::Done);
    } catch (const std::exception& e) {
      refresh->settle(FreshRefresh::Outcome::Broken, e.what());
    } catch (...) {
      refresh->settle(FreshRefresh::Outcome::Broken, "task panicked");
    }
  });
  // The timer settles TimedOut after kFreshCooldownWait. Whichever of the timer and the refresh
  // settles first decides the outcome.
  env.executor->after(kFreshCooldownWait,
                      [refresh] { refresh->settle(FreshRefresh::Outcome::TimedOut); });

  FreshRefresh::Outcome outcome;
  std::string detail;
  {
    std::unique_lock lock(refresh->mu);
    // Blocks the calling command until the refresh or the time-out settles; the predicate guards
    // against spurious wake-ups.
    refresh->cv.wait(lock, [&] { return refresh->outcome != FreshRefresh::Outcome::Waiting; });
    outcome = refresh->outcome;
    detail = refresh->detail;
  }
  switch (outcome) {
    case FreshRefresh::Outcome::Failed:
      MK_LOG_WARN(kLog, "cooldown: subscription refresh failed, using cache: {}", detail);
      break;
    case FreshRefresh::Outcome::Broken:
      MK_LOG_WARN(kLog, "cooldown: subscription refresh task failed: {}", detail);
      break;
    case FreshRefresh::Outcome::TimedOut:
      MK_LOG_WARN(kLog, "cooldown: subscription refresh timed out, using cache");
      break;
    default:
      break;
  }
  // Every outcome ends here, and the answer always comes from the cached limits, which a
  // successful refresh has just updated.
  return state->subscription_limits.cooldown_applies_for(target_org_guid);
}

std::uint64_t measure_free_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  // A failed statvfs gives 0 free bytes instead of an error.
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  // f_bavail counts units of f_frsize bytes available to unprivileged processes, and f_bsize is
  // used when f_frsize is 0.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

}  // namespace mk::commands::recording

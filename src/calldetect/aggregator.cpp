/*
 * Turns microphone, sound-output, window-title and wake signals into prompt, hide and call-end
 * actions for at most one tracked call. handle_signal routes each signal to a step that updates
 * mic_holders_, sound_streams_ and the CallState variant (Idle, ActiveCall or EndedCall), and most
 * steps finish in maybe_prompt, which scores the call and emits a Prompt once the score reaches
 * 60. Timers are not run here: the owner asks next_deadline, then calls tick and take_due_probe,
 * and feeds each probe's outcome back as a TitleResult signal. User choices arrive through
 * dismiss, cooldown_ended, reset_call and set_config.
 */
#include "calldetect/aggregator.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>

#include "core/logging.hpp"
#include "core/uuid.hpp"

namespace mk::calldetect {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::calldetect";

using std::chrono::seconds;

// Score needed both to mark a call confirmed and to prompt; a meeting program holding the
// microphone (60) reaches it alone.
constexpr int kPromptThreshold = 60;
// Grace when no platform is known; end_grace_for otherwise picks between this, 20 s and 45 s.
constexpr Duration kDefaultGrace = seconds(10);
// Wait after a meeting program starts sound without the microphone, before tick checks that the
// sound still plays.
constexpr Duration kSoundCheckDelay = seconds(5);
// Wait after a browser takes the microphone, before tick_browser_confirm checks for microphone
// plus sound.
constexpr Duration kBrowserConfirmDelay = seconds(20);
// Interval of further checks while the browser holds the microphone but plays no sound.
constexpr Duration kBrowserRecheckDelay = seconds(10);
// How long after a call ends during a recording a same-platform microphone start revives it under
// the same call_id.
constexpr Duration kResumeWindow = seconds(180);
// After a plain dismiss, prompts for that app label are withheld this long.
constexpr Duration kDismissSuppression = seconds(60);
// Delay before the next title probe after an unmatched result of probe 1, 2, ...
constexpr std::array<Duration, 5> kTitleRetry = {seconds(3), seconds(5), seconds(7), seconds(15),
                                                 seconds(30)};

// Quotes and escapes names as JSON strings so they stand out in log lines.
std::string json_quoted(const std::string& text) { return json::dump_compact(text); }

std::string pid_text(std::optional<std::uint32_t> pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : "None";
}

const char* flag(bool v) { return v ? "true" : "false"; }

// The label a stream's application goes by: its normalized name, else "pid:N", else none.
std::optional<std::string> label_of(const StreamOwner& s) {
  // A name that normalizes to empty falls through to the pid, so "/usr/bin/" with pid 7 gives
  // "pid:7".
  if (s.name) {
    std::string n = normalize_process(*s.name);
    if (!n.empty()) return n;
  }
  if (s.pid) return "pid:" + std::to_string(*s.pid);
  return std::nullopt;
}

// The same test on_mic_started uses to choose between a classified name label and a bare "pid:N"
// label.
bool usable_name(const StreamOwner& s) { return s.name && !normalize_process(*s.name).empty(); }

// Sums evidence weights: a browser with the microphone (35) and a strong meeting title (35) scores
// 70, with a weak title 60, both enough to prompt; a meeting program seen only by sound needs
// renders (25) plus sustained sound (40) = 65. The sum can pass 100; prompt_payload caps it.
int score(const ActiveCall& c) {
  int s = 0;
  if (c.mic_vc) s += 60;
  if (c.mic_browser) s += 35;
  if (c.title_matched) s += c.title_weak ? 25 : 35;
  // A browser holding the microphone plays sound for any tab; its sound only counts once a
  // strong title names a meeting.
  if (!c.mic_browser || (c.title_matched && !c.title_weak)) {
    if (c.renders) s += 25;
    if (c.sound_sustained) s += 40;
  }
  // Microphone plus sound, confirmed by tick_browser_confirm; with the browser microphone alone
  // this reaches exactly 60.
  if (c.mic_browser && c.shape_confirmed) s += 25;
  return s;
}

// False for every owner that is not a meeting program, since platform() is empty for those.
bool is_vc_of(const OwnerKind& owner, const VcPlatform& platform) {
  const auto p = owner.platform();
  return p && *p == platform;
}

// Keeps the smaller of two optional instants; an empty candidate never replaces anything.
void earliest(std::optional<Instant>& best, std::optional<Instant> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

// Moves an ongoing call to another process of the same platform while keeping call_id, prompted
// and confirmed, so no second prompt appears; clearing quiet_since cancels an armed end grace.
void migrate_call_to(ActiveCall& call, const std::string& label, std::optional<std::uint32_t> pid,
                     const OwnerKind& owner) {
  MK_LOG_INFO(kLog, "calldetect: call handover {} -> {} (same platform)", json_quoted(call.app),
              json_quoted(label));
  call.app = label;
  call.pid = pid;
  call.owner = owner;
  call.mic_vc = true;
  call.by_mic = true;
  call.quiet_since.reset();
  call.title_probe_at.reset();
}

// A probe would start once `title_probe_at` comes.
bool probe_allowed(const ActiveCall& call) {
  // Does not look at title_probe_at itself; callers check that. Attempts are counted by
  // take_due_probe.
  return !call.prompted && !call.dismissed && call.title_attempts < kMaxTitleProbes;
}

}  // namespace

Aggregator::Aggregator(DetectorConfig config, UserWhitelist user, std::uint32_t self_pid)
    : config_(std::move(config)), user_(std::move(user)), self_pid_(self_pid) {}

// The only way to build one, since the constructor is private; streams whose pid equals self_pid
// are ignored.
Aggregator Aggregator::with_self_pid(DetectorConfig config, UserWhitelist user,
                                     std::uint32_t self_pid) {
  return Aggregator(std::move(config), std::move(user), self_pid);
}

// ---- signal steps --------------------------------------------------------------------------

Actions Aggregator::handle_signal(const RawSignal& signal, Instant now, bool recording_active) {
  // A disabled detector does not even track streams, so after re-enabling, mic_holders_ and
  // sound_streams_ hold only what arrives afterwards.
  if (!config_.enabled) return {};
  // Runs first so that each step sees an EndedCall only while its resume window is open and a
  // recording is active.
  expire_ended(now, recording_active);
  return std::visit(
      [&](const auto& s) -> Actions {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, MicStarted>) {
          return on_mic_started(s, now, recording_active);
        } else if constexpr (std::is_same_v<T, MicStopped>) {
          return on_mic_stopped(s, now, recording_active);
        } else if constexpr (std::is_same_v<T, RenderStarted>) {
          return on_render(s, true, now, recording_active);
        } else if constexpr (std::is_same_v<T, RenderStopped>) {
          return on_render(s, false, now, recording_active);
        } else if constexpr (std::is_same_v<T, TitleResult>) {
          return apply_title(s, now, recording_active);
        } else {
          // Every remaining alternative of RawSignal lands here.
          return on_wake();
        }
      },
      signal);
}

void Aggregator::expire_ended(Instant now, bool recording_active) {
  const auto* ended = std::get_if<EndedCall>(&state_);
  // A stopped recording closes the resume window at once, as does reaching resume_until.
  if (ended && (!recording_active || now >= ended->resume_until)) {
    MK_LOG_INFO(kLog, "calldetect: resume window closed");
    state_ = Idle{};
  }
}

Actions Aggregator::on_mic_started(const StreamOwner& s, Instant now, bool recording_active) {
  // Streams of the detector's own process never count.
  if (s.pid && *s.pid == self_pid_) return {};
  std::string label;
  OwnerKind owner = OwnerKind::unknown();
  if (usable_name(s)) {
    label = normalize_process(*s.name);
    owner = classify(*s.name, config_.ignored_apps, user_);
    // Ignored and excluded apps are dropped before they are recorded as microphone holders.
    if (owner.is_excluded()) return {};
  } else if (s.pid) {
    label = "pid:" + std::to_string(*s.pid);
  } else {
    return {};
  }
  MK_LOG_INFO(kLog, "calldetect: mic captured by {} (pid={}, owner={})", json_quoted(label),
              pid_text(s.pid), owner.debug());
  // Keyed by label, so a second stream under the same label overwrites the first holder entry.
  mic_holders_[label] = MicHolder{s.pid, owner};

  // After a call ended during a recording, the same platform taking the microphone back revives it
  // as already prompted and confirmed, so no new prompt is shown; any other app starts a fresh
  // candidate that replaces the ended state.
  if (const auto* ended = std::get_if<EndedCall>(&state_)) {
    if (is_vc_of(owner, ended->platform)) {
      MK_LOG_INFO(kLog, "calldetect: call resumed by {} after false end", json_quoted(label));
      ActiveCall call;
      call.call_id = ended->call_id;
      call.platform = ended->platform;
      call.app = label;
      call.owner = owner;
      call.pid = s.pid;
      call.mic_vc = true;
      call.by_mic = true;
      call.prompted = true;
      call.confirmed = true;
      call.renders = sound_streams_.contains(label);
      state_ = std::move(call);
      return {HidePrompt{}};
    }
    return new_candidate(label, s.pid, owner, now, true, recording_active);
  }

  if (ActiveCall* call = active()) {
    // The call's own app restarted its microphone: cancel the end grace and refresh the evidence.
    if (label == call->app) {
      call->quiet_since.reset();
      call->by_mic = true;
      if (owner.is_vc()) call->mic_vc = true;
      if (owner.is_browser()) {
        call->mic_browser = true;
        if (!call->shape_confirmed && !call->browser_confirm_at) {
          call->browser_confirm_at = now + kBrowserConfirmDelay;
        }
        // The attempts are not reset here: a microphone that keeps restarting would otherwise
        // probe the windows forever. The restart only brings the next probe forward.
        if (!call->platform && call->title_attempts < kMaxTitleProbes) {
          call->title_probe_at = now;
        }
      }
      return maybe_prompt(now, recording_active);
    }
    // A quiet call whose platform is known hands over to a new process of that same platform
    // instead of ending.
    if (call->platform && call->quiet_since && is_vc_of(owner, *call->platform)) {
      migrate_call_to(*call, label, s.pid, owner);
      return maybe_prompt(now, recording_active);
    }
    // A prompted or confirmed call is not displaced by an unrelated microphone; an unconfirmed one
    // is replaced outright and its evidence is lost.
    if (call->prompted || call->confirmed) return {};
    return new_candidate(label, s.pid, owner, now, true, recording_active);
  }

  return new_candidate(label, s.pid, owner, now, true, recording_active);
}

Actions Aggregator::on_mic_stopped(const StreamOwner& s, Instant now, bool recording_active) {
  const auto label = label_of(s);
  if (!label) return {};
  // The holder is removed before the handover search, so the releasing label cannot pick itself.
  mic_holders_.erase(*label);
  MK_LOG_INFO(kLog, "calldetect: mic released by {}", json_quoted(*label));
  ActiveCall* call = active();
  if (!call) return {};
  if (call->platform && *label == call->app) {
    // Takes the first same-platform holder in label order; the handover cancels the grace, so none
    // is armed.
    for (const auto& [other, holder] : mic_holders_) {
      if (is_vc_of(holder.owner, *call->platform)) {
        migrate_call_to(*call, other, holder.pid, holder.owner);
        return {};
      }
    }
  }
  // Grace is armed only once, so a second release does not push the end further out; releases by
  // other labels leave the call alone.
  if (!call->quiet_since && *label == call->app) {
    call->end_grace = end_grace_for(recording_active);
    call->quiet_since = now;
    MK_LOG_INFO(kLog, "calldetect: call-end grace {}s armed for {}",
                std::chrono::duration_cast<seconds>(call->end_grace).count(), json_quoted(*label));
  }
  return {};
}

Actions Aggregator::on_render(const StreamOwner& s, bool started, Instant now,
                              bool recording_active) {
  if (s.pid && *s.pid == self_pid_) return {};
  const auto label = label_of(s);
  if (!label) return {};
  if (started) {
    sound_streams_.insert(*label);
  } else {
    sound_streams_.erase(*label);
  }
  MK_LOG_DEBUG(kLog, "calldetect: render {} by {}", started ? "active" : "stopped",
               json_quoted(*label));
  // Computed before the call is looked at; it is only used when a sound-only call goes quiet
  // below.
  const Duration grace = end_grace_for(recording_active);

  if (ActiveCall* call = active(); call && *label == call->app) {
    call->renders = started;
    // For a call found by microphone, sound stopping is no end signal; only the microphone release
    // arms the grace.
    if (call->by_mic) return started ? maybe_prompt(now, recording_active) : Actions{};
    // A call found by sound alone ends on sound: a new start cancels the grace and a stop arms it
    // once.
    if (started) {
      call->quiet_since.reset();
      return maybe_prompt(now, recording_active);
    }
    if (!call->quiet_since) {
      call->end_grace = grace;
      call->quiet_since = now;
    }
    return {};
  }

  // Only an idle detector opens a sound-only candidate, and only for a named meeting program or
  // browser; pid-only streams and other apps just update sound_streams_.
  if (started && std::holds_alternative<Idle>(state_) && s.name) {
    const OwnerKind owner = classify(*s.name, config_.ignored_apps, user_);
    if (owner.is_vc() || owner.is_browser()) {
      return new_candidate(*label, s.pid, owner, now, false, recording_active);
    }
  }
  return {};
}

Actions Aggregator::apply_title(const TitleResult& r, Instant now, bool recording_active) {
  ActiveCall* call = active();
  // Results for another app, or for a call that has since been replaced, are ignored.
  if (!call || r.name != call->app) return {};
  // A match stores the platform from its slug; a later match overwrites the earlier one, weak flag
  // included.
  if (r.platform) {
    call->title_matched = true;
    call->title_weak = r.weak;
    call->platform = VcPlatform::from_slug(*r.platform);
    call->matched_title = r.title;
    return maybe_prompt(now, recording_active);
  }
  // title_attempts was already raised by take_due_probe, so after probe 1 the index is 0 and the
  // next probe waits 3 s; after probe 5 it waits 30 s; after probe 6 index 5 is past the table and
  // probing stops. A result with no counted probe uses index 0.
  const std::size_t i = call->title_attempts == 0 ? 0 : call->title_attempts - 1u;
  if (i < kTitleRetry.size()) {
    call->title_probe_at = now + kTitleRetry[i];
  } else {
    MK_LOG_INFO(kLog, "calldetect: titles for {}: no match after {} attempts", json_quoted(r.name),
                static_cast<unsigned>(call->title_attempts));
  }
  return {};
}

// A wake is handled as a full reset: every stream seen before is forgotten.
Actions Aggregator::on_wake() { return forget_all(); }

// suppressed_until_ is kept, so a recent dismiss still holds after the reset.
Actions Aggregator::forget_all() {
  const ActiveCall* call = active();
  const bool was_prompted = call && call->prompted;
  sound_streams_.clear();
  mic_holders_.clear();
  state_ = Idle{};
  return was_prompted ? Actions{HidePrompt{}} : Actions{};
}

// ---- scoring and candidates ----------------------------------------------------------------

CallDetectedPayload Aggregator::prompt_payload(const ActiveCall& call, bool resumed) const {
  CallDetectedPayload p;
  p.call_id = call.call_id;
  if (call.platform) p.platform = call.platform->slug();
  p.app_name = call.app;
  // Capped at 100: a meeting program with a strong title and sustained sound (60+35+25+40 = 160)
  // reports 100.
  p.confidence = static_cast<std::uint32_t>(std::min(score(call), 100));
  p.auto_record = config_.auto_record;
  p.resumed = resumed;
  return p;
}

Actions Aggregator::maybe_prompt(Instant now, bool recording_active) {
  ActiveCall* call = active();
  if (!call) return {};
  const int s = score(*call);
  // Confirmation is set as soon as the score is reached, even when the prompt is withheld below;
  // confirmed calls resist replacement and get a CallEnded when they end during a recording.
  if (s >= kPromptThreshold) {
    call->confirmed = true;
    call->browser_confirm_at.reset();
  }
  // An earlier prompt, a dismiss, a running recording or an active suppression keep the prompt
  // away for this evaluation.
  if (call->prompted || call->dismissed || recording_active) return {};
  if (auto it = suppressed_until_.find(call->app);
      it != suppressed_until_.end() && now < it->second) {
    return {};
  }
  if (s < kPromptThreshold) return {};
  call->prompted = true;
  return {Prompt{prompt_payload(*call, false)}};
}

// Replaces whatever state there was with a fresh call under a new call_id; only the label and
// whether it already plays sound carry over.
Actions Aggregator::new_candidate(const std::string& label, std::optional<std::uint32_t> pid,
                                  const OwnerKind& owner, Instant now, bool by_mic,
                                  bool recording_active) {
  ActiveCall call;
  call.call_id = uuid::v4();
  call.app = label;
  call.pid = pid;
  call.owner = owner;
  call.platform = owner.platform();
  call.renders = sound_streams_.contains(label);
  call.mic_vc = by_mic && owner.is_vc();
  call.mic_browser = by_mic && owner.is_browser();
  call.by_mic = by_mic;
  // A browser needs a title match to name the platform, so its first probe is due at once.
  if (owner.is_browser()) call.title_probe_at = now;
  // A meeting program seen only by sound gets its sustained-sound check in 5 s.
  if (owner.is_vc() && !by_mic) call.sound_check_at = now + kSoundCheckDelay;
  // A browser with the microphone gets its microphone-plus-sound check in 20 s.
  if (owner.is_browser() && by_mic) call.browser_confirm_at = now + kBrowserConfirmDelay;
  MK_LOG_INFO(kLog, "calldetect: candidate {} (owner={}, by_mic={}, renders={})",
              json_quoted(label), owner.debug(), flag(by_mic), flag(call.renders));
  state_ = std::move(call);
  return maybe_prompt(now, recording_active);
}

// A recorded browser Zoom call with no other same-platform sound gets 45 s, a recorded Meet call
// 20 s, an unrecorded, unprompted call 10 s; another process of the call's platform still playing
// sound always gives 45 s.
Duration Aggregator::end_grace_for(bool recording_active) const {
  const auto* call = std::get_if<ActiveCall>(&state_);
  if (!call || !call->platform) return kDefaultGrace;
  const VcPlatform& platform = *call->platform;
  for (const auto& label : sound_streams_) {
    // Labels are classified again here, so a "pid:N" label never matches.
    if (label != call->app && is_vc_of(classify(label, config_.ignored_apps, user_), platform)) {
      return seconds(45);
    }
  }
  const auto kind = platform.kind();
  if (call->owner.is_browser() && kind != VcPlatform::Kind::Meet &&
      kind != VcPlatform::Kind::Other && (call->prompted || recording_active)) {
    return seconds(45);
  }
  return recording_active ? seconds(20) : kDefaultGrace;
}

// ---- timers --------------------------------------------------------------------------------

std::optional<Instant> Aggregator::next_deadline() const {
  // Only an active call has deadlines; an EndedCall's resume_until is checked when a signal
  // arrives.
  const auto* call = std::get_if<ActiveCall>(&state_);
  if (!call) return std::nullopt;
  std::optional<Instant> best;
  // The end deadline is quiet_since plus the grace chosen when it was armed.
  if (call->quiet_since) earliest(best, *call->quiet_since + call->end_grace);
  // A probe deadline that would start nothing must not wake the loop: once in the past it would
  // make the loop spin.
  if (probe_allowed(*call)) earliest(best, call->title_probe_at);
  earliest(best, call->sound_check_at);
  earliest(best, call->browser_confirm_at);
  return best;
}

Actions Aggregator::tick(Instant now, bool recording_active) {
  Actions out;
  // The sound check fires once: with no sound at that moment it is cleared, and sustained sound is
  // never credited for this call.
  if (ActiveCall* call = active(); call && call->sound_check_at && *call->sound_check_at <= now) {
    call->sound_check_at.reset();
    if (sound_streams_.contains(call->app)) {
      call->sound_sustained = true;
      for (auto& a : maybe_prompt(now, recording_active)) out.push_back(std::move(a));
    }
  }
  for (auto& a : tick_browser_confirm(now, recording_active)) out.push_back(std::move(a));
  // Runs last, so a call prompted in this tick and ending in it yields Prompt, then HidePrompt and
  // CallEnded.
  for (auto& a : tick_call_end(now, recording_active)) out.push_back(std::move(a));
  return out;
}

Actions Aggregator::tick_browser_confirm(Instant now, bool recording_active) {
  ActiveCall* call = active();
  if (!call || !call->browser_confirm_at || *call->browser_confirm_at > now) return {};
  // The check counts only while the browser still holds the microphone and no end grace runs;
  // otherwise it is dropped for good.
  const bool held = !call->quiet_since && mic_holders_.contains(call->app);
  if (!held) {
    call->browser_confirm_at.reset();
    return {};
  }
  // Microphone held but silent: check again in 10 s, with no limit on repeats.
  if (!sound_streams_.contains(call->app)) {
    call->browser_confirm_at = now + kBrowserRecheckDelay;
    return {};
  }
  call->browser_confirm_at.reset();
  call->shape_confirmed = true;
  MK_LOG_INFO(kLog, "calldetect: browser call shape confirmed for {} (mic + sound)",
              json_quoted(call->app));
  return maybe_prompt(now, recording_active);
}

Actions Aggregator::tick_call_end(Instant now, bool recording_active) {
  ActiveCall* active_call = active();
  if (!active_call || !active_call->quiet_since ||
      now - *active_call->quiet_since < active_call->end_grace) {
    return {};
  }
  // The call is moved out and the state set to Idle before deciding what to report, so an
  // unannounced candidate disappears without actions.
  ActiveCall call = std::move(*active_call);
  state_ = Idle{};
  // Actions follow only for a prompted call, or a confirmed one while a recording runs.
  if (!call.prompted && !(recording_active && call.confirmed)) return {};
  MK_LOG_INFO(kLog, "calldetect: call ended (prompted={}, recording_active={})",
              flag(call.prompted), flag(recording_active));
  Actions out;
  if (call.prompted) out.push_back(HidePrompt{});
  // Only a recording with a known platform leaves an EndedCall that on_mic_started can revive
  // within 180 s.
  if (recording_active && call.platform) {
    state_ = EndedCall{call.call_id, *call.platform, now + kResumeWindow};
  }
  out.push_back(CallEnded{CallEndedPayload{call.call_id, recording_active}});
  return out;
}

std::optional<ProbeRequest> Aggregator::take_due_probe(Instant now) {
  ActiveCall* call = active();
  if (!call || !probe_allowed(*call) || !call->title_probe_at || *call->title_probe_at > now) {
    return std::nullopt;
  }
  // After this, only apply_title or a browser microphone restart schedules the next probe.
  call->title_probe_at.reset();
  ++call->title_attempts;
  // attempt runs from 1 to kMaxTitleProbes because the count was just raised.
  return ProbeRequest{call->app, call->pid, call->owner.browser(), call->title_attempts};
}

// ---- user decisions and settings -----------------------------------------------------------

Actions Aggregator::dismiss(const std::string& call_id, bool ignore_app, Instant now) {
  ActiveCall* call = active();
  // A dismiss for a call that is no longer active is ignored.
  if (!call || call->call_id != call_id) return {};
  call->dismissed = true;
  MK_LOG_INFO(kLog, "calldetect: prompt dismissed for {} (ignore_app={})", json_quoted(call->app),
              flag(ignore_app));
  Actions out{HidePrompt{}};
  // A plain dismiss keeps the call as dismissed, which stops its prompt and probes, and withholds
  // prompts for the label for 60 s.
  if (!ignore_app) {
    suppressed_until_[call->app] = now + kDismissSuppression;
    return out;
  }
  // Ignoring works by family, so dismissing "discordptb" ignores every Discord process; the call
  // is dropped and the family is appended once.
  const std::string family = app_family(call->app, user_);
  state_ = Idle{};
  const bool listed =
      std::any_of(config_.ignored_apps.begin(), config_.ignored_apps.end(),
                  [&](const std::string& app) { return app_family(app, user_) == family; });
  if (!listed) config_.ignored_apps.push_back(family);
  // AppIgnored is reported even when the family was already listed.
  out.push_back(AppIgnored{family});
  return out;
}

Actions Aggregator::cooldown_ended(bool recording_active) {
  ActiveCall* call = active();
  // Re-prompts only a call flagged by mark_cooldown_deferred, with resumed set; clearing the flag
  // makes this happen once.
  if (!call || !call->prompted || call->dismissed || recording_active || !call->cooldown_deferred) {
    return {};
  }
  call->cooldown_deferred = false;
  MK_LOG_INFO(kLog, "calldetect: cooldown ended, re-prompting {}", json_quoted(call->app));
  return {Prompt{prompt_payload(*call, true)}};
}

// Unlike forget_all, the tracked streams and microphone holders stay.
Actions Aggregator::reset_call() {
  const ActiveCall* call = active();
  const bool was_prompted = call && call->prompted;
  state_ = Idle{};
  if (!was_prompted) return {};
  MK_LOG_INFO(kLog, "calldetect: call candidate reset after user cancel");
  return {HidePrompt{}};
}

Actions Aggregator::set_config(DetectorConfig config) {
  const bool was_enabled = config_.enabled;
  config_ = std::move(config);
  // Only turning detection off clears state; other changes, such as a new ignored list, affect
  // later classification without touching the current call.
  if (!was_enabled || config_.enabled) return {};
  return forget_all();
}

void Aggregator::mark_cooldown_deferred(const std::string& call_id) {
  ActiveCall* call = active();
  if (call && call->call_id == call_id) call->cooldown_deferred = true;
}

}  // namespace mk::calldetect

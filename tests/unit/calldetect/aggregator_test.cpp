// The call state machine driven as the detector's loop drives it: every step at an instant of a
// fake monotonic clock, a due title probe taken after each step, and "wait" running the timer
// wake-ups the loop would make. Each trace row lists what the step returned in a short form:
//   "prompt <platform|-> <app> <confidence>[ auto][ resumed]", "hide", "ended[ rec]",
//   "ignored <family>", "probe <attempt>"; a wait lists its wake-ups as "@<s> ..." ("-": nothing).
// Calls are named A, B, ... in the order their ids first appear, so a row can tell a handover
// (same id) from a new candidate.
#include "calldetect/aggregator.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace mk::calldetect {
namespace {

using namespace std::chrono_literals;

// Signals that carry this pid count as the aggregator's own process and change nothing, as the
// exclusion trace shows.
constexpr std::uint32_t kSelf = 4242;
// The log target under which the log tests filter the aggregator's lines.
constexpr std::string_view kLog = "mirekoda_recorder::calldetect";

// Parts are joined with ", " and no separator is placed before the first one, so an empty list
// gives "".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The action is rendered in the short trace form. A Prompt for platform "zoom", app "zoom",
// confidence 60 and auto_record gives "prompt zoom zoom 60 auto"; a missing platform prints "-".
std::string describe(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Prompt>) {
          const auto& p = a.payload;
          // Every prompt that reaches the traces must carry no cooldown remainder.
          EXPECT_EQ(p.cooldown_remaining_ms, std::nullopt);
          return fmt::format("prompt {} {} {}{}{}", p.platform.value_or("-"),
                             p.app_name.value_or("-"), p.confidence, p.auto_record ? " auto" : "",
                             p.resumed ? " resumed" : "");
        } else if constexpr (std::is_same_v<T, HidePrompt>) {
          return "hide";
        } else if constexpr (std::is_same_v<T, CallEnded>) {
          return a.payload.recording_active ? "ended rec" : "ended";
        } else {
          // Any other action is rendered as "ignored " followed by its family, as for
          // AppIgnored{"chrome"}.
          return "ignored " + a.family;
        }
      },
      action);
}

// The harness plays the detector loop: it holds a fake clock, the recording flag, and the
// bookkeeping that turns ids and probes into short strings.
struct Harness {
  explicit Harness(DetectorConfig config = {}, UserWhitelist user = {})
      : agg(Aggregator::with_self_pid(std::move(config), std::move(user), kSelf)) {}

  Aggregator agg;
  // Trace times are measured from `start` through `secs` and `at`, so a step at 5 means `start` +
  // 5 s.
  const Instant start = Instant{} + 1h;
  Instant now = start;
  bool recording = false;
  // Letters follow the order in which ids first appear, so a handover keeps its letter while a new
  // candidate gets the next one.
  std::map<std::string, char> names;  // call id -> A, B, ...
  std::map<std::string, int> probes;  // call id -> probes started
  std::vector<ProbeRequest> probe_log;
  int wakes = 0;

  const ActiveCall* call() const { return std::get_if<ActiveCall>(&agg.state()); }
  char name_of(const std::string& id) {
    // `try_emplace` keeps an existing letter; a new id gets 'A' plus the current count, so the
    // third distinct id gets 'C'.
    return names.try_emplace(id, static_cast<char>('A' + names.size())).first->second;
  }
  double secs(Instant t) const { return std::chrono::duration<double>(t - start).count(); }
  Instant at(double s) const {
    // Fractional seconds are converted to the aggregator's Duration, so 2.5 maps to start + 2.5 s.
    return start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
  }

  // What the loop does after every step: report the actions, then start a due title probe.
  std::string after_step(const Actions& actions) {
    std::vector<std::string> parts;
    for (const auto& a : actions) {
      // Ids from Prompt and CallEnded are named here, so their letters follow the order in which
      // the actions report them.
      if (const auto* p = std::get_if<Prompt>(&a)) name_of(p->payload.call_id);
      if (const auto* e = std::get_if<CallEnded>(&a)) name_of(e->payload.call_id);
      parts.push_back(describe(a));
    }
    // A probe is handed out once (see ProbeRequestNamesTheCall), so it shows in a row only on the
    // step where it becomes due.
    if (auto probe = agg.take_due_probe(now)) {
      name_of(call()->call_id);
      // Probes are counted per call id so that tests can bound how many probes one call receives.
      ++probes[call()->call_id];
      parts.push_back(fmt::format("probe {}", probe->attempt));
      probe_log.push_back(*probe);
    }
    return join(parts);
  }

  // The loop's timer branch up to `target`, then the clock stands at `target`.
  std::string wait_until(Instant target) {
    std::vector<std::string> parts;
    for (int guard = 0;; ++guard) {
      const auto deadline = agg.next_deadline();
      // The loop stops when there is no deadline or the next one lies past the target. A deadline
      // equal to the target still fires.
      if (!deadline || *deadline > target) break;
      // After 10000 fires the loop gives up, so a timer that never moves forward fails the test
      // instead of hanging it.
      if (guard == 10000) {
        ADD_FAILURE() << "the timer keeps firing at " << secs(now) << "s";
        break;
      }
      // `max` keeps the clock from moving backward when a deadline is already due.
      now = std::max(now, *deadline);
      ++wakes;
      // The tick sees the current recording flag, just as the loop passes it.
      const std::string out = after_step(agg.tick(now, recording));
      // Seconds print without trailing zeros, so a fire at 5 s that prompts reads "@5 prompt zoom
      // zoom 65", and a fire with no action reads "@13 -".
      parts.push_back(fmt::format("@{} {}", secs(now), out.empty() ? "-" : out));
      // The loop must never be handed a deadline it has already passed.
      if (const auto next = agg.next_deadline(); next && *next <= now) {
        ADD_FAILURE() << "deadline " << secs(*next) << "s not after the tick at " << secs(now)
                      << "s";
        break;
      }
    }
    // The clock ends at the target even when no deadline fired.
    now = std::max(now, target);
    return join(parts);
  }

  // The state is rendered as "idle", "ended <platform> <letter>", or "active <app> <letter>"
  // followed by its flags, e.g. "active zoom A prompted confirmed".
  std::string state() {
    return std::visit(
        [&](const auto& s) -> std::string {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Idle>) {
            return "idle";
          } else if constexpr (std::is_same_v<T, EndedCall>) {
            return fmt::format("ended {} {}", s.platform.slug(), name_of(s.call_id));
          } else {
            std::string out = fmt::format("active {} {}", s.app, name_of(s.call_id));
            if (s.prompted) out += " prompted";
            if (s.confirmed) out += " confirmed";
            if (s.dismissed) out += " dismissed";
            if (s.cooldown_deferred) out += " deferred";
            return out;
          }
        },
        agg.state());
  }
};

// One step of a trace.
struct Op {
  std::string what;
  // `run` is null for a wait; `run()` handles a wait through `wait_until` instead of calling it.
  std::function<std::string(Harness&)> run;
  bool is_wait = false;
};

std::optional<std::string> name_opt(const char* name) {
  // A null name becomes nullopt, so a signal can carry no name at all.
  return name ? std::optional<std::string>(name) : std::nullopt;
}

template <class Signal>
Op signal(const char* verb, const char* name, std::optional<std::uint32_t> pid) {
  // The label reads like "mic on zoom 100", with "(no name)" and pid 0 standing for absent values
  // in the trace message only.
  return {
      fmt::format("{} {} {}", verb, name ? name : "(no name)", pid ? *pid : 0),
      [name, pid](Harness& h) {
        // The stream's name and pid are aggregate-initialized into whichever signal type `Signal`
        // is.
        return h.after_step(h.agg.handle_signal(Signal{{name_opt(name), pid}}, h.now, h.recording));
      }};
}
Op mic_on(const char* name, std::optional<std::uint32_t> pid = std::nullopt) {
  return signal<MicStarted>("mic on", name, pid);
}
Op mic_off(const char* name, std::optional<std::uint32_t> pid = std::nullopt) {
  return signal<MicStopped>("mic off", name, pid);
}
Op snd_on(const char* name, std::optional<std::uint32_t> pid = std::nullopt) {
  return signal<RenderStarted>("sound on", name, pid);
}
Op snd_off(const char* name, std::optional<std::uint32_t> pid = std::nullopt) {
  return signal<RenderStopped>("sound off", name, pid);
}
Op title(const char* name, const char* platform, bool weak = false) {
  return {fmt::format("title {} {}", name, platform ? platform : "(none)"), [=](Harness& h) {
            // The fields are the app, the matched platform, the weak flag and the matched title. A
            // null platform means no match, and a match gets the title "window of <platform>".
            TitleResult r{name, name_opt(platform), weak, std::nullopt};
            if (platform) r.title = std::string("window of ") + platform;
            return h.after_step(h.agg.handle_signal(r, h.now, h.recording));
          }};
}
// This is a probe answer that found no meeting title for `name`.
Op no_title(const char* name) { return title(name, nullptr); }
Op wake() {
  return {"wake",
          [](Harness& h) { return h.after_step(h.agg.handle_signal(Wake{}, h.now, h.recording)); }};
}
// A wait advances time through the loop's timer up to the step's instant.
Op wait() { return {"wait", nullptr, true}; }
// Dismisses the current call (or a stale id when there is none).
Op dismiss(bool ignore_app) {
  return {fmt::format("dismiss ignore={}", ignore_app), [=](Harness& h) {
            // With no current call, the made-up id "stale" is dismissed instead.
            const std::string id = h.call() ? h.call()->call_id : "stale";
            return h.after_step(h.agg.dismiss(id, ignore_app, h.now));
          }};
}
Op dismiss_stale() {
  return {"dismiss stale",
          [](Harness& h) { return h.after_step(h.agg.dismiss("not-the-call", false, h.now)); }};
}
Op cooldown_ended() {
  return {"cooldown ended",
          [](Harness& h) { return h.after_step(h.agg.cooldown_ended(h.recording)); }};
}
Op reset() {
  return {"reset", [](Harness& h) { return h.after_step(h.agg.reset_call()); }};
}
Op config(DetectorConfig c) {
  return {"config", [c](Harness& h) { return h.after_step(h.agg.set_config(c)); }};
}
Op recording(bool on) {
  return {fmt::format("recording={}", on), [on](Harness& h) {
            // Only the flag changes; the aggregator sees it at the next signal or tick, so the op
            // itself reports "".
            h.recording = on;
            return std::string();
          }};
}
// What the service does when the prompt was issued during a cooldown.
Op deferred() {
  return {"cooldown deferred", [](Harness& h) {
            // The mark is set only when a call is present, with that call's id.
            if (h.call()) h.agg.mark_cooldown_deferred(h.call()->call_id);
            return std::string();
          }};
}
Op state() {
  return {"state", [](Harness& h) { return h.state(); }};
}
Op holders() {
  return {"holders", [](Harness& h) {
            std::vector<std::string> out;
            // The traces expect the holder labels in alphabetical order, e.g. "mic chrome,
            // discord, slack".
            for (const auto& [label, holder] : h.agg.mic_holders()) out.push_back(label);
            return "mic " + join(out) + "; sound " +
                   join({h.agg.sound_streams().begin(), h.agg.sound_streams().end()});
          }};
}
// The next wake-up the loop would sleep until, in seconds; "none" without one.
Op deadline() {
  return {"deadline", [](Harness& h) {
            const auto d = h.agg.next_deadline();
            // The deadline prints as seconds since start, e.g. "20".
            return d ? fmt::format("{}", h.secs(*d)) : std::string("none");
          }};
}

struct Step {
  double at;  // seconds since the start
  Op op;
  std::string expect;
};

struct Trace {
  const char* name;
  std::vector<Step> steps;
  DetectorConfig config = {};
  UserWhitelist user = {};
};

// Each trace gets a fresh harness with its own settings, and a trace's steps must never go back in
// time.
void run(const std::vector<Trace>& traces) {
  for (const auto& trace : traces) {
    SCOPED_TRACE(trace.name);
    Harness h(trace.config, trace.user);
    for (std::size_t i = 0; i < trace.steps.size(); ++i) {
      const Step& step = trace.steps[i];
      SCOPED_TRACE(fmt::format("step {} at {}s: {}", i + 1, step.at, step.op.what));
      const Instant when = h.at(step.at);
      // ASSERT returns from `run`, so a backward step also skips every later trace.
      ASSERT_GE(when, h.now) << "steps go forward in time";
      std::string got;
      if (step.op.is_wait) {
        // A wait runs the timer fires up to the step's time; every other op first sets the clock
        // to that time.
        got = h.wait_until(when);
      } else {
        h.now = when;
        got = step.op.run(h);
      }
      // Each step's output must match its expected row exactly, including "" when nothing
      // happened.
      EXPECT_EQ(got, step.expect);
    }
  }
}

// ---- starting a call: who is a candidate and what it scores --------------------------------

TEST(AggregatorTrace, CallStartAndScore) {
  // The confidences these rows expect are: meeting program with microphone 60, meeting program
  // with microphone and sound 85, sound only 65 once the sound has lasted 5 s, browser with a
  // strong title 70, browser with microphone, sound and a strong title 95, and 60 for a weak title
  // or a browser that only plays sound. A stream known only by its pid is a candidate that prompts
  // nothing. For sound that stops at 3 s, the wait fires at 5 and at 13, which is 3 plus a 10 s
  // grace, and the candidate is dropped.
  run({
      {"a meeting program with the microphone is prompted at once",
       {
           {0, mic_on("Zoom.exe", 100), "prompt zoom zoom 60"},
           {0, state(), "active zoom A prompted confirmed"},
           {0, deadline(), "none"},
       }},
      {"auto_record is copied from the settings",
       {{0, mic_on("zoom"), "prompt zoom zoom 60 auto"}},
       DetectorConfig{true, true, {}}},
      {"a browser with the microphone waits for a title; a strong one gives 70",
       {
           {0, mic_on("Google Chrome", 7), "probe 1"},
           {0, state(), "active google chrome A"},
           {1, title("google chrome", "meet"), "prompt meet google chrome 70"},
       }},
      {"browser microphone and sound with a strong title gives 95",
       {
           {0, snd_on("google chrome"), "probe 1"},
           // The restart rule brings the next probe forward at once.
           {0, mic_on("google chrome"), "probe 2"},
           {1, title("google chrome", "teams"), "prompt teams google chrome 95"},
       }},
      {"a weak title with a browser microphone gives 60, its sound does not count",
       {
           {0, snd_on("google chrome"), "probe 1"},
           {0, mic_on("google chrome"), "probe 2"},
           {1, title("google chrome", "meet", true), "prompt meet google chrome 60"},
       }},
      {"a browser that only plays sound and shows a strong title gives 60",
       {
           {0, snd_on("firefox"), "probe 1"},
           {1, title("firefox", "telemost"), "prompt telemost firefox 60"},
       }},
      {"a title for another application changes nothing",
       {
           {0, mic_on("firefox"), "probe 1"},
           {1, title("chrome", "meet"), ""},
           {1, state(), "active firefox A"},
       }},
      {"a meeting program replaces an unconfirmed browser candidate, then only holds the mic",
       {
           {0, mic_on("chrome"), "probe 1"},
           {0, state(), "active chrome A"},
           {1, mic_on("slack"), "prompt slack slack 60"},
           {1, state(), "active slack B prompted confirmed"},
           {2, mic_on("discord"), ""},
           {2, state(), "active slack B prompted confirmed"},
           {2, holders(), "mic chrome, discord, slack; sound "},
       }},
      {"own process, no name and no pid, excluded programs change nothing",
       {
           {0, mic_on("zoom", kSelf), ""},
           {0, mic_on(nullptr), ""},
           {0, mic_on("Mirekoda Recorder", 9), ""},
           {0, mic_on("siri", 9), ""},
           {0, snd_on("zoom", kSelf), ""},
           {0, snd_on(nullptr), ""},
           {0, state(), "idle"},
           {0, holders(), "mic ; sound "},
       }},
      {"a stream known only by pid is a candidate that scores 0",
       {
           {0, mic_on(nullptr, 77), ""},
           {0, state(), "active pid:77 A"},
           {0, mic_on("  ", 78), ""},  // a name that normalizes to nothing
           {0, state(), "active pid:78 B"},
           {0, holders(), "mic pid:77, pid:78; sound "},
       }},
      {"sound of an unknown program or of a second program starts nothing",
       {
           {0, snd_on("vlc"), ""},
           {0, state(), "idle"},
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, snd_on("chrome"), ""},
           {1, state(), "active zoom A prompted confirmed"},
       }},
      {"while recording: confirmed but never prompted",
       {
           {0, recording(true), ""},
           {0, mic_on("zoom"), ""},
           {0, state(), "active zoom A confirmed"},
           {1, recording(false), ""},
           {1, snd_on("zoom"), "prompt zoom zoom 85"},
       }},
      {"a sound-only meeting program is prompted when its sound lasts 5 s",
       {
           {0, snd_on("zoom"), ""},
           {0, deadline(), "5"},
           {10, wait(), "@5 prompt zoom zoom 65"},
       }},
      {"a sound-only candidate whose sound stops is dropped silently",
       {
           {0, snd_on("zoom"), ""},
           {3, snd_off("zoom"), ""},
           {30, wait(), "@5 -, @13 -"},
           {30, state(), "idle"},
       }},
      {"a sound-only candidate whose sound returns within the grace is kept",
       {
           {0, snd_on("teams"), ""},
           {1, snd_off("teams"), ""},
           {2, snd_on("teams"), ""},
           {30, wait(), "@5 prompt teams teams 65"},
       }},
  });
}

// ---- browser calls: the title probes and the microphone + sound check ----------------------

TEST(AggregatorTrace, BrowserCalls) {
  // With no matching title, probes come at 0, 3, 8, 15, 30 and 60 s, and after the sixth no
  // deadline is left. A microphone without sound is checked every 10 s from 20 s; sound that
  // starts at 46 confirms the call at the next check, at 50. A microphone released at 17 ends the
  // call at 27, which is 17 plus 10.
  run({
      {"unknown site: probes at 0, 3, 8, 15, 30, 60 s, then gives up",
       {
           {0, snd_on("google chrome", 5), "probe 1"},
           {0, no_title("google chrome"), ""},
           {0, deadline(), "3"},
           {3, wait(), "@3 probe 2"},
           {3, no_title("google chrome"), ""},
           {8, wait(), "@8 probe 3"},
           {8, no_title("google chrome"), ""},
           {15, wait(), "@15 probe 4"},
           {15, no_title("google chrome"), ""},
           {30, wait(), "@30 probe 5"},
           {30, no_title("google chrome"), ""},
           {60, wait(), "@60 probe 6"},
           {60, no_title("google chrome"), ""},
           {600, wait(), ""},
           {600, deadline(), "none"},
           {600, state(), "active google chrome A"},
       }},
      {"a late match after misses still prompts",
       {
           {0, snd_on("firefox"), "probe 1"},
           {0, no_title("firefox"), ""},
           {3, wait(), "@3 probe 2"},
           {4, title("firefox", "meet"), "prompt meet firefox 60"},
           {600, wait(), ""},
       }},
      {"microphone held without sound is checked at 20, 30, 40 s until sound starts",
       {
           {0, mic_on("chrome"), "probe 1"},
           {45, wait(), "@20 -, @30 -, @40 -"},
           {45, deadline(), "50"},
           {46, snd_on("chrome"), ""},
           {55, wait(), "@50 prompt - chrome 60"},
           {55, deadline(), "none"},
       }},
      {"microphone released before the check: the check is dropped and the call ends",
       {
           {0, mic_on("chrome"), "probe 1"},
           {17, mic_off("chrome"), ""},
           {100, wait(), "@20 -, @27 -"},
           {100, state(), "idle"},
       }},
      {"microphone and sound together confirm at 20 s",
       {
           {0, snd_on("yandex-browser"), "probe 1"},
           {1, mic_on("yandex-browser"), "probe 2"},
           {30, wait(), "@21 prompt - yandex-browser 60"},
       }},
  });
}

// ---- the end of a call, the graces and the resume window -----------------------------------

TEST(AggregatorTrace, CallEnd) {
  // The graces these rows expect are 10 s by default, 20 s while recording, and 45 s for a
  // prompted browser call on a known platform other than Meet, or while another program of the
  // same platform plays sound. A call that ends while recording leaves a resume window: it ended
  // at 30, so a signal at 209 is still inside the window but one at 210 closes it, as 30 + 180 =
  // 210.
  run({
      {"prompted call ends 10 s after its microphone stops",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {30, mic_off("zoom"), ""},
           {30, deadline(), "40"},
           {39, wait(), ""},
           {41, wait(), "@40 hide, ended"},
           {41, state(), "idle"},
       }},
      {"a microphone that returns within the grace keeps the call",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {30, mic_off("zoom"), ""},
           {35, mic_on("zoom"), ""},
           {35, deadline(), "none"},
           {100, wait(), ""},
           {100, state(), "active zoom A prompted confirmed"},
       }},
      {"20 s while recording, then the resume window of 180 s",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, recording(true), ""},
           {10, mic_off("zoom"), ""},
           {100, wait(), "@30 hide, ended rec"},
           {100, state(), "ended zoom A"},
           {100, deadline(), "none"},
           {200, mic_on("zoom.us"), "hide"},
           {200, state(), "active zoom.us A prompted confirmed"},
       }},
      {"the resume window closes at the first signal after 180 s",
       {
           {0, recording(true), ""},
           {0, mic_on("zoom"), ""},
           {10, mic_off("zoom"), ""},
           {40, wait(), "@30 ended rec"},
           {209, snd_on("vlc"), ""},
           {209, state(), "ended zoom A"},
           {210, snd_on("vlc"), ""},
           {210, state(), "idle"},
       }},
      {"the resume window closes at the first signal once the recording stopped",
       {
           {0, mic_on("teams"), "prompt teams teams 60"},
           {0, recording(true), ""},
           {5, mic_off("teams"), ""},
           {40, wait(), "@25 hide, ended rec"},
           {50, recording(false), ""},
           {51, mic_on("teams"), "prompt teams teams 60"},
           {51, state(), "active teams B prompted confirmed"},
       }},
      {"another platform's microphone after the end starts a new call",
       {
           {0, recording(true), ""},
           {0, mic_on("zoom"), ""},
           {10, mic_off("zoom"), ""},
           {40, wait(), "@30 ended rec"},
           {50, mic_on("slack"), ""},
           {50, state(), "active slack B confirmed"},
       }},
      {"a browser call confirmed while recording on no known platform leaves no resume window",
       {
           {0, recording(true), ""},
           {0, snd_on("chrome"), "probe 1"},
           {0, mic_on("chrome"), "probe 2"},
           {25, wait(), "@20 -"},
           {25, state(), "active chrome A confirmed"},
           {30, mic_off("chrome"), ""},
           {50, wait(), "@40 ended rec"},
           {50, state(), "idle"},
       }},
      {"45 s for a prompted browser call on a known platform",
       {
           {0, mic_on("chrome"), "probe 1"},
           {1, title("chrome", "teams"), "prompt teams chrome 70"},
           {10, mic_off("chrome"), ""},
           {100, wait(), "@55 hide, ended"},
       }},
      {"10 s for a browser call on Meet",
       {
           {0, mic_on("chrome"), "probe 1"},
           {1, title("chrome", "meet"), "prompt meet chrome 70"},
           {10, mic_off("chrome"), ""},
           {100, wait(), "@20 hide, ended"},
       }},
      {"45 s while another program of the platform plays sound",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, snd_on("cpthost"), ""},
           {10, mic_off("zoom"), ""},
           {100, wait(), "@55 hide, ended"},
       }},
      {"handover: the microphone passes to a program of the same platform, no grace",
       {
           {0, mic_on("zoom", 1), "prompt zoom zoom 60"},
           {1, mic_on("cpthost", 2), ""},
           {2, mic_off("zoom", 1), ""},
           {2, state(), "active cpthost A prompted confirmed"},
           {2, deadline(), "none"},
           {30, mic_off("cpthost", 2), ""},
           {60, wait(), "@40 hide, ended"},
       }},
      {"handover during the grace",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, mic_off("zoom"), ""},
           {5, mic_on("zoom.us"), ""},
           {5, state(), "active zoom.us A prompted confirmed"},
           {60, wait(), ""},
       }},
      {"a program of another platform during the grace does not take over",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, mic_off("zoom"), ""},
           {5, mic_on("slack"), ""},
           {60, wait(), "@11 hide, ended"},
           {60, state(), "idle"},
       }},
      {"an unprompted, unconfirmed call ends silently",
       {
           {0, mic_on("chrome"), "probe 1"},
           {5, mic_off("chrome"), ""},
           {100, wait(), "@15 -"},
       }},
      {"a confirmed call that started while recording ends with its end only",
       {
           {0, recording(true), ""},
           {0, mic_on("zoom"), ""},
           {10, mic_off("zoom"), ""},
           {100, wait(), "@30 ended rec"},
           {100, state(), "ended zoom A"},
       }},
      {"two streams share one holder: the first to stop arms the grace",
       {
           {0, mic_on("zoom", 1), "prompt zoom zoom 60"},
           {0, mic_on("zoom", 2), ""},
           {5, mic_off("zoom", 1), ""},
           {5, holders(), "mic ; sound "},
           {100, wait(), "@15 hide, ended"},
       }},
  });
}

// ---- the user's decisions, sleep, settings and the cooldown --------------------------------

TEST(AggregatorTrace, DecisionsAndControl) {
  // A dismissal at 5 s blocks a new prompt for that program until 65 s, which is 5 + 60. The new
  // calls at 30 and 64 stay unprompted, while the one at 65 is prompted with 85 because the sound
  // started at 6 is still playing. Disabling forgets every stream, so after enabling again only
  // streams that start afterwards count.
  run({
      {"dismissed: no second prompt, the end is still told; same program suppressed for 60 s",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {5, dismiss(false), "hide"},
           {5, state(), "active zoom A prompted confirmed dismissed"},
           {6, snd_on("zoom"), ""},
           {10, mic_off("zoom"), ""},
           {30, wait(), "@20 hide, ended"},
           {30, mic_on("zoom"), ""},
           {30, state(), "active zoom B confirmed"},
           {40, mic_off("zoom"), ""},
           {60, wait(), "@50 -"},
           {64, mic_on("zoom"), ""},
           {65, mic_on("zoom"), "prompt zoom zoom 85"},
       }},
      {"a stale dismissal changes nothing",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, dismiss_stale(), ""},
           {1, state(), "active zoom A prompted confirmed"},
       }},
      {"ignore: the whole family is excluded from then on",
       {
           {0, mic_on("Zoom.exe"), "prompt zoom zoom 60"},
           {1, dismiss(true), "hide, ignored zoom"},
           {1, state(), "idle"},
           {2, mic_on("cpthost"), ""},
           {2, state(), "idle"},
           {2, mic_on("slack"), "prompt slack slack 60"},
       }},
      {"sleep: everything is forgotten and a shown prompt hidden",
       {
           {0, snd_on("chrome"), "probe 1"},
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {0, holders(), "mic zoom; sound chrome"},
           {10, wake(), "hide"},
           {10, state(), "idle"},
           {10, holders(), "mic ; sound "},
           {10, wake(), ""},
       }},
      {"sleep during an unprompted candidate hides nothing",
       {
           {0, mic_on("chrome"), "probe 1"},
           {1, wake(), ""},
           {1, state(), "idle"},
       }},
      {"cancelled recording resets the call",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, reset(), "hide"},
           {1, state(), "idle"},
           {2, mic_on("chrome"), "probe 1"},
           {3, reset(), ""},
           {3, state(), "idle"},
       }},
      {"disabling hides the prompt and stops everything; enabling learns only new streams",
       {
           {0, snd_on("vlc"), ""},
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, config({false, false, {}}), "hide"},
           {1, state(), "idle"},
           {1, holders(), "mic ; sound "},
           {2, mic_on("slack"), ""},
           {2, snd_on("vlc"), ""},
           {2, wake(), ""},
           {2, state(), "idle"},
           {2, holders(), "mic ; sound "},
           {3, config({true, false, {}}), ""},
           {3, state(), "idle"},
           {4, mic_on("slack"), "prompt slack slack 60"},
       }},
      {"disabling an unprompted candidate returns nothing",
       {
           {0, mic_on("chrome"), "probe 1"},
           {1, config({false, false, {}}), ""},
           {1, state(), "idle"},
       }},
      {"new settings that stay enabled keep the call",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {1, config({true, true, {"slack"}}), ""},
           {1, state(), "active zoom A prompted confirmed"},
           {2, mic_on("slack"), ""},
           {2, holders(), "mic zoom; sound "},
       }},
      {"cooldown ended: re-prompt once, not while recording",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {0, cooldown_ended(), ""},  // the prompt was not deferred
           {0, deferred(), ""},
           {1, recording(true), ""},
           {1, cooldown_ended(), ""},
           {1, state(), "active zoom A prompted confirmed deferred"},
           {2, recording(false), ""},
           {2, snd_on("zoom"), ""},
           {3, cooldown_ended(), "prompt zoom zoom 85 resumed"},
           {3, state(), "active zoom A prompted confirmed"},
           {4, cooldown_ended(), ""},
       }},
      {"cooldown ended after a dismissal does not re-prompt",
       {
           {0, mic_on("zoom"), "prompt zoom zoom 60"},
           {0, deferred(), ""},
           {1, dismiss(false), "hide"},
           {2, cooldown_ended(), ""},
       }},
  });
}

// ---- the two bounds of the loop: title probes per call and wake-ups ------------------------

TEST(AggregatorTrace, ProbeAndWakeBounds) {
  // Neither a dismissed nor a prompted call's pending probe arms a deadline. After six probes,
  // restarting the microphone brings no probe forward, and the only deadline left is the
  // microphone + sound check at 20 s.
  run({
      {"a dismissed call's pending probe does not wake the loop",
       {
           {0, snd_on("chrome"), "probe 1"},
           {0, no_title("chrome"), ""},
           {1, dismiss(false), "hide"},
           {1, deadline(), "none"},
           {100, wait(), ""},
       }},
      {"a prompted call's pending probe does not wake the loop",
       {
           {0, snd_on("chrome"), "probe 1"},
           {1, no_title("chrome"), ""},
           {2, title("chrome", "meet"), "prompt meet chrome 60"},
           {2, deadline(), "none"},
           {100, wait(), ""},
       }},
      {"a restart after the sixth probe does not bring a probe forward",
       {
           {0, snd_on("chrome"), "probe 1"},
           {0, mic_on("chrome"), "probe 2"},
           {0, mic_off("chrome"), ""},
           {0, mic_on("chrome"), "probe 3"},
           {0, mic_off("chrome"), ""},
           {0, mic_on("chrome"), "probe 4"},
           {0, mic_off("chrome"), ""},
           {0, mic_on("chrome"), "probe 5"},
           {0, mic_off("chrome"), ""},
           {0, mic_on("chrome"), "probe 6"},
           {0, mic_off("chrome"), ""},
           {0, mic_on("chrome"), ""},
           {0, no_title("chrome"), ""},  // the give-up
           {0, deadline(), "20"},
       }},
  });
}

TEST(Aggregator, FlappingMicrophoneGetsAtMostSixProbes) {
  Harness h;
  // The microphone starts at 4i and stops at 4i + 2. Each 2 s gap lies inside the grace, so the
  // same call lives throughout while every restart tries to bring a probe forward.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const double t = i * 4;
    h.now = h.at(t);
    h.after_step(h.agg.handle_signal(MicStarted{{"chrome", 9}}, h.now, false));
    h.after_step(h.agg.handle_signal(TitleResult{"chrome", std::nullopt, false, std::nullopt},
                                     h.now, false));
    h.wait_until(h.at(t + 2));
    h.after_step(h.agg.handle_signal(MicStopped{{"chrome", 9}}, h.now, false));
    h.wait_until(h.at(t + 4));
  }
  ASSERT_EQ(h.names.size(), 1u) << "one call throughout";
  // Despite 100 restarts, the call received exactly six probes.
  EXPECT_EQ(h.probes.begin()->second, 6);
  EXPECT_EQ(h.call()->title_attempts, 6);
}

TEST(Aggregator, TenMinuteBrowserCallCostsFewWakeUps) {
  Harness h;
  // Sound plus microphone from the same browser; since no title ever matches, the call can only be
  // confirmed by its shape at 20 s.
  h.after_step(h.agg.handle_signal(RenderStarted{{"chrome", 9}}, h.now, false));
  h.after_step(h.agg.handle_signal(MicStarted{{"chrome", 9}}, h.now, false));
  // Every probe finds nothing; the call is confirmed by its shape at 20 s.
  std::size_t answered = 0;
  for (int s = 1; s <= 600; ++s) {
    // Every probe handed out so far is answered before the clock moves on, as a real probe would
    // be.
    for (; answered < h.probe_log.size(); ++answered) {
      h.after_step(h.agg.handle_signal(TitleResult{"chrome", std::nullopt, false, std::nullopt},
                                       h.now, false));
    }
    h.wait_until(h.at(s));
  }
  EXPECT_TRUE(h.call()->prompted);
  // Across 600 one-second waits the timer woke the loop at most six times, so it does not poll
  // every second.
  EXPECT_LE(h.wakes, 6);
  EXPECT_LE(h.probe_log.size(), 6u);
}

// Random signals from a few programs, with the loop's timer between them: after every tick and
// probe the next deadline lies ahead, and no call gets more than six probes.
TEST(Aggregator, RandomTracesKeepTheLoopBounds) {
  const char* names[] = {"chrome", "zoom", "cpthost", "firefox", "slack", "vlc"};
  // Fixed seeds make every random trace repeatable; a failure names its seed through SCOPED_TRACE.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Harness h;
    double t = 0;
    for (int i = 0; i < 400; ++i) {
      // Steps fall 0 to 4 s apart in millisecond steps, so they land both inside and outside the
      // graces.
      t += std::uniform_int_distribution<int>(0, 4000)(rng) / 1000.0;
      h.wait_until(h.at(t));
      const char* name = names[rng() % std::size(names)];
      // Three pids per name let streams of the same program overlap and stop one by one.
      const std::uint32_t pid = 100 + rng() % 3;
      // Twelve cases weight the signals: microphone starts and stops twice as often as sound, and
      // title answers twice as often as the rare events.
      switch (rng() % 12) {
        case 0:
        case 1:
          h.after_step(h.agg.handle_signal(MicStarted{{name, pid}}, h.now, h.recording));
          break;
        case 2:
        case 3:
          h.after_step(h.agg.handle_signal(MicStopped{{name, pid}}, h.now, h.recording));
          break;
        case 4:
          h.after_step(h.agg.handle_signal(RenderStarted{{name, pid}}, h.now, h.recording));
          break;
        case 5:
          h.after_step(h.agg.handle_signal(RenderStopped{{name, pid}}, h.now, h.recording));
          break;
        case 6:
        case 7: {
          std::optional<std::string> platform;
          if (rng() % 4 == 0) platform = "meet";
          h.after_step(h.agg.handle_signal(TitleResult{name, platform, rng() % 2 == 0, {}}, h.now,
                                           h.recording));
          break;
        }
        case 8:
          if (h.call()) h.after_step(h.agg.dismiss(h.call()->call_id, rng() % 4 == 0, h.now));
          break;
        case 9:
          h.recording = !h.recording;
          break;
        case 10:
          if (rng() % 5 == 0) h.after_step(h.agg.handle_signal(Wake{}, h.now, h.recording));
          break;
        case 11:
          h.after_step(h.agg.cooldown_ended(h.recording));
          break;
      }
      // Ignoring grows the list for good; start afresh now and then.
      if (rng() % 50 == 0) h.agg.set_config({});
    }
    // A final hour lets every pending deadline fire, and `wait_until` itself fails on a deadline
    // that does not move ahead.
    h.wait_until(h.at(t + 3600));
    // No call received more than six probes.
    for (const auto& [id, n] : h.probes) EXPECT_LE(n, 6) << id;
  }
}

TEST(Aggregator, ProbeRequestNamesTheCall) {
  Harness h;
  // The path and the case are normalized, so "/usr/bin/Firefox" becomes the app "firefox" with the
  // Firefox browser kind.
  h.after_step(h.agg.handle_signal(MicStarted{{"/usr/bin/Firefox", 321}}, h.now, false));
  ASSERT_EQ(h.probe_log.size(), 1u);
  const ProbeRequest& p = h.probe_log[0];
  EXPECT_EQ(p.app, "firefox");
  EXPECT_EQ(p.pid, 321u);
  EXPECT_EQ(p.browser, BrowserKind::Firefox);
  EXPECT_EQ(p.attempt, 1);
  // Taking the probe clears `title_probe_at`, and a second take at the same instant yields
  // nothing.
  EXPECT_FALSE(h.call()->title_probe_at.has_value());
  EXPECT_FALSE(h.agg.take_due_probe(h.now).has_value()) << "taken once";

  // A meeting program never asks for titles.
  Harness vc;
  // A meeting program's sound starts no title probe.
  vc.after_step(vc.agg.handle_signal(RenderStarted{{"zoom", 1}}, vc.now, false));
  EXPECT_TRUE(vc.probe_log.empty());
}

TEST(Aggregator, MatchedTitleAndPlatformAreKept) {
  Harness h;
  h.after_step(h.agg.handle_signal(MicStarted{{"chrome", 1}}, h.now, false));
  // A platform name the aggregator does not know is kept as VcPlatform::other, together with the
  // matched title and the weak flag.
  h.agg.handle_signal(TitleResult{"chrome", "Acme Meet", true, "Standup - Acme Meet"}, h.now,
                      false);
  ASSERT_NE(h.call(), nullptr);
  EXPECT_EQ(h.call()->matched_title, "Standup - Acme Meet");
  EXPECT_EQ(h.call()->platform, VcPlatform::other("Acme Meet"));
  EXPECT_TRUE(h.call()->title_weak);
}

TEST(Aggregator, CallIdsAreFreshUuids) {
  Harness h;
  const auto first = h.agg.handle_signal(MicStarted{{"zoom", 1}}, h.now, false);
  ASSERT_EQ(first.size(), 1u);
  const std::string id = std::get<Prompt>(first[0]).payload.call_id;
  // The id is a 36-character UUID whose version digit, at index 14, is '4'.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id, h.call()->call_id);
  // Wake forgets the call, so the next microphone start receives a new id.
  h.agg.handle_signal(Wake{}, h.now, false);
  h.agg.handle_signal(MicStarted{{"zoom", 1}}, h.now, false);
  EXPECT_NE(h.call()->call_id, id);
}

TEST(Aggregator, IgnoreAppendsAFamilyOnlyOnceButReportsEachTime) {
  Harness h;
  h.after_step(h.agg.handle_signal(MicStarted{{"chrome", 1}}, h.now, false));
  // The page's list names the family another way after the call began.
  h.agg.set_config({true, false, {"Google Chrome"}});
  const Actions out = h.agg.dismiss(h.call()->call_id, true, h.now);
  // Ignoring still hides the prompt and reports the family "chrome", even though the list already
  // names it as "Google Chrome".
  EXPECT_EQ(out, (Actions{HidePrompt{}, AppIgnored{"chrome"}}));
  EXPECT_EQ(h.agg.config().ignored_apps, std::vector<std::string>{"Google Chrome"});

  Harness fresh;
  fresh.agg.handle_signal(MicStarted{{"Zoom.exe", 1}}, fresh.now, false);
  fresh.agg.dismiss(fresh.call()->call_id, true, fresh.now);
  // "Zoom.exe" is stored in the ignore list as the family "zoom".
  EXPECT_EQ(fresh.agg.config().ignored_apps, std::vector<std::string>{"zoom"});
}

TEST(Aggregator, DisabledFromTheStartChangesNothing) {
  Harness h({false, false, {}});
  // While disabled, signals return nothing and are not tracked at all, so no holders, no streams
  // and no deadline remain.
  EXPECT_TRUE(h.agg.handle_signal(MicStarted{{"zoom", 1}}, h.now, false).empty());
  EXPECT_TRUE(h.agg.handle_signal(RenderStarted{{"zoom", 1}}, h.now, false).empty());
  EXPECT_TRUE(h.agg.mic_holders().empty());
  EXPECT_TRUE(h.agg.sound_streams().empty());
  EXPECT_EQ(h.agg.next_deadline(), std::nullopt);
}

// ---- log lines -----------------------------------------------------------------------------

TEST(AggregatorLog, LinesOfACall) {
  testing::LogCapture logs;
  Harness h;
  // Every signal goes through `after_step`, so due probes are taken just as the loop would take
  // them.
  auto sig = [&](RawSignal s) { h.after_step(h.agg.handle_signal(s, h.now, h.recording)); };
  sig(MicStarted{{"Zoom.exe", 12}});
  sig(MicStarted{{"cpthost", std::nullopt}});
  sig(MicStopped{{"zoom", 12}});
  // Recording is on when cpthost releases the microphone, which is why the log expects the 20 s
  // grace.
  h.recording = true;
  sig(MicStopped{{"cpthost", std::nullopt}});
  // The call ends at 20 (release at 0 + 20), and the microphone at 100 falls inside the resume
  // window, so it is logged as a resume.
  h.wait_until(h.at(100));
  sig(MicStarted{{"zoom", 13}});
  h.recording = false;
  sig(RenderStarted{{"vlc", 2}});
  // The quote in the name is escaped when the name is logged.
  sig(MicStarted{{"we\"ird", 3}});
  h.agg.dismiss(h.call()->call_id, false, h.now);
  h.agg.reset_call();
  sig(MicStarted{{"slack", 4}});
  h.agg.mark_cooldown_deferred(h.call()->call_id);
  h.agg.cooldown_ended(false);
  h.agg.reset_call();

  // Only Info lines from the calldetect target are compared; the sound of "vlc" logs nothing at
  // that level.
  EXPECT_EQ(logs.messages_from(kLog, logging::Level::Info),
            (std::vector<std::string>{
                R"(calldetect: mic captured by "zoom" (pid=Some(12), owner=VcApp(Zoom)))",
                R"(calldetect: candidate "zoom" (owner=VcApp(Zoom), by_mic=true, renders=false))",
                R"(calldetect: mic captured by "cpthost" (pid=None, owner=VcApp(Zoom)))",
                R"(calldetect: mic released by "zoom")",
                R"(calldetect: call handover "zoom" -> "cpthost" (same platform))",
                R"(calldetect: mic released by "cpthost")",
                R"(calldetect: call-end grace 20s armed for "cpthost")",
                R"(calldetect: call ended (prompted=true, recording_active=true))",
                R"(calldetect: mic captured by "zoom" (pid=Some(13), owner=VcApp(Zoom)))",
                R"(calldetect: call resumed by "zoom" after false end)",
                R"(calldetect: mic captured by "we\"ird" (pid=Some(3), owner=Unknown))",
                R"(calldetect: prompt dismissed for "zoom" (ignore_app=false))",
                R"(calldetect: call candidate reset after user cancel)",
                R"(calldetect: mic captured by "slack" (pid=Some(4), owner=VcApp(Slack)))",
                R"(calldetect: candidate "slack" (owner=VcApp(Slack), by_mic=true, renders=false))",
                R"(calldetect: cooldown ended, re-prompting "slack")",
                R"(calldetect: call candidate reset after user cancel)",
            }));
}

TEST(AggregatorLog, LinesOfABrowserCall) {
  testing::LogCapture logs;
  Harness h;
  auto sig = [&](RawSignal s) { h.after_step(h.agg.handle_signal(s, h.now, false)); };
  sig(RenderStarted{{"chrome", 1}});
  for (int i = 0; i < 6; ++i) {
    sig(TitleResult{"chrome", std::nullopt, false, std::nullopt});
    // Each wait of 31 s passes the next probe time, so the six no-match answers use up all six
    // probes and log the give-up line once.
    h.wait_until(h.now + 31s);
  }
  sig(MicStarted{{"chrome", 1}});
  // The microphone joins the browser's sound, and 20 s later the call is confirmed by its shape.
  h.wait_until(h.now + 20s);
  sig(Wake{});
  sig(RenderStarted{{"vlc", 2}});
  EXPECT_EQ(
      logs.messages_from(kLog, logging::Level::Info),
      (std::vector<std::string>{
          R"(calldetect: candidate "chrome" (owner=Browser(Chrome), by_mic=false, renders=true))",
          R"(calldetect: titles for "chrome": no match after 6 attempts)",
          R"(calldetect: mic captured by "chrome" (pid=Some(1), owner=Browser(Chrome)))",
          R"(calldetect: browser call shape confirmed for "chrome" (mic + sound))",
      }));
}

}  // namespace
}  // namespace mk::calldetect

// state/subscription_limits.hpp: what the user's subscription allows the running recording.
//
// `SubscriptionLimits` turns the backend's subscription state and plan list into two values that
// the recorder reads while it records: the longest allowed recording in milliseconds (0 = no limit)
// and whether the current plan is the free plan. Both live in shared atomic cells
// (`PlanLimitHandles`) so the recorder's threads read them without a lock and a change of plan
// takes effect during a recording.
//
// The personal space has two names: none (how the page reads its subscription) and its workspace
// id (how the page names it as a recording target). Once the workspace list has told the id
// (`note_workspaces`), both name one space here: one key per space.
//
// Every operation may run on any thread and none fails. Locks, always taken in this order and only
// `recompute` holds two at once: `state` before `plans`. A lock left poisoned by a failed holder
// stops the next taker ("subscription state lock", "subscription plans lock", "recording org lock",
// "org states lock", "personal org lock").
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/models/library.hpp"
#include "api/models/subscription.hpp"
#include "audio/limits.hpp"
#include "core/rw_cell.hpp"
#include "rt/clock.hpp"

namespace mk {

// Which workspace the running recording counts against.
struct RecordingOrg {
  enum class Kind : std::uint8_t { NotSet, Personal, Workspace };
  Kind kind = Kind::NotSet;
  std::string workspace_id;  // only for Workspace

  friend bool operator==(const RecordingOrg&, const RecordingOrg&) = default;
};

class SubscriptionLimits {
 public:
  // The length limit without a subscription, and for the "free" plan when no plan says otherwise.
  static constexpr std::uint64_t kDefaultMaxRecordingMs = 1'800'000;

  // Starts with no state and no plans and recomputes at once (1800000 ms, free plan). `clock`
  // gives the time `apply_state` records and must outlive the limits.
  explicit SubscriptionLimits(const rt::Clock& clock = rt::system_clock());

  SubscriptionLimits(const SubscriptionLimits&) = delete;
  SubscriptionLimits& operator=(const SubscriptionLimits&) = delete;

  // Derives both cells from the state, the cached plans and `system_off`.
  void recompute();

  // Caches a copy of the plan list (an empty list counts as cached) and recomputes.
  void apply_plans(const std::vector<api::models::SubscriptionPlan>& plans);
  bool plans_cached() const;

  // Remembers the state for `org` (none = the personal space) and, unless a running recording
  // counts against another workspace, makes it the current state, records the time and recomputes.
  // True when it became the current state.
  bool apply_state(const std::optional<std::string>& org,
                   const api::models::SubscriptionState& state);

  // The plan-limit poller's path: makes `state` current unless a command applied one less than
  // 10 s before `now_unix_secs` (0 when the clock is unreadable). Neither remembers the state per
  // workspace nor records the time. True when it became the current state.
  bool apply_state_from_poller_at(const api::models::SubscriptionState& state,
                                  std::uint64_t now_unix_secs);

  // Stores a copy of the state for `org` (none and the empty text are the same key).
  void remember_org_state(const std::optional<std::string>& org,
                          const api::models::SubscriptionState& state);

  // Learns the personal space's workspace id from the user's workspace list: the first workspace
  // of type "personal" owned by `user_id` (none: the id is forgotten).
  void note_workspaces(const std::vector<api::models::Organization>& workspaces,
                       std::optional<std::int64_t> user_id);
  // Whether `org` names the personal space: none, or its workspace id once known. "" is not it.
  bool is_personal(const std::optional<std::string>& org) const;

  // Called when a recording starts: it counts against `org`, or the personal space when none.
  void set_recording_org(std::optional<std::string> org);
  // Called when a recording ends in any way.
  void clear_recording_org();
  RecordingOrg recording_org() const;

  // Whether the pause after a limit-ended recording applies to recordings in `org`.
  bool cooldown_applies_for(const std::optional<std::string>& org) const;

  // Turns all plan limits off (or back on) and recomputes.
  void set_system_off(bool off);
  bool system_off() const { return system_off_.load(); }

  // Forgets everything learnt from the signed-in user (the state, the cached plans, the states per
  // workspace, the personal space's id and the time of the last apply) and recomputes, so one
  // user's plan never applies to the next. `system_off` and the recording workspace stay.
  void clear_for_sign_out();

  // The two shared cells, for the recorder.
  PlanLimitHandles handles() const { return {max_recording_ms_, free_plan_}; }
  std::uint64_t max_recording_ms() const { return max_recording_ms_->load(); }
  bool free_plan() const { return free_plan_->load(); }

 private:
  using State = api::models::SubscriptionState;
  using Plans = std::vector<api::models::SubscriptionPlan>;

  const rt::Clock& clock_;

  RwCell<std::optional<State>> state_{"subscription state lock"};
  RwCell<std::optional<Plans>> plans_{"subscription plans lock"};
  const std::shared_ptr<std::atomic<std::uint64_t>> max_recording_ms_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::shared_ptr<std::atomic<bool>> free_plan_ = std::make_shared<std::atomic<bool>>(true);
  RwCell<RecordingOrg> recording_org_{"recording org lock"};
  RwCell<std::map<std::string, State>> org_states_{"org states lock"};
  RwCell<std::string> personal_org_{"personal org lock"};  // empty: not known
  std::atomic<std::uint64_t> state_applied_at_{0};         // unix seconds; 0 = clock unreadable
  std::atomic<bool> system_off_{false};

  // The key of `org` in `org_states_`: "" for the personal space.
  std::string key_of(const std::optional<std::string>& org) const;

  // Serializes recompute's read-and-store, so a recompute that read an older state cannot store
  // its result after one that read a newer state.
  std::mutex recompute_mu_;
};

}  // namespace mk

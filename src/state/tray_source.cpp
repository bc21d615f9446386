/*
 * Builds the tray's data source from four closures. Three of them lock the weak `AppState` handle
 * on each call, copy out what the tray shows and return empty defaults once the state is gone. The
 * fourth reads the wall clock through the captured `clock` reference.
 */
#include "state/tray_source.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cooldown/cooldown.hpp"
#include "state/app_state.hpp"

namespace mk {

tray::Source tray_source(std::weak_ptr<AppState> state, const rt::Clock& clock) {
  tray::Source source;
  source.read = [state]() -> tray::menu::Inputs {
    std::shared_ptr<AppState> s = state.lock();
    if (!s) return {};
    tray::menu::Inputs in;
    in.authenticated = s->authenticated.load();
    in.recording_status = s->recording_status.load();
    in.locale = s->locale->get();
    // With no cooldown object the remaining time counts as zero, so the minutes are computed from
    // 0 with "applies" false.
    std::uint64_t remaining = s->recording_cooldown ? s->recording_cooldown->remaining_ms() : 0;
    // Read apart from the cooldown: the two readings are independent.
    std::optional<std::string> org = s->default_target_org->get();
    in.cooldown_minutes = tray::menu::cooldown_minutes(
        remaining, remaining > 0 && s->subscription_limits.cooldown_applies_for(org));
    return in;
  };
  source.update_install = [state]() -> tray::UpdateInstall {
    std::shared_ptr<AppState> s = state.lock();
    if (!s) return {};
    return {.installing = s->update_installing.load(),
            .started_at = s->update_install_started_at.load()};
  };
  source.busy_snapshot = [state]() -> std::vector<busy::BusySnapshot> {
    std::shared_ptr<AppState> s = state.lock();
    // A missing busy registry reads as no busy work, just like a state that is gone.
    if (!s || !s->busy_registry) return {};
    return s->busy_registry->snapshot();
  };
  source.unix_now = [&clock] { return rt::unix_seconds(clock); };
  return source;
}

}  // namespace mk

// state/tray_source.hpp: what the tray reads of the application state.
#pragma once

#include <memory>

#include "rt/clock.hpp"
#include "tray/tray.hpp"

namespace mk {

class AppState;

// The tray's view of `state`: the sign-in flag, the recording status, a copy of the locale and
// the cooldown minutes (the cooldown's remaining time when the limits say it applies to the
// default workspace), the update install, the busy registry and the wall clock of `clock`. Holds
// the state weakly; a state that is gone reads as signed out and idle. `clock` must outlive the
// source.
tray::Source tray_source(std::weak_ptr<AppState> state, const rt::Clock& clock);

}  // namespace mk

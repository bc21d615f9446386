/*
 * Answers whether `id` names the session now in the recording slot while the status is recording
 * (1) or paused (2).
 */
#include <mutex>

#include "audio/session.hpp"
#include "commands/recording/env.hpp"
#include "state/app_state.hpp"

namespace mk::commands::recording {

bool recording_is_current(AppState& state, std::string_view id) {
  // The status is read before the slot's lock is taken, so the two may come from slightly
  // different moments.
  const std::uint8_t status = state.recording_status.load();
  std::lock_guard lock(state.recording_session.mu);
  const auto& session = state.recording_session.session;
  return (status == 1 || status == 2) && session && session->id() == id;
}

}  // namespace mk::commands::recording

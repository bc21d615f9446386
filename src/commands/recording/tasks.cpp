// Placeholder bodies; the tasks beside a recording replace them.
#include "commands/recording/tasks.hpp"

#include <sys/statvfs.h>

#include "state/app_state.hpp"

namespace mk::commands::recording {

void spawn_system_audio_watch(const Env&, std::string) {}

void spawn_plan_limit_poller(const Env&, std::string, std::optional<std::string>) {}

void spawn_free_space_poller(const Env&, std::string, std::filesystem::path, FreeSpaceCell) {}

bool cooldown_applies_fresh(const Env& env, const std::optional<std::string>& target_org_guid) {
  return env.state->subscription_limits.cooldown_applies_for(target_org_guid);
}

std::uint64_t measure_free_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

}  // namespace mk::commands::recording

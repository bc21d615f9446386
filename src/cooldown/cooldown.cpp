#include "cooldown/cooldown.hpp"

#include <utility>

#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace mk::cooldown {

CooldownFile load_file(const std::filesystem::path& path) {
  std::string text;
  if (fs::read_file(path, text)) return {};
  // The record reader passes over unknown keys without checking their texts; a file with
  // invalid UTF-8 anywhere is refused as a whole, as before.
  if (!utf8::is_valid(text)) return {};
  auto file = json::read_value<CooldownFile>(text);
  if (!file.ok()) return {};
  return std::move(file).value();
}

RecordingCooldown::RecordingCooldown(CooldownFile file, std::filesystem::path path,
                                     std::shared_ptr<api::ServerClock> clock)
    : path_(std::move(path)), clock_(std::move(clock)), core_{std::move(file), std::nullopt} {}

CooldownFile RecordingCooldown::file() const {
  std::lock_guard lock(mu_);
  return core_.file;
}

// Placeholder bodies until the cooldown itself lands.
std::uint64_t RecordingCooldown::remaining_ms() const { return 0; }
void RecordingCooldown::arm(const std::string&, std::uint64_t) {}
void RecordingCooldown::disarm(const std::string&) {}
audio::CooldownOutcome RecordingCooldown::finish(const Emit&, const std::string&) { return {}; }
void RecordingCooldown::discard(const Emit&, const std::string&) {}
bool RecordingCooldown::started_in_cooldown(const std::string&, std::int64_t) const {
  return false;
}

}  // namespace mk::cooldown

#include "cooldown/cooldown.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mk::cooldown {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kKnownKeys = {"recording_id", "armed", "until_utc_ms",
                                                        "server_offset_ms"};

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// A JSON integer that fits in a signed 64-bit number; floats and larger numbers do not.
std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<CooldownFile> parse(const std::string& text) {
  // The JSON library keeps the last of duplicate keys; the record refuses a repeated field.
  bool duplicate = false;
  std::vector<std::string> seen;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (auto known : kKnownKeys) {
        if (key != known) continue;
        for (const auto& s : seen) duplicate = duplicate || s == key;
        seen.push_back(key);
      }
    }
    return true;
  };
  json doc = json::parse(text, on_event, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  CooldownFile file;
  auto armed = doc.find("armed");
  auto until = doc.find("until_utc_ms");
  if (armed == doc.end() || !armed->is_boolean() || until == doc.end()) return std::nullopt;
  file.armed = armed->get<bool>();
  auto until_ms = as_i64(*until);
  if (!until_ms) return std::nullopt;
  file.until_utc_ms = *until_ms;

  if (auto id = doc.find("recording_id"); id != doc.end() && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    file.recording_id = id->get<std::string>();
  }
  if (auto off = doc.find("server_offset_ms"); off != doc.end() && !off->is_null()) {
    auto offset = as_i64(*off);
    if (!offset) return std::nullopt;
    file.server_offset_ms = *offset;
  }
  return file;
}

}  // namespace

CooldownFile load_file(const std::filesystem::path& path) {
  auto text = read_all(path);
  if (!text) return {};
  return parse(*text).value_or(CooldownFile{});
}

RecordingCooldown::RecordingCooldown(CooldownFile file, std::filesystem::path path,
                                     std::shared_ptr<api::ServerClock> clock)
    : path_(std::move(path)), clock_(std::move(clock)), core_{std::move(file), std::nullopt} {}

CooldownFile RecordingCooldown::file() const {
  std::lock_guard lock(mu_);
  return core_.file;
}

}  // namespace mk::cooldown

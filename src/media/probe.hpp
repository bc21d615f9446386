// media/probe.hpp: what a media file holds — audio streams and their codec, real video (not
// cover art), the container's duration — as the probe tool "ffprobe" reports it.
//
//   auto probed = media::probe::probe(path);
//   if (auto* info = std::get_if<ProbeInfo>(&probed)) use(info->duration_seconds);
//
// Each call runs one child process beside the executable (media/sidecar.hpp) and reads it to its
// end, 60 s at most. Blocks its thread (the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mk::media::probe {

struct ProbeInfo {
  std::optional<double> duration_seconds;
  std::optional<std::string> audio_codec;
  std::uint32_t audio_streams = 0;
  bool has_video = false;

  friend bool operator==(const ProbeInfo&, const ProbeInfo&) = default;
};

struct ProbeError {
  enum class Kind : std::uint8_t { SidecarUnavailable, Rejected, Crashed };
  Kind kind = Kind::Crashed;
  std::string reason;  // Crashed: "crash" or "timeout"
  std::optional<std::int32_t> exit_code;
  bool not_started = false;  // Crashed: the tool could not be started at all (not in log_text)

  // "SidecarUnavailable", "Rejected { exit_code: Some(1) }",
  // "Crashed { reason: \"timeout\", exit_code: None }".
  std::string log_text() const;

  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

using ProbeResult = std::variant<ProbeInfo, ProbeError>;

inline constexpr std::chrono::seconds kProbeLimit{60};

// Never fails otherwise; logs its own warnings. A relative path is taken from the working folder.
// Anything but a regular file (a device, a pipe, a file of /proc) is Rejected without an exit
// code, and the tool is not run.
ProbeResult probe(const std::filesystem::path& file);
// As `probe`, killing the tool after `limit` (tests use a short one).
ProbeResult probe(const std::filesystem::path& file, std::chrono::steady_clock::duration limit);

// As `probe`, but answers at once with the findings of an earlier successful probe of the same,
// unchanged file by the same tool (device, inode, size, modification and change times of both).
// The extraction uses it: the page has just pre-checked the file it extracts, and starting the
// probe tool again costs more than copying an hour of sound.
ProbeResult probe_reusing(const std::filesystem::path& file);

namespace detail {
// The duration text as a number: decimal, with an optional sign, "inf", "infinity" and "nan" in
// any case; none for anything else.
std::optional<double> parse_duration(std::string_view text);
// Appends one piece of the tool's error output (invalid UTF-8 repaired) while the kept text is
// shorter than 500 bytes; later pieces are dropped.
void keep_error_piece(std::string& kept, std::string_view piece);
}  // namespace detail

}  // namespace mk::media::probe

// The media probe: "ffprobe" beside the executable, its JSON read into strict records.
#include "media/probe.hpp"

#include <sys/stat.h>

#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "media/sidecar.hpp"

namespace mk::media::probe {

// The parts of the tool's output that are read; every other key is skipped.
struct FfprobeDisposition {
  std::uint8_t attached_pic = 0;
};
MK_RECORD(FfprobeDisposition, MK_DEFAULT(attached_pic))

struct FfprobeStream {
  std::optional<std::string> codec_type;
  std::optional<std::string> codec_name;
  FfprobeDisposition disposition;
};
MK_RECORD(FfprobeStream, MK_FIELD(codec_type), MK_FIELD(codec_name), MK_DEFAULT(disposition))

struct FfprobeFormat {
  std::optional<std::string> duration;
};
MK_RECORD(FfprobeFormat, MK_FIELD(duration))

struct FfprobeOutput {
  std::vector<FfprobeStream> streams;
  std::optional<FfprobeFormat> format;
};
MK_RECORD(FfprobeOutput, MK_DEFAULT(streams), MK_FIELD(format))

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::media::probe";
constexpr std::size_t kStderrKeep = 500;

ProbeInfo findings(const FfprobeOutput& out) {
  ProbeInfo info;
  for (const auto& s : out.streams) {
    if (!s.codec_type) continue;
    if (*s.codec_type == "audio") {
      ++info.audio_streams;
      if (!info.audio_codec && s.codec_name) info.audio_codec = s.codec_name;
    } else if (*s.codec_type == "video") {
      if (s.disposition.attached_pic == 0) info.has_video = true;
    }
  }
  if (out.format && out.format->duration) {
    info.duration_seconds = detail::parse_duration(*out.format->duration);
  }
  return info;
}

// The identity of one file's state: device, inode, size and both change times; none when it
// cannot be read.
std::optional<std::string> identity(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// What remembered findings are filed under: the tool's state and the file's.
std::optional<std::string> findings_key(const std::filesystem::path& tool,
                                        const std::filesystem::path& file) {
  auto t = identity(tool);
  auto f = identity(std::filesystem::absolute(file));
  if (!t || !f) return std::nullopt;
  return *t + "|" + *f;
}

constexpr std::size_t kKnownFindings = 64;

struct KnownFindings {
  std::mutex mu;
  std::deque<std::pair<std::string, ProbeInfo>> entries;  // oldest first; guarded by mu
};

KnownFindings& known() {
  static KnownFindings* k = new KnownFindings();  // never destroyed: probes may run during exit
  return *k;
}

std::optional<ProbeInfo> known_findings(const std::string& key) {
  KnownFindings& k = known();
  std::lock_guard lock(k.mu);
  for (const auto& [stored, info] : k.entries) {
    if (stored == key) return info;
  }
  return std::nullopt;
}

void remember_findings(const std::string& key, const ProbeInfo& info) {
  KnownFindings& k = known();
  std::lock_guard lock(k.mu);
  std::erase_if(k.entries, [&](const auto& e) { return e.first == key; });
  if (k.entries.size() >= kKnownFindings) k.entries.pop_front();
  k.entries.emplace_back(key, info);
}

}  // namespace

namespace detail {

std::optional<double> parse_duration(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large (or too small) for a double: the nearest value, as a decimal reader gives it.
    const bool negative = text.front() == '-';
    const bool tiny =
        text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

void keep_error_piece(std::string& kept, std::string_view piece) {
  if (kept.size() < kStderrKeep) kept += utf8::decode_lossy(piece);
}

}  // namespace detail

std::string ProbeError::log_text() const {
  switch (kind) {
    case Kind::SidecarUnavailable:
      return "SidecarUnavailable";
    case Kind::Rejected:
      return fmt::format("Rejected {{ exit_code: {} }}", json::debug_text(exit_code));
    case Kind::Crashed:
      return fmt::format("Crashed {{ reason: \"{}\", exit_code: {} }}", reason,
                         json::debug_text(exit_code));
  }
  return "SidecarUnavailable";
}

ProbeResult probe(const std::filesystem::path& file) { return probe(file, kProbeLimit); }

ProbeResult probe_reusing(const std::filesystem::path& file) {
  auto command = sidecar::command_for("ffprobe");
  if (command) {
    if (auto key = findings_key(command->program, file)) {
      if (auto known = known_findings(*key)) return *known;
    }
  }
  return probe(file, kProbeLimit);
}

ProbeResult probe(const std::filesystem::path& file, std::chrono::steady_clock::duration limit) {
  const std::string path_text = sidecar::path_argument(file);

  auto command = sidecar::command_for("ffprobe");
  if (!command) return ProbeError{.kind = ProbeError::Kind::SidecarUnavailable};
  // A device, a pipe or a file of /proc is no media: the tool would read it without end (or
  // wait on it), so it is refused as the tool refuses what it cannot read. A missing file is left
  // to the tool, which says so.
  if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && !fs::is_data_file(file)) {
    MK_LOG_WARN(kLog, "ffprobe not run: {} is not a file of media", debug_quote(path_text));
    return ProbeError{.kind = ProbeError::Kind::Rejected, .reason = {}, .exit_code = {}};
  }
  // Taken before the run, so a file that changes while it is probed is not remembered as it is now.
  const std::optional<std::string> key = findings_key(command->program, file);
  command->arg("-v").arg("error").arg("-protocol_whitelist").arg("file");
  command->arg("-format_whitelist").arg(std::string(sidecar::kMediaFormats));
  command->arg("-show_entries")
      .arg("stream=codec_type,codec_name:stream_disposition=attached_pic:format=duration");
  command->arg("-of").arg("json").arg(path_text);

  std::string out;
  std::string err;
  sidecar::RunOptions options;
  options.limit = limit;
  options.on_stdout = [&out](std::string_view piece) { out.append(piece); };
  options.on_stderr = [&err](std::string_view piece) { detail::keep_error_piece(err, piece); };
  auto ran = sidecar::run(*command, options);
  if (!ran.ok()) {
    MK_LOG_WARN(kLog, "ffprobe spawn failed: {}", ran.error().message());
    return ProbeError{
        .kind = ProbeError::Kind::Crashed, .reason = "crash", .exit_code = {}, .not_started = true};
  }
  const sidecar::Outcome& end = ran.value();
  if (end.end == sidecar::Outcome::End::TimedOut || end.end == sidecar::Outcome::End::Cancelled) {
    return ProbeError{.kind = ProbeError::Kind::Crashed, .reason = "timeout", .exit_code = {}};
  }

  const std::optional<std::int32_t> code = end.exit_code;
  if (code && *code == 0) {
    auto read = json::read_value<FfprobeOutput>(out);
    if (!read.ok()) {
      MK_LOG_WARN(kLog, "ffprobe output unparsable: {}", read.error().text());
      return ProbeError{.kind = ProbeError::Kind::Crashed, .reason = "crash", .exit_code = 0};
    }
    ProbeInfo info = findings(read.value());
    if (key) remember_findings(*key, info);
    return info;
  }
  if (code && *code >= 1 && *code <= 255) {
    return ProbeError{.kind = ProbeError::Kind::Rejected, .reason = {}, .exit_code = code};
  }
  std::string_view trimmed = err;
  const auto first = trimmed.find_first_not_of(" \t\r\n\v\f");
  trimmed = first == std::string_view::npos ? std::string_view{} : trimmed.substr(first);
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t\r\n\v\f") + 1);
  MK_LOG_WARN(kLog, "ffprobe crashed: code={} stderr={}", json::debug_text(code), trimmed);
  return ProbeError{.kind = ProbeError::Kind::Crashed, .reason = "crash", .exit_code = code};
}

}  // namespace mk::media::probe

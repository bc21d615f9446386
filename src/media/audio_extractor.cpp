// The audio extraction: probe, decide, run "ffmpeg" under the stall watchdog.
#include "media/audio_extractor.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "media/probe.hpp"
#include "media/sidecar.hpp"

namespace mk::media::audio_extractor {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLog = "mirekoda_recorder::media::audio_extractor";
// Error output kept for the log, in bytes; `ErrorTail` lets its buffer grow to four times this
// before cutting it back.
constexpr std::size_t kErrorTail = 500;

// `substr` clamps its length, so a text shorter than the prefix is compared whole and never
// matches.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A file name split at its last dot, where that dot is not the first character; raw bytes.
struct NameParts {
  std::string stem;
  std::string extension;
};

// For example, "talk.v2.MP4" gives "talk.v2" and "MP4", ".hidden" gives ".hidden" and no
// extension, and "name." gives "name" and an empty extension.
NameParts split_name(const fs::path& source) {
  const std::string name = source.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The source's extension in ASCII lower case; empty when it has none or it is not UTF-8.
std::string lower_extension(const fs::path& source) {
  std::string ext = split_name(source).extension;
  if (!utf8::is_valid(ext)) return {};
  // Only ASCII letters change; the bytes of multi-byte characters are left as they are.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The stem of the output: the source's, or "audio" when it is empty or not UTF-8.
std::string output_stem(const fs::path& source) {
  std::string stem = split_name(source).stem;
  if (stem.empty() || !utf8::is_valid(stem)) return "audio";
  return stem;
}

// The last bytes of the tool's error output: the end says why it failed, the start is its banner.
class ErrorTail {
 public:
  void add(std::string_view piece) {
    bytes_.append(piece);
    // Trimming only past 2000 bytes keeps erases rare: at 2001 bytes the first 1501 go and the
    // last 500 stay.
    if (bytes_.size() > 4 * kErrorTail) bytes_.erase(0, bytes_.size() - kErrorTail);
  }
  // The last 500 bytes as text (a character cut at the start is dropped), white space trimmed.
  std::string text() const {
    std::string_view tail = bytes_;
    if (tail.size() > kErrorTail) tail.remove_prefix(tail.size() - kErrorTail);
    // A UTF-8 character has at most three continuation bytes (10xxxxxx) after its lead byte, so at
    // most three are dropped.
    for (int i = 0;
         i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i) {
      tail.remove_prefix(1);
    }
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = tail.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // `find_last_not_of` cannot be npos here, because a non-space was found above.
    tail = tail.substr(first, tail.find_last_not_of(kSpace) - first + 1);
    return utf8::decode_lossy(tail);
  }

 private:
  std::string bytes_;
};

std::string seconds_text(SteadyClock::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// The length of the file at `path` without following a link; none when it cannot be read.
std::optional<std::uint64_t> length_of(const fs::path& path) {
  struct stat st {};
  // `lstat` reports a link's own size, not its target's.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

ExtractionResult do_extract(const fs::path& source, const fs::path& scratch,
                            const rt::CancellationToken& cancel, const Limits& limits,
                            const OutputFormat& format) {
  const std::string stem = output_stem(source);
  // Each call gets a fresh bucket, so two extractions with the same stem never write the same
  // file.
  const fs::path bucket = scratch / uuid::v4();
  std::error_code ec;
  fs::create_directories(bucket, ec);
  if (ec) {
    MK_LOG_WARN(kLog, "Failed to create scratch bucket: {}", ec.message());
    return ExtractionResult::failed(source, "OSError");
  }
  const std::string file_name = stem + "." + format.extension;
  const fs::path final_path = bucket / file_name;
  const fs::path temp_path = bucket / (file_name + ".extract.tmp");
  // The error is ignored: no file there is the normal case.
  fs::remove(temp_path, ec);

  auto command = sidecar::command_for("ffmpeg");
  if (!command) return ExtractionResult::skipped(source, "ffmpeg_unavailable");
  // `-nostdin` keeps the tool off standard input; the whitelists limit it to local files and the
  // listed formats.
  command->arg("-nostdin").arg("-protocol_whitelist").arg("file");
  command->arg("-format_whitelist").arg(std::string(sidecar::kMediaFormats));
  command->arg("-i").arg(sidecar::path_argument(source));
  // `-map 0:a` keeps every audio stream of the input, which is why `choose_output_extension` is
  // told the stream count.
  command->arg("-vn").arg("-map").arg("0:a");
  if (format.extension == "wav") {
    command->arg("-c:a").arg("pcm_s16le");
  } else {
    command->arg("-c").arg("copy");
  }
  // The container wins over the extension, e.g. AAC from an .mp4 becomes an ".m4a" file written
  // with "-f ipod".
  command->arg("-f").arg(format.container.value_or(format.extension));
  // Output goes to the temporary name, so the final name appears only after a successful exit and
  // a rename.
  command->arg("-y").arg(temp_path.native());

  ErrorTail errors;
  // The callbacks below capture these by reference; `sidecar::run` is called in this frame, so
  // they outlive it.
  SteadyClock::time_point started = SteadyClock::now();
  SteadyClock::time_point last_progress = started;
  std::uint64_t last_size = 0;
  bool first_tick = true;

  sidecar::RunOptions options;
  // The watchdog's total ends the run; the runner's own limit is only a backstop behind it.
  options.limit = limits.total + limits.stall + 2 * limits.tick;
  options.cancel = cancel;
  options.tick_period = limits.tick;
  options.on_stderr = [&](std::string_view piece) {
    // Any error output counts as progress, as well as growth of the output file.
    last_progress = SteadyClock::now();
    errors.add(piece);
  };
  options.on_tick = [&]() {
    const auto now = SteadyClock::now();
    if (first_tick) {  // the child has just started
      first_tick = false;
      started = now;
      last_progress = now;
    }
    // Only growth counts; a file that shrinks or cannot be read does not move `last_progress`.
    if (auto size = length_of(temp_path); size && *size > last_size) {
      last_size = *size;
      last_progress = now;
    }
    // A false return asks the runner to stop, once 60 seconds pass with no progress or 1800 pass
    // since the first tick (default limits).
    return now - last_progress < limits.stall && now - started < limits.total;
  };

  auto ran = sidecar::run(*command, options);
  if (!ran.ok()) return ExtractionResult::failed(source, "OSError");
  const sidecar::Outcome& end = ran.value();

  using End = sidecar::Outcome::End;
  // A stop by the watchdog and a timeout of the runner are both reported as "TimeoutError"; all
  // three cases remove the whole bucket.
  if (end.end == End::Cancelled || end.end == End::Stopped || end.end == End::TimedOut) {
    const auto now = SteadyClock::now();
    fs::remove_all(bucket, ec);
    if (end.end == End::Cancelled) return ExtractionResult::failed(source, "cancelled");
    MK_LOG_WARN(kLog, "ffmpeg extract stalled after {} (no progress for {}) — killed",
                seconds_text(now - started), seconds_text(now - last_progress));
    return ExtractionResult::failed(source, "TimeoutError");
  }

  if (end.end == End::Exited && end.exit_code == 0) {
    const auto size = length_of(temp_path);
    // Exit code 0 with a missing or empty file is still a failure.
    if (!size || *size == 0) {
      fs::remove(temp_path, ec);
      return ExtractionResult::failed(source, "empty_output");
    }
    // The rename stays inside the bucket directory.
    fs::rename(temp_path, final_path, ec);
    if (ec) {
      fs::remove(temp_path, ec);
      return ExtractionResult::failed(source, "rename_failed");
    }
    return ExtractionResult{.action = ExtractionAction::Extracted,
                            .new_path = final_path.string(),
                            .new_size_bytes = length_of(final_path).value_or(0),
                            .reason = std::nullopt};
  }

  // Every other end (a non-zero exit, or an exit with no code) lands here; only the temporary file
  // is removed, the bucket stays.
  MK_LOG_WARN(kLog, "ffmpeg extract failed: {}", errors.text());
  fs::remove(temp_path, ec);
  return ExtractionResult::failed(source, "FFmpegFailed");
}

}  // namespace

ExtractionResult ExtractionResult::skipped(const std::filesystem::path& source,
                                           std::string reason) {
  return {ExtractionAction::Skipped, source.string(), std::nullopt, std::move(reason)};
}

ExtractionResult ExtractionResult::failed(const std::filesystem::path& source, std::string reason) {
  return {ExtractionAction::Failed, source.string(), std::nullopt, std::move(reason)};
}

std::optional<OutputFormat> choose_output_extension(std::string_view codec,
                                                    std::string_view source_extension,
                                                    std::uint32_t audio_streams) {
  // Two or more audio streams need a container that holds several, so single-stream targets (mp3,
  // ADTS, WAV, FLAC, Opus) are swapped for one.
  const bool several = audio_streams >= 2;
  auto out = [](std::string_view ext, std::optional<std::string_view> container) {
    OutputFormat f{.extension = std::string(ext), .container = std::nullopt};
    if (container) f.container = std::string(*container);
    return f;
  };
  if (codec == "mp3") return several ? out("m4a", "mov") : out("mp3", std::nullopt);
  if (codec == "aac") {
    const bool mp4_family = source_extension == "mp4" || source_extension == "m4a" ||
                            source_extension == "m4v" || source_extension == "mov";
    // AAC in a ".mkv" with one stream becomes ".aac" (ADTS); in a ".mov", or with two streams, it
    // becomes ".m4a".
    return mp4_family || several ? out("m4a", "ipod") : out("aac", "adts");
  }
  if (codec == "opus") {
    // Opus from ".webm" stays ".webm", whatever the stream count.
    if (source_extension == "webm") return out("webm", "webm");
    return several ? out("ogg", "ogg") : out("opus", "opus");
  }
  if (codec == "flac") return several ? out("ogg", "ogg") : out("flac", std::nullopt);
  if (codec == "vorbis" || codec == "libvorbis") return out("ogg", "ogg");
  if (codec == "wmav1" || codec == "wmav2" || codec == "wmapro" || codec == "wmavoice" ||
      codec == "wmalossless") {
    return out("wma", "asf");
  }
  // One PCM stream becomes ".wav", which `do_extract` re-encodes to 16-bit; several are copied
  // into ".m4a" with "-f mov".
  if (starts_with(codec, "pcm_")) return several ? out("m4a", "mov") : out("wav", std::nullopt);
  return std::nullopt;
}

ExtractionResult extract(const std::filesystem::path& source, const std::filesystem::path& scratch,
                         const rt::CancellationToken& cancel, const Limits& limits) {
  // Lower case matches the table's extensions, so ".MP3" compares equal to "mp3".
  const std::string source_extension = lower_extension(source);

  const probe::ProbeResult probed = probe::probe(source);
  if (const auto* error = std::get_if<probe::ProbeError>(&probed)) {
    // Only a missing probe tool is "skipped"; any other probe error is "failed".
    if (error->kind == probe::ProbeError::Kind::SidecarUnavailable) {
      return ExtractionResult::skipped(source, "ffmpeg_unavailable");
    }
    return ExtractionResult::failed(source, "ffprobe_failed");
  }
  const auto& info = std::get<probe::ProbeInfo>(probed);
  // The codec is that of the first audio stream whose codec is named.
  if (!info.audio_codec) return ExtractionResult::failed(source, "no_audio_stream");

  const auto format =
      choose_output_extension(*info.audio_codec, source_extension, info.audio_streams);
  if (!format) return ExtractionResult::skipped(source, "no_mapping_for_codec");
  // An audio-only ".ogg" holding Vorbis is skipped, while a ".webm" with video and Opus is still
  // run to drop the video.
  if (format->extension == source_extension && !info.has_video) {
    return ExtractionResult::skipped(source, "already_target_format");
  }
  return do_extract(source, scratch, cancel, limits, *format);
}

}  // namespace mk::media::audio_extractor

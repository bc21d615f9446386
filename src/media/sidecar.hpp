// media/sidecar.hpp: runs a tool that lies beside the program's executable ("ffprobe", "ffmpeg")
// as a child process, and reads its output to its end.
//
//   auto cmd = sidecar::command_for("ffprobe");      // none: the tools' folder is unknown
//   sidecar::RunOptions o; o.on_stdout = [&](std::string_view piece) { out += piece; };
//   auto ran = sidecar::run(*cmd, o);                // error: the child could not be started
//
// The child gets the tool's absolute path and an argument vector (no shell), /dev/null as its
// standard input, only its three standard descriptors, default signal handling and a process group
// of its own. A run that passes its time limit, is cancelled or is stopped by its tick is killed
// with SIGKILL, group and all. Every child is reaped before `run` returns. Blocks its thread (the
// blocking pool).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "rt/cancel.hpp"

namespace mk::media::sidecar {

// The folder the tools are taken from: the executable's own folder (from /proc/self/exe) unless
// `set_tools_dir` named another. None when it cannot be derived.
std::optional<std::filesystem::path> tools_dir();
// Takes the tools from `dir` from now on (none: back to the executable's folder; an empty path: no
// folder, so no tool can be found). For tests and for a build that keeps its tools elsewhere.
void set_tools_dir(std::optional<std::filesystem::path> dir);

struct Command {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // after the program's name

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

// The command of the tool `name` in the tools' folder, or none when the folder is unknown. Whether
// the file exists is found out by `run`.
std::optional<Command> command_for(std::string_view name);

inline constexpr std::chrono::seconds kDefaultLimit{60};

// The demuxers the media tools may open ("-format_whitelist"): containers of sound and video
// only, never a playlist or list format (HLS, concat, DASH, image sequences) that would read
// other local files into what is uploaded.
inline constexpr std::string_view kMediaFormats =
    "mp3,mov,mp4,m4a,3gp,matroska,webm,ogg,wav,w64,flac,aac,ac3,eac3,dts,asf,avi,flv,aiff,amr,"
    "caf,mpeg,mpegts,wv,ape,au,tta";

// `file` as a tool argument: absolute (so a name that starts with "-" is never read as an
// option), its bytes unchanged (a name that is not UTF-8 reaches the tool as it is on disk).
std::string path_argument(const std::filesystem::path& file);

struct RunOptions {
  std::chrono::steady_clock::duration limit = kDefaultLimit;  // from the start
  // Pieces of output in the order they arrive; called on the running thread.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Ends the run early, like the time limit, when cancelled (checked every 100 ms).
  std::optional<rt::CancellationToken> cancel;
  // Called on the running thread at once after the start and then every `tick_period` (a zero
  // period: never) between the pieces of output; answering false stops the tool like the limit
  // (End::Stopped). A watchdog looks at what the tool has done so far.
  std::chrono::steady_clock::duration tick_period{0};
  std::function<bool()> on_tick;
};

struct Outcome {
  // TimedOut, Cancelled and Stopped (by the tick): killed by the runner, and reaped.
  enum class End : std::uint8_t { Exited, Signalled, TimedOut, Cancelled, Stopped };
  End end = End::Exited;
  std::optional<int> exit_code;  // Exited only
  int signal = 0;                // Signalled only

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Starts the command and reads its standard output and error until both close and the child has
// ended, or until the limit passes (then kills it). The error is the start's failure, with the
// system's text (a missing or non-executable tool file ends here).
Result<Outcome> run(const Command& command, const RunOptions& options);

}  // namespace mk::media::sidecar

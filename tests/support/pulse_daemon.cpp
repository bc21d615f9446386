/*
 * Runs a private pulseaudio process, and helper clients for it, as children of the test. start
 * writes client.conf and daemon.pa into a fresh temporary folder and points this process at the
 * socket through environment variables. It then calls launch, which forks the daemon with its home
 * and runtime paths inside that folder and polls until `pactl info` succeeds. Helpers such as
 * pactl, paplay, pacat or any given client are spawned with the same server and client config.
 * Background ones are tracked in players_ so stop ends them before the daemon, and the WAV writers
 * and temp-folder helper stand apart from the daemon.
 */
#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <thread>

extern char** environ;

namespace mk::test {
namespace {

// One per process, shared by every PulseDaemon. Holds the reason the last start or launch failed.
std::string& error_text() {
  static std::string text;
  return text;
}

// argv/envp kept alive for execve.
struct ExecArgs {
  std::vector<std::string> storage_argv;
  std::vector<std::string> storage_env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // Copies this process's environment minus every overridden key, then appends the overrides, so
  // each key appears once. argv and envp point into the storage vectors, which must not change
  // size afterwards.
  ExecArgs(std::vector<std::string> args, const std::map<std::string, std::string>& overrides)
      : storage_argv(std::move(args)) {
    for (auto& a : storage_argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      // An entry without '=' is kept as it is.
      if (eq != std::string_view::npos && overrides.count(std::string(kv.substr(0, eq)))) continue;
      storage_env.emplace_back(kv);
    }
    for (const auto& [k, v] : overrides) storage_env.push_back(k + "=" + v);
    for (auto& e : storage_env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Starts a child with stdout and stderr sent to `log` (or /dev/null). The child dies with us.
pid_t spawn(const ExecArgs& args, const std::filesystem::path& log) {
  // Converted before fork so the child need not allocate.
  const std::string log_path = log.empty() ? "/dev/null" : log.string();
  const pid_t pid = fork();
  // The parent returns here with the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Opened for append, so the helpers sharing a log file keep adding to it.
  const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, STDIN_FILENO);
  // execvpe searches PATH. Exit status 127 reports a failed exec.
  execvpe(args.argv[0], args.argv.data(), args.envp.data());
  _exit(127);
}

// Waits at most `limit` for `pid`; true when it ended (reaped).
bool wait_for(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid, &st, WNOHANG);
    // ECHILD counts as ended, with status left at 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 10 ms instead of blocking, so the deadline holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  // The SIGCONT lets a child stopped by pause act on the SIGTERM. If it has not ended after 5 s it
  // gets SIGKILL and is reaped.
  if (!wait_for(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    wait_for(pid, std::chrono::seconds(5));
  }
}

// The outer single quotes keep the whole property as one module argument, spaces included; the
// inner double quotes hold the value.
std::string quote_description(const std::string& d) { return "'device.description=\"" + d + "\"'"; }

}  // namespace

const std::string& PulseDaemon::last_error() { return error_text(); }

std::unique_ptr<PulseDaemon> PulseDaemon::start(PulseDaemonOptions options) {
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  d->options_ = std::move(options);
  d->dir_ = make_temp_dir("mk-pulse");
  const auto runtime = d->dir_ / "runtime";
  std::filesystem::create_directories(runtime);
  const auto socket = d->dir_ / "native";
  // The same socket path is used again by restart, so clients reconnect with the same server
  // string.
  d->server_ = "unix:" + socket.string();

  {
    std::ofstream conf(d->dir_ / "client.conf");
    // Keeps clients from starting a daemon of their own while this one is down, as after kill.
    conf << "autospawn = no\n";
  }
  // Empty when rate_hz is 0, which leaves each module's default. For example, 48000 gives "
  // rate=48000".
  const std::string rate =
      d->options_.rate_hz > 0 ? " rate=" + std::to_string(d->options_.rate_hz) : std::string();
  {
    std::ofstream pa(d->dir_ / "daemon.pa");
    // auth-anonymous lets the helpers connect without a cookie.
    pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
       << "\n";
    for (const auto& s : d->options_.sinks) {
      pa << "load-module module-null-sink" << rate << " sink_name=" << s.name
         << " sink_properties=" << quote_description(s.description) << "\n";
    }
    if (!d->options_.mic_source.empty()) {
      // The microphone is a null sink that play_into_mic feeds, plus a one-channel remap source
      // over its monitor, which is made the default source.
      pa << "load-module module-null-sink" << rate << " sink_name=" << d->options_.mic_feed_sink
         << " sink_properties=" << quote_description("Microphone feed") << "\n";
      pa << "load-module module-remap-source source_name=" << d->options_.mic_source
         << " master=" << d->options_.mic_feed_sink << ".monitor channels=1" << rate
         << " source_properties=" << quote_description(d->options_.mic_description) << "\n";
      pa << "set-default-source " << d->options_.mic_source << "\n";
    }
    if (!d->options_.default_sink.empty()) {
      pa << "set-default-sink " << d->options_.default_sink << "\n";
    }
  }

  ::setenv("PULSE_SERVER", d->server_.c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (d->dir_ / "client.conf").c_str(), 1);

  if (!d->launch()) return nullptr;
  return d;
}

bool PulseDaemon::launch() {
  const auto runtime = dir_ / "runtime";
  const auto socket = dir_ / "native";
  // -n skips the default script, so only daemon.pa's modules load. Idle exit and exit requests are
  // disabled, so the daemon lives until it is stopped. HOME and the XDG and PULSE paths keep its
  // files inside the folder.
  ExecArgs args({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-level=notice",
                 "-F", (dir_ / "daemon.pa").string()},
                {{"HOME", dir_.string()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"PULSE_RUNTIME_PATH", runtime.string()},
                 {"PULSE_STATE_PATH", (dir_ / "state").string()}});
  pid_ = spawn(args, dir_ / "pulseaudio.log");
  if (pid_ < 0) {
    error_text() = "fork failed";
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    // Reaps a daemon that died during start and reports its log.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_text() = "pulseaudio exited at start: " + log_text();
      return false;
    }
    // The socket file alone is not enough, so a pactl info round trip confirms the daemon answers.
    if (std::filesystem::exists(socket) && pactl({"info"})) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      error_text() = "pulseaudio did not answer within 10 s: " + log_text();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool PulseDaemon::restart() {
  // Refuses while a daemon is tracked. kill and stop set pid_ to -1.
  if (pid_ > 0) return false;
  return launch();
}

PulseDaemon::~PulseDaemon() {
  // Stops the players and the daemon before deleting the folder that holds their logs and socket.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PulseDaemon::stop() {
  // Players go first because they are clients of the daemon.
  stop_players();
  stop_child(pid_);
  pid_ = -1;
}

bool PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Passes the server explicitly, so pactl reaches this daemon even if this process's environment
  // has changed since start.
  ExecArgs exec(
      argv, {{"PULSE_SERVER", server_}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}});
  const pid_t pid = spawn(exec, dir_ / "pactl.log");
  if (pid < 0) return false;
  int status = 0;
  // A pactl that hangs, for example against a paused daemon, is killed after 10 s and reported as
  // a failure.
  if (!wait_for(pid, std::chrono::seconds(10), &status)) {
    ::kill(pid, SIGKILL);
    wait_for(pid, std::chrono::seconds(5));
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PulseDaemon::set_default_sink(const std::string& sink) const {
  return pactl({"set-default-sink", sink});
}

bool PulseDaemon::set_default_source(const std::string& source) const {
  return pactl({"set-default-source", source});
}

pid_t PulseDaemon::play_into(const std::string& sink, const std::filesystem::path& wav,
                             int latency_ms) {
  std::vector<std::string> argv{"paplay", "--device=" + sink, wav.string()};
  // Inserted right after the program name, ahead of the device and file arguments.
  if (latency_ms > 0) argv.insert(argv.begin() + 1, "--latency-msec=" + std::to_string(latency_ms));
  ExecArgs exec(
      argv, {{"PULSE_SERVER", server_}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}});
  const pid_t pid = spawn(exec, dir_ / "paplay.log");
  // Tracked so stop_players and the destructor end it.
  if (pid > 0) players_.push_back(pid);
  return pid;
}

pid_t PulseDaemon::run_client(const std::vector<std::string>& argv,
                              const std::filesystem::path& out) {
  ExecArgs exec(
      argv, {{"PULSE_SERVER", server_}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}});
  const pid_t pid = spawn(exec, out);
  if (pid > 0) players_.push_back(pid);
  return pid;
}

pid_t PulseDaemon::record_as(const std::string& source, const std::string& program) {
  // Records into /dev/null. The client name and properties make the server see the stream as
  // coming from `program`.
  std::vector<std::string> argv{"pacat",
                                "--record",
                                "--device=" + source,
                                "--client-name=" + program,
                                "--property=application.process.binary=" + program,
                                "--property=application.name=" + program,
                                "/dev/null"};
  ExecArgs exec(
      argv, {{"PULSE_SERVER", server_}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}});
  const pid_t pid = spawn(exec, dir_ / "pacat.log");
  if (pid > 0) players_.push_back(pid);
  return pid;
}

void PulseDaemon::stop_player(pid_t& pid) {
  if (pid <= 0) return;
  // std::erase drops every occurrence of the pid from players_.
  stop_child(pid);
  std::erase(players_, pid);
  pid = -1;
}

void PulseDaemon::stop_players() {
  for (pid_t p : players_) stop_child(p);
  players_.clear();
}

void PulseDaemon::pause() {
  // paused_ changes only when the signal was sent.
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void PulseDaemon::resume() {
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

void PulseDaemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaping leaves no zombie, and pid_ -1 then lets restart launch again.
  wait_for(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

std::string PulseDaemon::log_text() const {
  // Reads the whole daemon log that spawn appends to.
  std::ifstream in(dir_ / "pulseaudio.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path write_wav(const std::filesystem::path& path, std::size_t frames,
                                const std::function<double(std::size_t)>& value, int rate_hz,
                                int channels) {
  // Two bytes per sample per channel. For example, 1 s of stereo at 48000 Hz is 48000*2*2 = 192000
  // bytes.
  const auto data_bytes =
      static_cast<std::uint32_t>(frames * static_cast<std::size_t>(channels) * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of fmt chunk and 8 of
  // data header, so 36 plus the data.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate_hz));
  // Byte rate, then block align. For stereo at 48000 Hz that is 192000, then 4.
  u32(static_cast<std::uint32_t>(rate_hz * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (std::size_t i = 0; i < frames; ++i) {
    // Clipped to ±1 and scaled by 32767, so 1.0 becomes 32767 and 0.5 rounds to 16384.
    const auto s =
        static_cast<std::int16_t>(std::lround(std::clamp(value(i), -1.0, 1.0) * 32767.0));
    // The same sample is written to every channel.
    for (int c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(s));
  }
  return path;
}

std::filesystem::path write_sine_wav(const std::filesystem::path& path, double freq_hz,
                                     double amplitude, double seconds, int rate_hz, int channels) {
  // The frame count is truncated: 3.0 s at 48000 Hz gives 144000 frames. The lambda captures by
  // reference and is called only during write_wav.
  return write_wav(
      path, static_cast<std::size_t>(seconds * rate_hz),
      [&](std::size_t i) {
        return amplitude *
               std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate_hz);
      },
      rate_hz, channels);
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so templ then names the folder it created.
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // If mkdtemp fails, returns the fixed path temp/prefix without creating it.
  if (!mkdtemp(templ.data())) return std::filesystem::temp_directory_path() / prefix;
  return templ;
}

}  // namespace mk::test

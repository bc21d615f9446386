// The runner of the tools beside the executable: posix_spawn with an argument vector, pipes for
// the output, a pidfd for the end, SIGKILL after the limit.
#include "media/sidecar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/fs.hpp"

extern char** environ;

namespace mk::media::sidecar {
namespace {

std::mutex g_dir_mu;
std::optional<std::filesystem::path> g_dir_override;  // guarded by g_dir_mu

// Closes a descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* put() { return &fd_; }

 private:
  int fd_ = -1;
};

AppError spawn_error(const Command& command, int err) {
  return AppError::io(command.program.string() + ": " +
                      os_error_text(std::error_code(err, std::generic_category())));
}

// The spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Kills the child's group (and the child, should the group be gone) and reaps it; its wait status.
int kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Outcome outcome_of(int status) {
  Outcome o;
  if (WIFEXITED(status)) {
    o.end = Outcome::End::Exited;
    o.exit_code = WEXITSTATUS(status);
  } else {
    o.end = Outcome::End::Signalled;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return o;
}

}  // namespace

std::optional<std::filesystem::path> tools_dir() {
  {
    std::lock_guard lock(g_dir_mu);
    if (g_dir_override) {
      if (g_dir_override->empty()) return std::nullopt;
      return g_dir_override;
    }
  }
  const auto exe = fs::own_executable();
  if (!exe || !exe->is_absolute() || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

void set_tools_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_dir_mu);
  g_dir_override = std::move(dir);
}

std::string path_argument(const std::filesystem::path& file) {
  if (file.is_absolute()) return file.native();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  // Without a working folder the path stays relative, but starts with "./" all the same.
  if (ec || !absolute.is_absolute()) return (std::filesystem::path(".") / file).native();
  return absolute.native();
}

std::optional<Command> command_for(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto dir = tools_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*dir, ec);
  if (ec) return std::nullopt;
  return Command{.program = absolute / std::string(name), .args = {}};
}

Result<Outcome> run(const Command& command, const RunOptions& options) {
  if (!command.program.is_absolute()) return spawn_error(command, ENOENT);

  Fd out_r, out_w, err_r, err_w;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return spawn_error(command, errno);
    *out_r.put() = p[0];
    *out_w.put() = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return spawn_error(command, errno);
    *err_r.put() = p[0];
    *err_w.put() = p[1];
  }

  SpawnSetup setup;
  if (int e = posix_spawnattr_init(&setup.attr); e != 0) return spawn_error(command, e);
  setup.attr_ok = true;
  if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0) {
    return spawn_error(command, e);
  }
  setup.actions_ok = true;

  // Default dispositions and an empty mask: the program ignores SIGPIPE and its threads block
  // signals, neither of which the tool should inherit. A group of its own, so a kill takes the
  // tool's own children too.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (int e = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
      e != 0) {
    return spawn_error(command, e);
  }
  out_w.reset();
  err_w.reset();
  // Whatever happens below (a sink that throws included), the child does not outlive the run.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) kill_and_reap(pid);
    }
  } reaper{pid};

  // The child's end as a descriptor; without pidfd (old kernels) the end is waited for once both
  // pipes have closed.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // A limit beyond a year is no limit; capped so the deadline cannot overflow.
  const auto limit =
      std::min<std::chrono::steady_clock::duration>(options.limit, std::chrono::hours(24 * 366));
  const auto deadline = started + limit;
  const bool ticking =
      options.on_tick && options.tick_period > std::chrono::steady_clock::duration{0};
  auto next_tick = started;  // the first tick comes at once
  std::array<char, 65536> buf{};
  bool out_open = true;
  bool err_open = true;
  bool ended = false;
  int status = 0;
  std::optional<Outcome::End> stopped;

  while (out_open || err_open || !ended) {
    if (options.cancel && options.cancel->is_cancelled()) {
      stopped = Outcome::End::Cancelled;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (ticking && now >= next_tick) {
      if (!options.on_tick()) {
        stopped = Outcome::End::Stopped;
        break;
      }
      // Late ticks (a loaded machine) are not made up for in a burst.
      next_tick += options.tick_period;
      if (next_tick <= now) next_tick = now + options.tick_period;
      now = std::chrono::steady_clock::now();
    }
    if (now >= deadline) {
      stopped = Outcome::End::TimedOut;
      break;
    }
    // poll takes an int of milliseconds; a long wait is taken an hour at a time.
    auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::chrono::hours(1));
    if (options.cancel) wait = std::min(wait, std::chrono::milliseconds(100));
    if (ticking) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(next_tick - now, std::chrono::steady_clock::duration{0})));
    }

    if (!out_open && !err_open && pidfd.get() < 0) {
      // No pidfd: the pipes are closed, so the end is near; a child that lingers without its
      // output still meets the limit.
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        ended = true;
        break;
      }
      ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 50)));
      continue;
    }

    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    const int out_i = out_open ? static_cast<int>(n) : -1;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    const int err_i = err_open ? static_cast<int>(n) : -1;
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    const int pid_i = !ended && pidfd.get() >= 0 ? static_cast<int>(n) : -1;
    if (pid_i >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};

    const int ready = ::poll(fds.data(), n, static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      stopped = Outcome::End::TimedOut;  // cannot watch it any more: treat as a stuck child
      break;
    }
    auto drain = [&](int i, Fd& fd, bool& open, const std::function<void(std::string_view)>& sink) {
      if (i < 0 || fds[static_cast<std::size_t>(i)].revents == 0) return;
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        if (sink) sink(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
        fd.reset();
      }
    };
    drain(out_i, out_r, out_open, options.on_stdout);
    drain(err_i, err_r, err_open, options.on_stderr);
    if (pid_i >= 0 && fds[static_cast<std::size_t>(pid_i)].revents != 0) {
      // Ended; its output may still be in the pipes, so reaping waits for them to close.
      ended = true;
    }
  }

  reaper.reaped = true;
  if (stopped) {
    kill_and_reap(pid);
    Outcome o;
    o.end = *stopped;
    return o;
  }
  if (pidfd.get() >= 0 || !ended) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return outcome_of(status);
}

}  // namespace mk::media::sidecar

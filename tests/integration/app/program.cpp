/*
 * Starts the program under test as a child process and keeps control of it until it ends. `start`
 * picks an automation socket name, spawns the child with two automation variables ahead of the
 * inherited environment, and connects an `AutomationClient` to that socket. The child's pid stays
 * in `pid_` until `wait_exit` reaps it, so the destructor knows whether it must still end the
 * child with SIGTERM and then SIGKILL. Every wait goes through `wait_for`, which polls and turns a
 * death by signal into 128 plus the signal number.
 */
#include "integration/app/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace mk::testing {
namespace {

// Post-incremented on each defaulted socket name, so programs started one after another by one
// test process never share a path.
std::atomic<int> g_socket_serial{0};

// Forks and executes `path` with `args` and `extra_env` added to this process's environment.
// The arrays are built before the fork, so the child only calls async-signal-safe functions.
Result<pid_t> spawn(const std::filesystem::path& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_text{path.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The automation entries come first, followed by every inherited entry unchanged.
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Read before the fork so the child can tell whether its parent has changed.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return AppError::io(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // If the parent died between the fork and the prctl, no death signal will ever come; getppid
    // then differs from `parent` and the child leaves with 127 instead of running orphaned.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // The program's console copy of its log would drown the test's output; the log file keeps
    // every line, and errors still reach stderr.
    if (int devnull = open("/dev/null", O_WRONLY); devnull >= 0) dup2(devnull, STDOUT_FILENO);
    // execve returns only on failure; `_exit` then ends the child without running the test
    // process's atexit handlers or flushing its copied stdio buffers.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Checks with WNOHANG every 10 ms, at least once even for a zero timeout. A SIGTERM death gives
// 128 + 15 = 143; another stop status or a waitpid error such as an already reaped pid gives -1;
// nullopt means it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<std::unique_ptr<Program>> Program::start(const std::filesystem::path& path,
                                                std::vector<std::string> args,
                                                std::filesystem::path socket) {
  // For example, pid 4242 starting its third program gets "automation-4242-2.sock" under
  // $XDG_RUNTIME_DIR, or under /tmp when that is unset.
  if (socket.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    socket = std::filesystem::path(runtime ? runtime : "/tmp") /
             fmt::format("automation-{}-{}.sock", getpid(), g_socket_serial++);
  }
  std::unique_ptr<Program> program(new Program());
  MK_TRY(
      program->pid_,
      spawn(path, args, {"MK_TEST_AUTOMATION=1", "MK_TEST_AUTOMATION_SOCKET=" + socket.string()}));
  auto client = AutomationClient::connect(socket);
  if (!client) {
    // A zero-timeout check tells whether the child already ended; its exit status then explains
    // the failure better than the connect error. Reaping it here also clears `pid_`, so the
    // destructor sends nothing.
    if (auto status = program->wait_exit(std::chrono::milliseconds(0))) {
      return AppError::internal(fmt::format("the program ended with status {}", *status));
    }
    return std::move(client).error();
  }
  program->client_ = std::move(client).value();
  return program;
}

Program::~Program() {
  // `pid_` is not positive when the spawn failed or `wait_exit` already reaped the child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for(pid_, std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_, std::chrono::seconds(5));
  }
}

void Program::kill(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto status = wait_for(pid_, timeout);
  // Cleared only after a reap, so later calls never signal a pid the system may have reused.
  if (status) pid_ = -1;
  return status;
}

Status Program::wait_until(const std::string& script, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    auto value = client_->eval("main", script);
    if (value && value.value() == true) return ok_status();
    // Any eval error or non-true value, such as false or a string, is retried every 20 ms; the
    // latest one goes into the time-out message.
    last = value ? value.value().dump() : value.error().message();
    if (std::chrono::steady_clock::now() >= deadline) {
      return AppError::internal(fmt::format("timed out waiting for `{}` (last: {})", script, last));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<int> run_to_end(const std::filesystem::path& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  MK_TRY(pid_t pid, spawn(path, args, {}));
  if (auto status = wait_for(pid, timeout)) return *status;
  ::kill(pid, SIGKILL);
  wait_for(pid, std::chrono::seconds(5));
  return AppError::internal("the program did not end in time");
}

}  // namespace mk::testing

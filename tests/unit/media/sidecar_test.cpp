// The tool runner: where tools are found, what the child gets (arguments, /dev/null, no stray
// descriptors), what it reports (output, exit code, signal), and that a child past its limit or
// cancelled is killed and reaped.
#include "media/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace mk::media::sidecar {
namespace {

using namespace std::chrono_literals;

struct Ran {
  Result<Outcome> outcome = AppError::internal("not run");
  std::string out;
  std::string err;
};

Ran run_shell(std::string script, std::chrono::steady_clock::duration limit = kDefaultLimit,
              std::optional<rt::CancellationToken> cancel = std::nullopt) {
  Ran r;
  RunOptions o;
  o.limit = limit;
  o.cancel = std::move(cancel);
  o.on_stdout = [&r](std::string_view piece) { r.out.append(piece); };
  o.on_stderr = [&r](std::string_view piece) { r.err.append(piece); };
  r.outcome = run(Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}, o);
  return r;
}

// True when the process whose id starts `pid_text` exists no more (it was reaped).
bool gone(const std::string& pid_text) {
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// True when our child `pid_text` was reaped already: waiting for it finds no such child (a zombie
// would be reaped here instead).
bool reaped(const std::string& pid_text) {
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

class SidecarTest : public ::testing::Test {
 protected:
  void TearDown() override { set_tools_dir(std::nullopt); }
};

TEST_F(SidecarTest, ToolsAreLookedForBesideTheExecutable) {
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  const std::filesystem::path here = std::filesystem::path(exe).parent_path();
  auto cmd = command_for("ffprobe");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, here / "ffprobe");
  EXPECT_TRUE(cmd->args.empty());

  EXPECT_FALSE(command_for("../ffprobe"));
  EXPECT_FALSE(command_for(""));

  mk::testing::TempDir dir;
  set_tools_dir(dir.path());
  EXPECT_EQ(command_for("ffmpeg")->program, dir.path() / "ffmpeg");
  set_tools_dir(std::filesystem::path{});  // no folder at all
  EXPECT_FALSE(command_for("ffmpeg"));
  set_tools_dir(std::nullopt);
  EXPECT_EQ(command_for("ffmpeg")->program, here / "ffmpeg");
}

TEST_F(SidecarTest, OutputErrorTextAndExitCodeArriveSeparately) {
  auto r = run_shell("printf 'out one'; printf 'err' >&2; printf ' two'; exit 7");
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
  EXPECT_EQ(r.outcome.value(), (Outcome{.end = Outcome::End::Exited, .exit_code = 7}));
  EXPECT_EQ(r.out, "out one two");
  EXPECT_EQ(r.err, "err");
}

TEST_F(SidecarTest, ArgumentsAreNotReadByAShell) {
  Ran r;
  RunOptions o;
  o.on_stdout = [&r](std::string_view piece) { r.out.append(piece); };
  r.outcome = run(Command{.program = "/bin/echo", .args = {"$HOME", "a b", "; exit 3", "`x`"}}, o);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome.value().exit_code, 0);
  EXPECT_EQ(r.out, "$HOME a b ; exit 3 `x`\n");
}

TEST_F(SidecarTest, ChildGetsDevNullAndNoOtherDescriptors) {
  const int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(stray, 3);
  auto r = run_shell("readlink /proc/$$/fd/0; test -e /proc/$$/fd/" + std::to_string(stray) +
                     " && echo leaked; exit 0");
  ::close(stray);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.out, "/dev/null\n");
}

TEST_F(SidecarTest, LargeOutputOnBothStreamsIsReadWhole) {
  auto r =
      run_shell("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; head -c 5 /dev/zero");
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome.value().exit_code, 0);
  EXPECT_EQ(r.out.size(), 1000005u);
  EXPECT_EQ(r.err.size(), 700000u);
}

TEST_F(SidecarTest, SignalledChildHasNoExitCode) {
  auto r = run_shell("kill -9 $$");
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome.value(), (Outcome{.end = Outcome::End::Signalled, .signal = SIGKILL}));
}

TEST_F(SidecarTest, ChildPastTheLimitIsKilled) {
  // The children never end by themselves, so any limit ends them: the limit only stands in for
  // the 60 s.
  auto r = run_shell("exec sleep 1000", 50ms);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome.value(), (Outcome{.end = Outcome::End::TimedOut}));

  // A child that ends but leaves a process of its own holding the output: the limit ends that too.
  auto held = run_shell("sleep 1000 & exit 0", 50ms);
  ASSERT_TRUE(held.outcome.ok());
  EXPECT_EQ(held.outcome.value().end, Outcome::End::TimedOut);
}

TEST_F(SidecarTest, CancelledRunKillsAndReapsTheChild) {
  rt::CancellationToken before;
  before.cancel();
  auto r = run_shell("exec sleep 1000", kDefaultLimit, before);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome.value().end, Outcome::End::Cancelled);

  // Cancelled once the child has told its process id.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  rt::CancellationToken token;
  RunOptions o;
  o.cancel = token;
  o.on_stdout = [&](std::string_view piece) {
    {
      std::lock_guard lock(mu);
      out.append(piece);
    }
    cv.notify_all();
  };
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return out.find('\n') != std::string::npos; });
    token.cancel();
  });
  auto ran = run(Command{.program = "/bin/sh", .args = {"-c", "echo $$; sleep 1000 & wait"}}, o);
  canceller.join();
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran.value().end, Outcome::End::Cancelled);
  EXPECT_TRUE(gone(out));
  EXPECT_TRUE(reaped(out));
}

TEST_F(SidecarTest, FirstTickComesAtOnceBeforeAnyOutput) {
  int ticks = 0;
  bool output_before_first_tick = false;
  RunOptions o;
  o.tick_period = std::chrono::hours(1);
  o.on_tick = [&] {
    ++ticks;
    return true;
  };
  o.on_stdout = [&](std::string_view) { output_before_first_tick = ticks == 0; };
  auto ran = run(Command{.program = "/bin/echo", .args = {"hi"}}, o);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran.value(), (Outcome{.end = Outcome::End::Exited, .exit_code = 0}));
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(output_before_first_tick);

  // Without a period there is no tick at all.
  ticks = 0;
  o.tick_period = {};
  ASSERT_TRUE(run(Command{.program = "/bin/echo", .args = {"hi"}}, o).ok());
  EXPECT_EQ(ticks, 0);
}

TEST_F(SidecarTest, TickThatSaysStopKillsAndReapsTheChild) {
  // The tick stops the tool once it has told its process id (a watchdog that saw enough), while
  // a process of its own still holds the output open.
  std::string out;
  int ticks = 0;
  RunOptions o;
  o.tick_period = 5ms;
  o.on_stdout = [&](std::string_view piece) { out.append(piece); };
  o.on_tick = [&] {
    ++ticks;
    return out.find('\n') == std::string::npos;
  };
  auto ran = run(Command{.program = "/bin/sh", .args = {"-c", "echo $$; sleep 1000 & wait"}}, o);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran.value(), (Outcome{.end = Outcome::End::Stopped}));
  EXPECT_GE(ticks, 2);
  EXPECT_TRUE(gone(out));
  EXPECT_TRUE(reaped(out));
}

TEST_F(SidecarTest, StartFailuresAreErrors) {
  mk::testing::TempDir dir;
  mk::testing::write_text(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  const std::filesystem::path cases[] = {dir / "missing", dir / "not-executable", "relative/tool"};
  for (const auto& program : cases) {
    SCOPED_TRACE(program.string());
    auto r = run(Command{.program = program, .args = {}}, RunOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(program.filename().string()), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
}  // namespace mk::media::sidecar

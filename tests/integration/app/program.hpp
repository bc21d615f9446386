// integration/app/program.hpp: the real program, started under the private test desktop
// (support/xvfb.hpp) with the shell's test automation socket, for the integration tests and the
// shell benchmark.
//
//   auto desktop = testing::PrivateDesktop::start();        // exports DISPLAY, HOME, XDG_*
//   auto program = testing::Program::start(kProgramPath);   // waits for the automation socket
//   program.value()->client().eval("main", "return document.title");
//
// The program gets SIGTERM when its owner goes (and when the test process dies).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "support/xvfb_automation.hpp"

namespace mk::testing {

class Program {
 public:
  // Starts `path` with `args`, in this process's environment plus the automation switches, and
  // connects to its automation socket `socket` (a fresh name in the runtime folder when empty).
  static Result<std::unique_ptr<Program>> start(const std::filesystem::path& path,
                                                std::vector<std::string> args = {},
                                                std::filesystem::path socket = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  AutomationClient& client() { return *client_; }

  // Sends `signal` to the program.
  void kill(int signal) const;
  // Waits for the program to end; its exit status (128 + signal when killed), or nothing when it
  // still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Evaluates `script` in window "main" until it returns true or `timeout` passes.
  Status wait_until(const std::string& script,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  Program() = default;
  pid_t pid_ = -1;
  std::unique_ptr<AutomationClient> client_;
};

// Spawns `path` with `args` in this process's environment, without automation, and returns its
// exit status; an error when it runs longer than `timeout` (it is then killed).
Result<int> run_to_end(const std::filesystem::path& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout);

}  // namespace mk::testing

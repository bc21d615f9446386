// support/xvfb_automation.hpp: drives a program that runs under the private desktop
// (support/xvfb.hpp) through the shell's test automation socket.
//
// Start the program with MK_TEST_AUTOMATION=1 and MK_TEST_AUTOMATION_SOCKET=<path> in its
// environment, then:
//   auto client = testing::AutomationClient::connect(path);        // waits for the socket
//   auto title = client->eval("main", "return document.title");   // Result<nlohmann::json>
//   auto state = client->window("main");     // {exists, visible, focused, x, y, width, height,
//   url} client->snapshot("main", artefact_dir / "main.png");
// Each call blocks until the program answers (at most `timeout`). One thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::testing {

class AutomationClient {
 public:
  // Connects to the socket at `path`, retrying while it is not there yet.
  static Result<std::unique_ptr<AutomationClient>> connect(
      const std::filesystem::path& path,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~AutomationClient();
  AutomationClient(const AutomationClient&) = delete;
  AutomationClient& operator=(const AutomationClient&) = delete;

  // One request ({"op": ...}); the answer's value, or its error text as an Internal error.
  Result<nlohmann::json> request(const nlohmann::json& request,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  Result<nlohmann::json> eval(const std::string& window, const std::string& script) {
    return request({{"op", "eval"}, {"window", window}, {"script", script}});
  }
  Result<nlohmann::json> window(const std::string& label) {
    return request({{"op", "window"}, {"window", label}});
  }
  Status snapshot(const std::string& window, const std::filesystem::path& png);
  // Asks the window to close, as the window manager's close button does.
  Status close(const std::string& window);

 private:
  explicit AutomationClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace mk::testing

// Serving a bound cpp-httplib server on a thread of its own, for the test servers.
#pragma once

#include <chrono>
#include <thread>

#include <httplib.h>

namespace mk::testing {

// Starts `server`'s accept loop (it must be bound already) and returns once the loop runs, at most
// after 10 s. httplib's stop() does nothing until the loop has started, so a server destroyed right
// after it was made would leave the loop running and the join hanging.
inline std::thread listen_in_thread(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread;
}

}  // namespace mk::testing

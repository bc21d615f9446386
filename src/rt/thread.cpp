/*
 * Starts named threads whose bodies run under `run_guarded`, which turns any escaping exception
 * into an ERROR log line and a false return instead of ending the process.
 */
#include "rt/thread.hpp"

#include <pthread.h>

#include <exception>

#include "core/logging.hpp"

namespace mk::rt {
namespace {
constexpr std::string_view kLog = "mirekoda_recorder::rt";
}  // namespace

bool run_guarded(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    MK_LOG_ERROR(kLog, "{}: uncaught exception: {}", what, e.what());
  } catch (...) {
    MK_LOG_ERROR(kLog, "{}: uncaught exception of unknown type", what);
  }
  return false;
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    // Linux limits thread names to 15 characters plus the terminator, and `pthread_setname_np`
    // rejects longer ones. The log messages still use the full name.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    run_guarded(name, body);
  });
}

}  // namespace mk::rt

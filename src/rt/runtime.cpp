#include "rt/runtime.hpp"

#include <asio/post.hpp>
#include <string>

#include "core/logging.hpp"
#include "rt/thread.hpp"

namespace mk::rt {
namespace {
constexpr std::string_view kLog = "mirekoda_recorder::rt";

thread_local const Runtime* tls_current_runtime = nullptr;
}  // namespace

Runtime::Runtime(std::size_t worker_count) {
  work_.emplace(asio::make_work_guard(io_));
  if (worker_count == 0) worker_count = 1;
  workers_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers_.push_back(spawn_named("mk-rt-" + std::to_string(i), [this, i] { run_worker(i); }));
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void Runtime::post(std::function<void()> fn) {
  asio::post(io_, [fn = std::move(fn)] { run_guarded("runtime task", fn); });
}

void Runtime::stop() {
  {
    std::lock_guard lock(mu_);
    work_.reset();
  }
  io_.stop();
}

bool Runtime::in_worker_thread() const { return tls_current_runtime == this; }

void Runtime::run_worker(std::size_t index) {
  tls_current_runtime = this;
  const std::string name = "mk-rt-" + std::to_string(index);
  // io_context::run lets a handler's exception out and may simply be called again; that keeps
  // handlers completed by asio itself (timers, sockets) under the same catch-all as posted ones.
  while (!run_guarded(name, [this] { io_.run(); })) {
    if (io_.stopped()) break;
  }
  MK_LOG_DEBUG(kLog, "{} stopped", name);
}

}  // namespace mk::rt

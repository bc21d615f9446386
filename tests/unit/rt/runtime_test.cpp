/*
 * Tests Runtime, whose worker threads serve an asio context. Posted work runs on threads named
 * with the mk-rt- prefix, and in_worker_thread reports true only there. A throwing handler is
 * logged without ending the worker that ran it. A stop called from inside a worker ends the loop,
 * so work posted afterwards never runs.
 */
#include "rt/runtime.hpp"

#include <asio/post.hpp>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace mk::rt {
namespace {

using mk::testing::LogCapture;
using std::chrono::seconds;
using testing::current_thread_name;

TEST(Runtime, PostedWorkRunsOnANamedWorker) {
  Runtime runtime(2);
  std::promise<std::pair<std::string, bool>> seen;
  runtime.post([&] { seen.set_value({current_thread_name(), runtime.in_worker_thread()}); });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  auto [name, in_worker] = f.get();
  EXPECT_EQ(name.rfind("mk-rt-", 0), 0u) << name;
  EXPECT_TRUE(in_worker);
  // The test's own thread is not a worker.
  EXPECT_FALSE(runtime.in_worker_thread());
  EXPECT_EQ(runtime.worker_count(), 2u);
}

// A throwing handler, whether posted through the runtime or straight to the asio context (as a
// timer or socket completion is), is logged and the single worker goes on serving.
TEST(Runtime, ExceptionInAHandlerIsLoggedAndNotFatal) {
  struct Row {
    const char* name;
    void (*post_throwing)(Runtime&, std::string message);
  };
  const Row rows[] = {
      {"runtime post",
       [](Runtime& rt, std::string m) { rt.post([m] { throw std::runtime_error(m); }); }},
      {"asio handler",
       [](Runtime& rt, std::string m) {
         asio::post(rt.io(), [m] { throw std::runtime_error(m); });
       }},
  };
  LogCapture logs;
  const bool sink_works = logs.available();
  // There is a single worker, so if a throw had ended it, the follow-up post in each row would
  // never run.
  Runtime runtime(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string message = std::string("boom from ") + row.name;
    row.post_throwing(runtime, message);
    std::promise<void> after;
    // Posted after the throwing work; with one worker, this running shows the worker carried on
    // past the throw.
    runtime.post([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(seconds(10)), std::future_status::ready);
    if (sink_works) {
      EXPECT_TRUE(logs.wait_for(logging::Level::Error, message));
    }
  }
  // The skip comes only after the loop so that the liveness checks run either way.
  if (!sink_works) GTEST_SKIP() << "this build's logger does not feed the test sink";
}

TEST(Runtime, StopFromAWorkerEndsTheLoopAndDropsQueuedWork) {
  auto runtime = std::make_unique<Runtime>(2);
  std::promise<void> stopped;
  runtime->post([&] {
    // stop is called on the same runtime whose worker is running this handler.
    runtime->stop();
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(runtime->stopped());
  bool ran = false;
  runtime->post([&] { ran = true; });
  // Work posted after stop is dropped, so ran is still false once the workers are joined.
  runtime.reset();  // joins; must not hang
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mk::rt

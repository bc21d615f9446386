// The caching resolver: fallback to the last good answer, waits, single-flight lookups.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/dns.hpp"
#include "support/log_capture.hpp"

namespace mk::api {
namespace {

using std::chrono::milliseconds;

SocketAddress v4(std::string ip) { return SocketAddress{std::move(ip), false}; }

// A system lookup whose answers the test scripts; a held lookup blocks until released. Its state
// is shared with the lookup threads, which may outlive the test.
class ScriptedLookup {
 public:
  // The lambda copies the shared pointer, so a lookup thread that the resolver stops waiting for
  // still owns State after this object and the test are gone.
  LookupFn fn() {
    return [s = s_](const std::string&) {
      std::unique_lock lock(s->mu);
      // The call is counted and announced before it blocks on hold, so wait_calls can see a lookup
      // that is stuck inside this lambda.
      ++s->calls;
      s->cv.notify_all();
      // While held, every call waits here; release clears the flag and wakes all of them at once.
      s->cv.wait(lock, [&] { return !s->held; });
      // With nothing scripted, the lookup fails with its own text rather than blocking or
      // throwing.
      if (s->answers.empty()) return ResolveOutcome::failure("no answer scripted");
      // The front answer is read but not popped, so every call after one answer() returns the same
      // outcome until the next answer().
      ResolveOutcome out = s->answers.front();
      // An error text of exactly "throw" makes the lookup throw, so the resolver sees a lookup
      // that ends in an exception rather than a failure outcome.
      if (out.error && *out.error == "throw") throw std::runtime_error("resolver blew up");
      return out;
    };
  }
  // Replaces the whole queue with one outcome, so the newest scripted answer is the only one any
  // later call sees.
  void answer(ResolveOutcome outcome) {
    std::lock_guard lock(s_->mu);
    s_->answers.assign(1, std::move(outcome));
  }
  // Only calls that reach the wait after this point block; a call already past it returns
  // normally.
  void hold() {
    std::lock_guard lock(s_->mu);
    s_->held = true;
  }
  // The flag is cleared under the lock and the notify comes after unlocking; notify_all wakes held
  // lookups and wait_calls waiters on the same condition variable.
  void release() {
    {
      std::lock_guard lock(s_->mu);
      s_->held = false;
    }
    s_->cv.notify_all();
  }
  int calls() {
    std::lock_guard lock(s_->mu);
    return s_->calls;
  }
  // Gives up after ten seconds without failing; the caller's next assertion then reports a count
  // that never arrived.
  void wait_calls(int n) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s_->calls >= n; });
  }

 private:
  // One block shared by the test and every lookup thread; the condition variable serves both the
  // hold and the call count.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ResolveOutcome> answers;  // guarded by mu
    bool held = false;                   // guarded by mu
    int calls = 0;                       // guarded by mu
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class CachingResolverTest : public ::testing::Test {
 protected:
  // Releases any held lookup so no lookup thread stays blocked on the shared State once the test
  // has ended.
  ~CachingResolverTest() override { lookup_.release(); }

  // The first wait applies when a cached answer can be returned instead, the second when nothing
  // is cached; the tests below check the 50ms and 150ms texts against these two.
  CachingResolver make(milliseconds with = milliseconds(50),
                       milliseconds without = milliseconds(100)) {
    return CachingResolver(lookup_.fn(), with, without);
  }

  ScriptedLookup lookup_;
  testing::LogCapture log_;
};

// Both calls succeed but the address line is logged only once, with the addresses in the lookup's
// own order.
TEST_F(CachingResolverTest, FirstAnswerIsLoggedOnceAndReturned) {
  auto resolver = make();
  lookup_.answer({{v4("10.0.0.1"), v4("10.0.0.2")}, std::nullopt});
  auto first = resolver.resolve("api.test");
  auto second = resolver.resolve("api.test");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.addresses, (std::vector<SocketAddress>{v4("10.0.0.1"), v4("10.0.0.2")}));
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(log_.messages_containing("dns: api.test -> "),
            std::vector<std::string>{"dns: api.test -> [10.0.0.1:0, 10.0.0.2:0]"});
}

// Each row checks one failure twice: first with nothing cached, where its text is the result, then
// after a good answer, where the cached list is returned and the failure is only logged.
TEST_F(CachingResolverTest, FailuresFallBackToTheLastGoodAnswer) {
  struct Row {
    const char* name;
    ResolveOutcome failure;
    const char* text;
  };
  const Row rows[] = {
      {"lookup error", ResolveOutcome::failure("Name or service not known"),
       "Name or service not known"},
      {"empty answer", ResolveOutcome{}, "системный резолвер вернул пустой список"},
      {"lookup thread died", ResolveOutcome::failure("throw"), "задача резолва оборвалась"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    // A new resolver per row, with the log cleared just before, keeps one row's cached address and
    // log lines out of the next row's counts.
    auto resolver = make();
    // Nothing cached yet: the failure text is the result.
    lookup_.answer(row.failure);
    auto bare = resolver.resolve("api.test");
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(*bare.error, row.text);
    EXPECT_EQ(log_.count_containing("запасного адреса нет"), 1u);

    lookup_.answer({{v4("10.0.0.7")}, std::nullopt});
    ASSERT_TRUE(resolver.resolve("api.test").ok());
    lookup_.answer(row.failure);
    auto fallback = resolver.resolve("api.test");
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback.addresses, std::vector<SocketAddress>{v4("10.0.0.7")});
    EXPECT_EQ(log_.messages_containing("берём последний рабочий адрес"),
              std::vector<std::string>{"dns: резолв api.test не удался (" + std::string(row.text) +
                                       ") — берём последний рабочий адрес [10.0.0.7:0]"});
    // The failure never replaced the cached list.
    EXPECT_EQ(resolver.cache()->fallback("api.test"), std::vector<SocketAddress>{v4("10.0.0.7")});
  }
}

// The no-cache wait is set to 5000ms so only the 50ms wait with a cached answer can end the held
// call.
TEST_F(CachingResolverTest, SlowLookupUsesTheCacheAndItsLateAnswerIsRecorded) {
  auto resolver = make(milliseconds(50), milliseconds(5000));
  lookup_.answer({{v4("10.0.0.1")}, std::nullopt});
  ASSERT_TRUE(resolver.resolve("api.test").ok());

  // Held before the new answer is scripted: the call blocks, the resolver stops waiting after 50ms
  // and returns the cached 10.0.0.1.
  lookup_.hold();
  lookup_.answer({{v4("10.0.0.9")}, std::nullopt});
  auto r = resolver.resolve("api.test");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.addresses, std::vector<SocketAddress>{v4("10.0.0.1")});
  EXPECT_EQ(log_.count_containing(
                "(системный резолвер молчал дольше 50ms) — берём последний рабочий адрес"),
            1u);

  lookup_.release();
  // The late answer lands on the lookup's own thread; wait for it, however loaded the machine.
  for (int i = 0; i < 2000 && resolver.cache()->fallback("api.test") !=
                                  std::vector<SocketAddress>{v4("10.0.0.9")};
       ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(resolver.cache()->fallback("api.test"), std::vector<SocketAddress>{v4("10.0.0.9")});
  EXPECT_EQ(log_.count_containing("dns: api.test -> [10.0.0.9:0]"), 1u);
}

TEST_F(CachingResolverTest, WithoutCacheASlowAnswerIsAwaitedAndSilenceFails) {
  // The waits run on the test's clock, so a loaded machine cannot make the slow answer late.
  rt::ManualClock clock;
  // The ManualClock makes both waits depend only on clock.advance below, not on elapsed real time.
  CachingResolver resolver(lookup_.fn(), milliseconds(50), milliseconds(150), &clock);
  lookup_.answer({{v4("10.0.0.3")}, std::nullopt});
  lookup_.hold();
  // Waits until the lookup is inside the held call, then moves the clock 60ms: past the 50ms wait
  // with a fallback but short of the 150ms one, so the resolver keeps waiting and takes the
  // answer.
  std::thread releaser([&] {
    lookup_.wait_calls(1);
    clock.advance(milliseconds(60));  // longer than the wait with a fallback
    lookup_.release();
  });
  auto r = resolver.resolve("slow.test");
  releaser.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.addresses, std::vector<SocketAddress>{v4("10.0.0.3")});

  lookup_.hold();
  std::thread silence([&] {
    // Waits for the second call, since the first resolve already counted one; advancing exactly
    // 150ms ends the no-cache wait and its text names that limit.
    lookup_.wait_calls(2);
    clock.advance(milliseconds(150));
  });
  auto silent = resolver.resolve("silent.test");
  silence.join();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(*silent.error, "системный резолвер молчал дольше 150ms");
}

// Six callers on a held host share one lookup: each fails after the 50ms no-cache wait, and the
// call count stays at one.
TEST_F(CachingResolverTest, OneLookupPerHostWhileItHangs) {
  auto resolver = make(milliseconds(20), milliseconds(50));
  lookup_.hold();
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] { failed += resolver.resolve("hung.test").ok() ? 0 : 1; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 6);
  EXPECT_EQ(lookup_.calls(), 1);
  // Later callers join the same hung lookup; another host gets its own.
  EXPECT_FALSE(resolver.resolve("hung.test").ok());
  EXPECT_EQ(lookup_.calls(), 1);
  EXPECT_FALSE(resolver.resolve("other.test").ok());
  // The lookup for other.test runs on its own thread, so the count is awaited rather than read at
  // once.
  lookup_.wait_calls(2);
  EXPECT_EQ(lookup_.calls(), 2);
}

// The third field is the port and the last the scope number, written after "%" inside the
// brackets; duration_text writes whole seconds, 2000ms as "2s".
TEST(SocketAddressText, WritesIpv6InBrackets) {
  SocketAddress a{"2001:db8::1", true, 0};
  SocketAddress scoped{"fe80::1", true, 443, 0, 2};
  EXPECT_EQ(addresses_text({v4("1.2.3.4"), a, scoped}),
            "[1.2.3.4:0, [2001:db8::1]:0, [fe80::1%2]:443]");
  EXPECT_EQ(duration_text(milliseconds(2000)), "2s");
  EXPECT_EQ(duration_text(milliseconds(10000)), "10s");
}

// Uses the machine's real resolver, so it needs "localhost" to resolve on the test host.
TEST(SystemLookup, ResolvesLocalhost) {
  auto r = system_lookup("localhost");
  ASSERT_TRUE(r.ok()) << *r.error;
  EXPECT_FALSE(r.addresses.empty());
}

}  // namespace
}  // namespace mk::api

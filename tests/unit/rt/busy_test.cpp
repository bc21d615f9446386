/*
 * Exercises the busy registry, which hands out increasing ids for entries of a kind with a
 * time-to-live and lists the live ones in a snapshot. Time comes from the fixture's manual clock,
 * so an entry goes stale only when a test advances it, and listing drops stale entries. Guards end
 * their entry when released, can touch it to postpone staleness or restore a dropped one, and can
 * keep it alive on a timer while a callback runs. Exclusive entry refuses a second live entry of
 * one kind, soft kinds can be cancelled through their tokens, and decide_logout turns a snapshot
 * into a sign-out outcome.
 */
#include "rt/busy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/log_capture.hpp"

namespace mk::busy {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Outcome = LogoutDecision::Outcome;

// Keeps the listing order, so comparing the result with a vector checks both which ids are listed
// and their order.
std::vector<std::uint64_t> ids_of(const std::vector<BusySnapshot>& listed) {
  std::vector<std::uint64_t> ids;
  for (const auto& s : listed) ids.push_back(s.id);
  return ids;
}

// Checks presence alone, so a test is not tied to where the entry sits in the listing.
bool listed(const std::vector<BusySnapshot>& snapshot, std::uint64_t id) {
  return std::any_of(snapshot.begin(), snapshot.end(),
                     [&](const BusySnapshot& s) { return s.id == id; });
}

// Each test gets a fresh registry whose clock moves only when the test advances it.
class BusyRegistryTest : public ::testing::Test {
 protected:
  // Declared before registry_ so it is built first, since members are initialised in declaration
  // order and the registry is created from it.
  rt::ManualClock clock_;
  // Held by shared_ptr because guards take their own share of the registry, as
  // GuardKeepsTheRegistryAlive shows.
  std::shared_ptr<BusyRegistry> registry_ = BusyRegistry::create(clock_);
};

// ---- kinds ----

TEST(BusyKindTable, NamesDefaultsAndClasses) {
  // One row per kind: its wire name, default time-to-live in seconds and whether it is soft.
  struct Row {
    BusyKind kind;
    std::string_view name;
    std::int64_t ttl_secs;
    bool soft;
  };
  // The hard kinds come first and the soft kinds after; every soft kind here has 900 s.
  const Row rows[] = {
      {BusyKind::Recording, "recording", 18000, false},
      {BusyKind::RecordingFinalize, "recording_finalize", 60, false},
      {BusyKind::OrderSubmit, "order_submit", 60, false},
      {BusyKind::AppUpdate, "app_update", 300, false},
      {BusyKind::BulkConferences, "bulk_conferences", 120, false},
      {BusyKind::DraftSync, "draft_sync", 120, false},
      {BusyKind::DraftResolve, "draft_resolve", 120, false},
      {BusyKind::DraftCheckStale, "draft_check_stale", 120, false},
      {BusyKind::DraftUpload, "draft_upload", 900, true},
      {BusyKind::FileImport, "file_import", 900, true},
      {BusyKind::PaymentWait, "payment_wait", 900, true},
      {BusyKind::LlmStream, "llm_stream", 900, true},
      {BusyKind::TemplateWizard, "template_wizard", 900, true},
  };
  // Each name converts both ways, and the JSON form of a kind is just its name as a string.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(busy_kind_name(r.kind), r.name);
    EXPECT_EQ(busy_kind_from_name(r.name), r.kind);
    EXPECT_EQ(default_ttl(r.kind), seconds(r.ttl_secs));
    EXPECT_EQ(is_soft(r.kind), r.soft);
    EXPECT_EQ(nlohmann::json(r.kind), nlohmann::json(std::string(r.name)));
  }
}

// A kind reads from a bare name or from an object with one key whose value is null; anything else
// fails with the exact message given in the row.
TEST(BusyKindJson, ReadsNameOrSingleKeyObject) {
  // The list follows the kinds' declaration order and is appended to every unknown-variant
  // message.
  const std::string kExpected =
      "expected one of `recording`, `recording_finalize`, `order_submit`, `app_update`, "
      "`bulk_conferences`, `draft_sync`, `draft_resolve`, `draft_check_stale`, `draft_upload`, "
      "`file_import`, `payment_wait`, `llm_stream`, `template_wizard`";
  struct Row {
    const char* name;
    const char* json;
    std::optional<BusyKind> kind;
    std::string error;
  };
  // Names match case-sensitively, so "Draft_sync" fails, and an object whose single value is not
  // null fails as a non-unit variant.
  const Row rows[] = {
      {"string", R"("draft_sync")", BusyKind::DraftSync, ""},
      {"object with null", R"({"llm_stream":null})", BusyKind::LlmStream, ""},
      {"other case", R"("Draft_sync")", std::nullopt, "unknown variant `Draft_sync`, " + kExpected},
      {"unknown in object", R"({"nap":null})", std::nullopt, "unknown variant `nap`, " + kExpected},
      {"empty name", R"("")", std::nullopt, "unknown variant ``, " + kExpected},
      {"integer", "5", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {"null", "null", std::nullopt, "invalid type: null, expected string or map"},
      {"list", R"(["recording"])", std::nullopt, "invalid type: sequence, expected string or map"},
      {"two keys", R"({"recording":null,"llm_stream":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {"empty object", "{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {"object with value", R"({"recording":1})", std::nullopt,
       "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto j = nlohmann::json::parse(r.json);
    auto parsed = busy_kind_from_json(j);
    // On success the result-returning parser and nlohmann's get<> must agree; on failure the
    // parser's message is checked and get<> must throw instead.
    if (r.kind) {
      // ASSERT stops the row before *parsed is read on failure, and prints the error message.
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(*parsed, *r.kind);
      EXPECT_EQ(j.get<BusyKind>(), *r.kind);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), r.error);
      EXPECT_THROW((void)j.get<BusyKind>(), nlohmann::json::exception);
    }
  }
}

// ordered_json keeps insertion order, so this dump checks the key order id, kind, elapsed_secs,
// cancellable.
TEST(BusySnapshotJson, KeysInOrder) {
  const BusySnapshot s{
      .id = 3, .kind = BusyKind::DraftUpload, .elapsed_secs = 42, .cancellable = true};
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"id":3,"kind":"draft_upload","elapsed_secs":42,"cancellable":true})");
  // The array holds one element per snapshot, duplicates included.
  EXPECT_EQ(snapshot_to_json(std::vector<BusySnapshot>{s, s}).size(), 2u);
}

// An empty listing serialises to an empty JSON array.
TEST_F(BusyRegistryTest, EmptyRegistryListsNothing) {
  const auto listed = registry_->snapshot();
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ(snapshot_to_json(listed).dump(), "[]");
}

// ---- entries and staleness ----

TEST_F(BusyRegistryTest, EntryIsStaleOnceItsTtlIsReached) {
  // age is how far the clock moves after the insert, and listed is whether the entry should still
  // be live.
  struct Row {
    const char* name;
    Duration ttl;
    Duration age;
    bool listed;
  };
  // An entry is stale once its age reaches its time-to-live: with 120 s, 120 s minus 1 ns is
  // listed and 120 s is not, and a zero time-to-live is stale at once.
  const Row rows[] = {
      {"fresh", seconds(120), seconds(0), true},
      {"just before", seconds(120), seconds(120) - std::chrono::nanoseconds(1), true},
      {"exactly the ttl", seconds(120), seconds(120), false},
      {"past the ttl", seconds(120), seconds(500), false},
      {"zero ttl, no time passed", seconds(0), seconds(0), false},
  };
  // Rows share one registry and clock, but each inserts a new entry that starts at the current
  // time and is gone by the row's end, so rows do not affect each other.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto id = registry_->insert(BusyKind::DraftSync, r.ttl);
    clock_.advance(r.age);
    // end returns true only while the entry is still held, so a stale entry that was dropped
    // reports false.
    EXPECT_EQ(listed(registry_->snapshot(), id), r.listed);
    // A dropped entry is gone for good: ending it afterwards finds nothing.
    EXPECT_EQ(registry_->end(id), r.listed);
  }
}

// Ids start at 1, and elapsed time is whole seconds rounded down.
TEST_F(BusyRegistryTest, SnapshotListsInIdOrderWithWholeSecondsSinceStart) {
  const auto first = registry_->insert(BusyKind::LlmStream, seconds(900));
  clock_.advance(milliseconds(1999));
  // Passing any token, even a default one, makes the entry cancellable.
  const auto second = registry_->insert(BusyKind::LlmStream, seconds(900), rt::CancellationToken());
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  const auto listed = registry_->snapshot();
  ASSERT_EQ(listed.size(), 2u);
  // 1999 ms since the first insert shows as 1; the second entry, just started, shows 0.
  EXPECT_EQ(listed[0], (BusySnapshot{first, BusyKind::LlmStream, 1, false}));
  EXPECT_EQ(listed[1], (BusySnapshot{second, BusyKind::LlmStream, 0, true}));
}

// The registry keeps its own copy of the token while the entry lives; ending the entry releases
// that copy without cancelling, and a repeated or unknown id returns false.
TEST_F(BusyRegistryTest, EndReleasesTheTokenShareWithoutCancelling) {
  rt::CancellationToken token;
  const auto id = registry_->insert(BusyKind::DraftUpload, seconds(900), token);
  // Two holders: this test's copy and the registry's.
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(registry_->end(id));
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(registry_->end(id));
  EXPECT_FALSE(registry_->end(999));
}

// Eight threads insert 200 entries each at once; ids must be unique and dense, and the listing
// must hold all of them.
TEST_F(BusyRegistryTest, ConcurrentInsertsGetUniqueIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  // No thread starts inserting until all eight have arrived, so the inserts overlap as much as
  // possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own got[t], so the vectors need no lock.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        got[t].push_back(registry_->insert(BusyKind::DraftUpload, seconds(900)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  // 1600 distinct ids whose smallest is 1 and largest is 1600 means exactly 1 to 1600 with no
  // gaps.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kPerThread});
  const auto ids = ids_of(registry_->snapshot());
  // A set iterates in ascending order, so this also checks that the listing is in id order.
  EXPECT_EQ(ids, std::vector<std::uint64_t>(all.begin(), all.end()));
}

// ---- guards ----

TEST_F(BusyRegistryTest, ReleasingAGuardEndsItsEntryAndKeepsTheTokenUncancelled) {
  // The guard holds a share of the token, and leaving its scope ends the entry.
  rt::CancellationToken token;
  {
    auto guard = BusyGuard::begin(registry_, BusyKind::FileImport, seconds(900), token);
    EXPECT_EQ(ids_of(registry_->snapshot()), std::vector<std::uint64_t>{guard.id()});
    EXPECT_EQ(token.use_count(), 3);  // ours, the guard's, the registry's
  }
  // Both the guard's and the registry's shares are gone, and the token was not cancelled.
  EXPECT_TRUE(registry_->snapshot().empty());
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(token.is_cancelled());
}

// A moved-from guard must not end the entry, and assigning over a guard ends the entry it held
// before.
TEST_F(BusyRegistryTest, MovedGuardEndsItsEntryOnlyOnce) {
  std::optional<BusyGuard> moved_to;
  std::uint64_t id = 0;
  {
    auto guard = BusyGuard::begin(registry_, BusyKind::OrderSubmit, seconds(60));
    id = guard.id();
    // The optional now owns entry id; the emptied guard is destroyed at the closing brace.
    moved_to.emplace(std::move(guard));
  }  // the moved-from guard is released here and must leave the entry alone
  EXPECT_TRUE(listed(registry_->snapshot(), id));

  // This second entry is the one the optional ends up owning.
  auto other = BusyGuard::begin(registry_, BusyKind::AppUpdate, seconds(300));
  const auto other_id = other.id();
  *moved_to = std::move(other);  // the entry it held ends; it now owns `other`'s
  EXPECT_EQ(ids_of(registry_->snapshot()), std::vector<std::uint64_t>{other_id});
  // Destroying the guard ends other's entry, leaving nothing listed.
  moved_to.reset();
  EXPECT_TRUE(registry_->snapshot().empty());
}

// std::exchange hands the fixture's only pointer to the guard, so the registry stays alive only
// through the guard.
TEST_F(BusyRegistryTest, GuardKeepsTheRegistryAlive) {
  std::weak_ptr<BusyRegistry> weak = registry_;
  auto guard =
      BusyGuard::begin(std::exchange(registry_, nullptr), BusyKind::DraftSync, seconds(120));
  EXPECT_FALSE(weak.expired());
  { auto drop = std::move(guard); }
  // Only the guard that was moved into held the registry; once it is destroyed the registry is
  // freed.
  EXPECT_TRUE(weak.expired());
}

// The entry has a 120 s time-to-live; at 200 s it is only 100 s past the touch, so it is still
// listed, while elapsed_secs counts from the start and reads 200.
TEST_F(BusyRegistryTest, TouchPostponesStalenessButNotTheStartTime) {
  auto guard = BusyGuard::begin(registry_, BusyKind::DraftResolve, seconds(120));
  clock_.advance(seconds(100));
  guard.touch();
  clock_.advance(seconds(100));
  const auto listed = registry_->snapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].elapsed_secs, 200u);
}

// A 10 s entry is dropped at 10 s; touching it brings back the same id, kind, token and
// time-to-live.
TEST_F(BusyRegistryTest, TouchRestoresADroppedEntryAsItWas) {
  rt::CancellationToken token;
  auto guard = BusyGuard::begin(registry_, BusyKind::FileImport, seconds(10), token);
  clock_.advance(seconds(10));
  ASSERT_TRUE(registry_->snapshot().empty());
  // The remaining holders are this test and the guard.
  EXPECT_EQ(token.use_count(), 2);  // the registry's share went with the entry

  // After the restore the entry reads 0 elapsed seconds, so its time counts from the touch.
  guard.touch();
  auto listed = registry_->snapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (BusySnapshot{guard.id(), BusyKind::FileImport, 0, true}));
  // The restored entry holds its share of the token again.
  EXPECT_EQ(token.use_count(), 3);
  // The same token comes back: cancelling soft work reaches the operation.
  EXPECT_EQ(registry_->cancel_soft(), 1u);
  EXPECT_TRUE(token.is_cancelled());
  // And the same time-to-live.
  clock_.advance(seconds(9));
  // 9 s after the touch the entry is still live, and at 10 s it is stale again.
  EXPECT_EQ(registry_->snapshot().size(), 1u);
  clock_.advance(seconds(1));
  EXPECT_TRUE(registry_->snapshot().empty());
}

// ---- exclusive entries ----

TEST_F(BusyRegistryTest, ExclusiveRefusalUsesUpNoId) {
  // The guard gets the next id, the kind's default time-to-live of 120 s and no token.
  auto held = registry_->try_enter_exclusive(BusyKind::DraftResolve);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->id(), 1u);
  EXPECT_EQ(held->ttl(), seconds(120));
  EXPECT_FALSE(held->token());

  // A refused attempt returns no guard and uses up no id, so the next insert still gets 2.
  EXPECT_FALSE(registry_->try_enter_exclusive(BusyKind::DraftResolve));
  EXPECT_EQ(registry_->insert(BusyKind::DraftResolve, seconds(1)), 2u);

  // Another kind is not in the way.
  EXPECT_TRUE(registry_->try_enter_exclusive(BusyKind::DraftCheckStale));
}

// A stale entry of the same kind does not block: it is dropped, and ending it afterwards finds
// nothing.
TEST_F(BusyRegistryTest, ExclusiveDropsAStaleEntryAndSucceeds) {
  const auto stale = registry_->insert(BusyKind::DraftResolve, seconds(120));
  clock_.advance(seconds(120));
  auto guard = registry_->try_enter_exclusive(BusyKind::DraftResolve);
  ASSERT_TRUE(guard);
  EXPECT_EQ(ids_of(registry_->snapshot()), std::vector<std::uint64_t>{guard->id()});
  EXPECT_FALSE(registry_->end(stale));
}

TEST_F(BusyRegistryTest, ExclusiveIsFreeAgainAfterRelease) {
  // The returned guard is released at once, which ends its entry.
  registry_->try_enter_exclusive(BusyKind::DraftResolve).reset();
  EXPECT_TRUE(registry_->snapshot().empty());
  EXPECT_TRUE(registry_->try_enter_exclusive(BusyKind::DraftResolve));
}

// Eight threads race for the same kind; exactly one gets a guard and the registry holds exactly
// one entry.
TEST_F(BusyRegistryTest, ConcurrentExclusiveAttemptsGiveOneGuard) {
  constexpr int kThreads = 8;
  std::vector<std::optional<BusyGuard>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = registry_->try_enter_exclusive(BusyKind::DraftResolve);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& g) { return g.has_value(); }), 1);
  EXPECT_EQ(registry_->snapshot().size(), 1u);
}

// ---- soft entries ----

TEST_F(BusyRegistryTest, CancelSoftCountsSoftEntriesWithATokenStaleOrNot) {
  // cancelled is what cancel_soft returns, and has_cancellable is what has_cancellable_soft
  // reports before any cancel.
  struct Row {
    const char* name;
    BusyKind kind;
    bool with_token;
    bool stale;
    std::uint64_t cancelled;
    bool has_cancellable;
  };
  // Only soft kinds with a token are cancelled, stale ones too, but a stale entry no longer counts
  // for has_cancellable_soft.
  const Row rows[] = {
      {"page's payment_wait, no token", BusyKind::PaymentWait, false, false, 0, false},
      {"upload with token", BusyKind::DraftUpload, true, false, 1, true},
      {"hard kind with token", BusyKind::OrderSubmit, true, false, 0, false},
      {"stale stream with token", BusyKind::LlmStream, true, true, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh registry per row keeps each count to that row's single entry; the shared clock moves
    // on, but each entry starts at the current time.
    auto registry = BusyRegistry::create(clock_);
    std::optional<rt::CancellationToken> token;
    if (r.with_token) token.emplace();
    // An empty optional inserts the entry with no token.
    const auto id = registry->insert(r.kind, seconds(60), token);
    // 60 s equals the time-to-live, so the entry is stale.
    if (r.stale) clock_.advance(seconds(60));
    EXPECT_EQ(registry->has_cancellable_soft(), r.has_cancellable);
    EXPECT_EQ(registry->cancel_soft(), r.cancelled);
    if (token) {
      EXPECT_EQ(token->is_cancelled(), r.cancelled == 1);
    }
    // Cancelling ends nothing: the owner ends the entry.
    EXPECT_TRUE(registry->end(id));
  }
}

// ---- waits ----

TEST_F(BusyRegistryTest, WaitUntilClearReturnsAtOnceWhenNoListedKindIsBusy) {
  // The busy entry is not one of the kinds waited on, so the wait returns true at once.
  registry_->insert(BusyKind::LlmStream, seconds(900));
  const auto before = clock_.steady_now();
  const BusyKind kinds[] = {BusyKind::DraftSync, BusyKind::DraftResolve, BusyKind::DraftCheckStale};
  EXPECT_TRUE(registry_->wait_until_clear(kinds, seconds(10)));
  // The manual clock did not move, so the wait never slept.
  EXPECT_EQ(clock_.steady_now(), before);
}

// The 120 s entry outlasts the 10 s deadline, so the wait gives up; the clock moved exactly 10 s
// because the wait sleeps on the registry's clock.
TEST_F(BusyRegistryTest, WaitUntilClearGivesUpAtTheDeadline) {
  registry_->insert(BusyKind::DraftSync, seconds(120));
  const auto before = clock_.steady_now();
  const BusyKind kinds[] = {BusyKind::DraftSync, BusyKind::DraftResolve, BusyKind::DraftCheckStale};
  EXPECT_FALSE(registry_->wait_until_clear(kinds, seconds(10)));
  EXPECT_EQ(clock_.steady_now() - before, seconds(10));
}

// The wait checks every 100 ms: at 300 ms the 350 ms entry is still live and at 400 ms it is
// stale, so the wait ends at 400 ms.
TEST_F(BusyRegistryTest, WaitUntilClearSeesAnEntryGoStale) {
  registry_->insert(BusyKind::DraftCheckStale, milliseconds(350));
  const auto before = clock_.steady_now();
  const BusyKind kinds[] = {BusyKind::DraftCheckStale};
  EXPECT_TRUE(registry_->wait_until_clear(kinds, seconds(10)));
  EXPECT_EQ(clock_.steady_now() - before, milliseconds(400));  // four 100 ms steps
}

// The upload entry is soft with a token and is never ended, so waiting for soft work to stop runs
// to its 10 s deadline.
TEST_F(BusyRegistryTest, WaitSoftStopped) {
  rt::CancellationToken token;
  registry_->insert(BusyKind::DraftUpload, seconds(900), token);
  auto before = clock_.steady_now();
  EXPECT_FALSE(registry_->wait_soft_stopped(seconds(10)));
  EXPECT_EQ(clock_.steady_now() - before, seconds(10));

  // An owner that notices the cancellation and ends its entry from another thread.
  auto registry = BusyRegistry::create();  // real clock: the waiter sleeps while the owner works
  // Held in an optional so the owner thread can end the entry by resetting it; the same token is
  // reused.
  auto guard =
      std::make_optional(BusyGuard::begin(registry, BusyKind::LlmStream, seconds(900), token));
  // The owner sleeps on the token for up to an hour; cancellation wakes it, and the reset ends the
  // entry.
  std::thread owner([&] {
    token.wait_for(std::chrono::hours(1));
    guard.reset();
  });
  // This registry holds only the one soft entry, so one entry is cancelled.
  EXPECT_EQ(registry->cancel_soft(), 1u);
  // The wait returns true only after the owner has reset the guard.
  EXPECT_TRUE(registry->wait_soft_stopped(seconds(60)));
  // The thread refers to guard and token by reference, so it must finish before they are
  // destroyed.
  owner.join();
}

// ---- keep-alive ----

// Waits (on the real clock, bounded) until `id` is listed or not.
bool wait_listed(BusyRegistry& registry, std::uint64_t id, bool want) {
  // A real-time bound of 20 s makes a keep-alive that never touches fail the test instead of
  // hanging it; it checks every 1 ms.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (listed(registry.snapshot(), id) == want) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// The keep-alive touches on a real-time period of 5 ms while the callback runs, and the entry is
// already stale on the manual clock before it starts.
TEST_F(BusyRegistryTest, KeepAliveTouchesAtOnceAndEveryPeriod) {
  auto guard = BusyGuard::begin(registry_, BusyKind::FileImport, seconds(60));
  clock_.advance(seconds(60));
  ASSERT_FALSE(listed(registry_->snapshot(), guard.id()));

  // keep_alive_while returns the callback's result.
  const int result = guard.keep_alive_while(milliseconds(5), [&] {
    // The first touch is due at once and restores the dropped entry.
    EXPECT_TRUE(wait_listed(*registry_, guard.id(), true));
    // Dropped again, it comes back with a later tick.
    for (int round = 0; round < 3; ++round) {
      // Another 60 s makes the entry stale again, and the snapshot drops it; only a later touch
      // can bring it back.
      clock_.advance(seconds(60));
      registry_->snapshot();
      EXPECT_TRUE(wait_listed(*registry_, guard.id(), true));
    }
    return 7;
  });
  EXPECT_EQ(result, 7);
  // Keep-alive does not end the entry when it returns.
  EXPECT_TRUE(listed(registry_->snapshot(), guard.id()));  // the caller still holds the guard
}

// With a one-hour period, each call would hang if returning waited for the next tick.
TEST_F(BusyRegistryTest, KeepAliveStopsPromptlyWhenTheOperationEnds) {
  auto guard = BusyGuard::begin(registry_, BusyKind::FileImport, seconds(900));
  // A period of an hour: returning must not wait for the next tick.
  guard.keep_alive_while(std::chrono::hours(1), [] {});
  // An exception from the callback leaves keep_alive_while unchanged.
  EXPECT_THROW(guard.keep_alive_while(std::chrono::hours(1),
                                      []() -> int { throw std::runtime_error("extract failed"); }),
               std::runtime_error);
}

// ---- sign-out ----

BusySnapshot entry(std::uint64_t id, BusyKind kind) { return {id, kind, 0, false}; }

// A recording entry blocks only while a recording is active, hard kinds block even when forced,
// and soft kinds need confirmation unless forced.
TEST(DecideLogout, Rows) {
  struct Row {
    const char* name;
    std::vector<BusySnapshot> snapshot;
    bool force;
    bool recording_active;
    LogoutDecision want;
  };
  const auto llm = BusyKind::LlmStream;
  const auto upload = BusyKind::DraftUpload;
  // Blocked lists the hard kind; NeedsConfirm lists each soft kind once, in first-seen order.
  const Row rows[] = {
      {"nothing busy", {}, false, false, {Outcome::Proceed, {}}},
      {"recording entry without a session",
       {entry(1, BusyKind::Recording)},
       false,
       false,
       {Outcome::Proceed, {}}},
      {"recording entry with a session",
       {entry(1, BusyKind::Recording)},
       false,
       true,
       {Outcome::Blocked, {BusyKind::Recording}}},
      {"soft kinds once each, first-seen order",
       {entry(1, llm), entry(2, upload), entry(3, llm)},
       false,
       false,
       {Outcome::NeedsConfirm, {llm, upload}}},
      {"soft kinds, forced",
       {entry(1, llm), entry(2, upload), entry(3, llm)},
       true,
       false,
       {Outcome::Proceed, {}}},
      {"hard among soft",
       {entry(1, llm), entry(2, upload), entry(3, llm), entry(4, BusyKind::OrderSubmit)},
       false,
       false,
       {Outcome::Blocked, {BusyKind::OrderSubmit}}},
      {"hard among soft, forced",
       {entry(1, llm), entry(2, upload), entry(3, llm), entry(4, BusyKind::OrderSubmit)},
       true,
       false,
       {Outcome::Blocked, {BusyKind::OrderSubmit}}},
      {"last hard kind and first soft kind",
       {entry(1, BusyKind::DraftCheckStale), entry(2, upload)},
       false,
       false,
       {Outcome::Blocked, {BusyKind::DraftCheckStale}}},
      {"recording skipped, soft left",
       {entry(1, BusyKind::Recording), entry(2, upload)},
       false,
       false,
       {Outcome::NeedsConfirm, {upload}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decide_logout(r.snapshot, r.force, r.recording_active), r.want);
  }
}

// Names are joined by commas in the given order; an empty list gives an empty string.
TEST(KindsParam, Rows) {
  struct Row {
    std::vector<BusyKind> kinds;
    std::string want;
  };
  const Row rows[] = {
      {{}, ""},
      {{BusyKind::DraftUpload}, "draft_upload"},
      {{BusyKind::DraftUpload, BusyKind::FileImport}, "draft_upload,file_import"},
      {{BusyKind::DraftUpload, BusyKind::LlmStream}, "draft_upload,llm_stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(kinds_param(r.kinds), r.want);
  }
}

// ---- log lines ----

class BusyLogTest : public BusyRegistryTest {
 protected:
  // Skips every log test when the capture sink delivers no records.
  void SetUp() override {
    if (!logs_.available()) GTEST_SKIP() << "the logger's test sink does not deliver records yet";
  }
  // Takes the captured records, so each call sees only records since the last, and checks that
  // each one is a warning from the busy target.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs_.take()) {
      EXPECT_EQ(r.level, logging::Level::Warn);
      EXPECT_EQ(r.target, "mirekoda_recorder::busy");
      out.push_back(r.message);
    }
    return out;
  }
  testing::LogCapture logs_;
};

// After 120 s the zero-lifetime draft_sync entry and the 120 s llm_stream entry are stale, while
// recording's 18000 s keeps it; one warning comes per dropped entry, in id order.
TEST_F(BusyLogTest, ListingWarnsForEachDroppedEntry) {
  registry_->insert(BusyKind::DraftSync, seconds(0));
  registry_->insert(BusyKind::Recording, seconds(18000));
  registry_->insert(BusyKind::LlmStream, seconds(120));
  clock_.advance(seconds(120));
  EXPECT_EQ(registry_->snapshot().size(), 1u);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "busy: entry 1 (draft_sync) exceeded its TTL of 0ns — dropping as stale",
                "busy: entry 3 (llm_stream) exceeded its TTL of 120s — dropping as stale",
            }));
}

// Exclusive entry for another kind drops the stale draft_resolve entry without a warning; the
// guard's next touch warns once as it restores it.
TEST_F(BusyLogTest, ExclusiveDropsSilentlyAndTouchWarnsOnRestore) {
  auto guard = BusyGuard::begin(registry_, BusyKind::DraftResolve, seconds(30));
  clock_.advance(seconds(30));
  EXPECT_TRUE(registry_->try_enter_exclusive(BusyKind::DraftCheckStale));
  EXPECT_TRUE(warnings().empty());

  guard.touch();
  EXPECT_EQ(warnings(),
            std::vector<std::string>{
                "busy: entry 1 (draft_resolve) was dropped as stale while alive — restoring"});
  guard.touch();  // alive now: no second warning
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace mk::busy

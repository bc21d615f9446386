/*
 * Exercises AppState as built by AppState::create from an API client, the data folder and a clock.
 * The tests check its starting values, its timed session locks, the rule for when an update blocks
 * recording, how a saved recording cooldown seeds the client's server clock, and the shared locale
 * and default-target cells that poison when a writer throws. Each test builds a fresh state
 * through make_state over a temporary folder and a ManualClock fixed at kNow. Time rules are
 * checked by moving that clock rather than by waiting.
 */
#include "state/app_state.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cooldown/cooldown.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Fixed wall-clock time in seconds. Rows give ages as kNow minus a timestamp, so kNow - 299 is 299
// s old.
constexpr std::uint64_t kNow = 1'700'000'000;

class AppStateTest : public ::testing::Test {
 protected:
  // Passes null for the three other collaborators, so these tests see only what AppState builds
  // from the client, the data folder and the clock. A fresh ApiClient is made when none is given.
  std::shared_ptr<AppState> make_state(std::shared_ptr<api::ApiClient> client = nullptr) {
    if (!client) client = std::make_shared<api::ApiClient>();
    return AppState::create(std::move(client), nullptr, nullptr, dir_, nullptr, clock_);
  }

  mk::testing::TempDir tmp_;
  // Must stay declared after tmp_: members are built in declaration order, and this reads the path
  // of the already-built TempDir.
  fs::path dir_ = tmp_.path();
  // The update test moves this clock after the state exists and expects the state to see the new
  // time.
  rt::ManualClock clock_{std::chrono::system_clock::time_point(seconds(kNow))};
};

// Pins every starting value, so a changed default shows up here. The free-plan limit of 1'800'000
// ms is 30 minutes.
TEST_F(AppStateTest, FreshStateIsIdle) {
  auto client = std::make_shared<api::ApiClient>();
  auto state = make_state(client);

  EXPECT_EQ(state->api_client, client);
  EXPECT_EQ(state->data_dir, dir_);
  EXPECT_EQ(state->recording_session.session, nullptr);
  EXPECT_EQ(state->preview_session.session, nullptr);
  EXPECT_EQ(state->locale->get(), "ru");
  EXPECT_EQ(state->default_target_org->get(), std::nullopt);
  EXPECT_EQ(state->recording_status.load(), 0);
  EXPECT_FALSE(state->authenticated.load());
  EXPECT_FALSE(state->update_installing.load());
  EXPECT_EQ(state->preview_seq.load(), 0u);
  EXPECT_EQ(state->update_install_started_at.load(), 0u);
  EXPECT_EQ(state->update_download_marked_at.load(), 0u);
  EXPECT_FALSE(state->update_blocks_recording());
  EXPECT_FALSE(state->recording_busy_guard.guard.has_value());
  EXPECT_FALSE(state->update_busy_guard.guard.has_value());
  ASSERT_NE(state->busy_registry, nullptr);
  // The MCP server keeps its clients in the data folder and listens on nothing yet.
  state->mcp_server.client_registry()->switch_user(7);
  // The switch_user call above gives the registry a file path, and that path must sit directly in
  // the data folder.
  EXPECT_EQ(state->mcp_server.client_registry()->file_path()->parent_path(), dir_);
  EXPECT_FALSE(state->mcp_server.status().running);
  ASSERT_NE(state->recording_cooldown, nullptr);
  EXPECT_EQ(state->recording_cooldown->path(), dir_ / "recording_cooldown.json");
  // The cooldown holds the client's own server clock object, which is why the seed test below can
  // watch the effect through the client.
  EXPECT_EQ(state->recording_cooldown->server_clock(), client->server_clock());
  EXPECT_EQ(state->subscription_limits.max_recording_ms(), 1'800'000u);
  EXPECT_TRUE(state->subscription_limits.free_plan());
}

// The session slots are timed locks: a second taker can give up instead of waiting for ever.
TEST_F(AppStateTest, SessionSlotLockCanTimeOut) {
  auto state = make_state();
  // Holding the slot here makes the other thread's try_lock_for give up after 1 ms instead of
  // blocking; the call also requires the slot's mutex to be a timed one.
  std::unique_lock held(state->recording_session.mu);
  // Starts true, so the test fails unless the other thread actually stores false.
  std::atomic<bool> got{true};
  std::thread other(
      [&] { got = state->recording_session.mu.try_lock_for(std::chrono::milliseconds(1)); });
  other.join();
  EXPECT_FALSE(got.load());
}

struct UpdateRow {
  const char* name;
  bool installing;
  std::uint64_t install_started_at;
  std::uint64_t download_marked_at;
  // When true, the clock reads one second before 1970. The rows show that a set flag or a download
  // mark then blocks whatever its age.
  bool clock_before_1970;
  bool blocks;
};

TEST_F(AppStateTest, UpdateBlocksRecording) {
  // An install start blocks while under 300 s old, and a download mark while under 600 s old. For
  // example, at kNow - 300 the install no longer blocks, but a mark at kNow - 599 still does. A
  // start time of 0 never blocks by itself, a future time counts as 0 s ago, and the start time is
  // ignored while the flag is clear.
  const UpdateRow rows[] = {
      {"nothing set", false, 0, 0, false, false},
      {"install 299 s ago", true, kNow - 299, 0, false, true},
      {"install 300 s ago", true, kNow - 300, 0, false, false},
      {"install just now", true, kNow, 0, false, true},
      {"install in the future counts as 0 s ago", true, kNow + 100, 0, false, true},
      {"install started at 0 does not block by itself", true, 0, 0, false, false},
      {"install 300 s ago, download 599 s ago", true, kNow - 300, kNow - 599, false, true},
      {"install 300 s ago, download 600 s ago", true, kNow - 300, kNow - 600, false, false},
      {"flag clear, recent start time ignored", false, kNow - 10, 0, false, false},
      {"download 599 s ago", false, 0, kNow - 599, false, true},
      {"download 600 s ago", false, 0, kNow - 600, false, false},
      {"download in the future", false, 0, kNow + 5'000, false, true},
      {"before 1970, flag set", true, kNow - 10'000, 0, true, true},
      {"before 1970, flag set, started at 0", true, 0, 0, true, true},
      {"before 1970, old download mark", false, 0, 1, true, true},
      {"before 1970, nothing set", false, 0, 0, true, false},
      {"before 1970, start time without flag", false, kNow, 0, true, false},
  };
  // One state serves every row because each row sets all three fields and the clock before asking.
  auto state = make_state();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Moving the shared clock after creation shows that update_blocks_recording reads the time on
    // every call.
    clock_.set_system(row.clock_before_1970 ? std::chrono::system_clock::time_point(seconds(-1))
                                            : std::chrono::system_clock::time_point(seconds(kNow)));
    state->update_installing = row.installing;
    state->update_install_started_at = row.install_started_at;
    state->update_download_marked_at = row.download_marked_at;
    EXPECT_EQ(state->update_blocks_recording(), row.blocks);
  }
}

struct SeedRow {
  const char* name;
  std::optional<std::string> file;  // none: no file
  std::uint8_t source_before;
  std::int64_t offset_before;
  std::uint8_t source_after;
  std::int64_t offset_after;
};

TEST_F(AppStateTest, CooldownFileSeedsTheServerClockOnlyWhenUnset) {
  const std::string with_offset =
      R"({"recording_id":"r1","armed":true,"until_utc_ms":1700000600000,"server_offset_ms":-4500})";
  const std::string without_offset = R"({"armed":false,"until_utc_ms":0,"server_offset_ms":null})";
  // Source 0 is the unset clock, and only then is the saved -4500 ms offset copied in, with the
  // source becoming 1. A clock already at source 1 or 2 keeps its own offset. A null offset, a
  // missing file or a file cut off mid-number leaves the clock as it was.
  const SeedRow rows[] = {
      {"saved offset, clock unset", with_offset, 0, 0, 1, -4500},
      {"saved offset, clock measured first", with_offset, 2, 777, 2, 777},
      {"saved offset, clock restored before", with_offset, 1, 12, 1, 12},
      {"no saved offset", without_offset, 0, 0, 0, 0},
      {"no file", std::nullopt, 0, 0, 0, 0},
      {"unparsable file", "{\"server_offset_ms\":5", 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one data folder, so a leftover file would otherwise seed the "no file" row.
    fs::remove_all(dir_ / "recording_cooldown.json");
    if (row.file) std::ofstream(dir_ / "recording_cooldown.json") << *row.file;
    auto client = std::make_shared<api::ApiClient>();
    // Set before make_state because the seeding happens inside AppState::create.
    client->server_clock()->source = row.source_before;
    client->server_clock()->offset_ms = row.offset_before;

    auto state = make_state(client);
    EXPECT_EQ(client->server_clock()->source.load(), row.source_after);
    EXPECT_EQ(client->server_clock()->offset_ms.load(), row.offset_after);
    // The cooldown holds the loaded record whether or not the clock took its offset.
    EXPECT_EQ(state->recording_cooldown->file(),
              row.file ? cooldown::load_file(dir_ / "recording_cooldown.json")
                       : cooldown::CooldownFile{});
  }
}

// A copied pointer, held as another component would hold it, must still see later sets. So the
// state hands out the cell itself, not a copy of its value.
TEST_F(AppStateTest, SharedCellsAreTheSameObjectsForEveryHolder) {
  auto state = make_state();
  auto locale = state->locale;  // as the tray or the MCP server keeps it
  auto target = state->default_target_org;
  state->locale->set("en");
  state->default_target_org->set("org-1");
  EXPECT_EQ(locale->get(), "en");
  EXPECT_EQ(target->get(), std::optional<std::string>("org-1"));
}

using AppStateDeathTest = AppStateTest;

TEST_F(AppStateDeathTest, PoisonedLocaleStopsTheNextTaker) {
  // The threadsafe style re-executes the test binary for the death check instead of forking this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto state = make_state();
  // A writer that throws leaves the locale poisoned, and the next get then ends the process with
  // the message checked below.
  EXPECT_THROW(state->locale->write([](std::string&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_DEATH((void)state->locale->get(), "locale lock poisoned");
  // A reader that throws does not poison.
  EXPECT_THROW(state->default_target_org->read(
                   [](const std::optional<std::string>&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // After the throwing reader, the value is unchanged and can still be read.
  EXPECT_EQ(state->default_target_org->get(), std::nullopt);
}

}  // namespace
}  // namespace mk

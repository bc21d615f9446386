// The update policy (its rule as a table, and the fail-open check against the backend test
// server), the install guard with its busy entry, the download mark and the free space.
#include "commands/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "fake_backend/fake_backend.hpp"
#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::commands::update {
namespace {

using api::models::VersionPolicyResponse;
using std::chrono::seconds;

// The manual clock starts at this count of seconds since the epoch, so stored start and mark times
// equal kNow exactly and later checks add the advanced seconds, as in kNow + 42 and kNow + 343.
constexpr std::uint64_t kNow = 1'700'000'000;

// The policy expected whenever no usable answer arrives: the running version "0.13.0" fills the
// current, latest and minimum fields, with no offer, empty notes and a null pubDate. The tests
// compare whole structs for equality, so every fallback path must produce exactly these fields.
VersionPolicy without_answer() {
  return VersionPolicy{.updateAvailable = false,
                       .mandatory = false,
                       .currentVersion = "0.13.0",
                       .latestVersion = "0.13.0",
                       .minVersion = "0.13.0",
                       .notes = "",
                       .pubDate = std::nullopt};
}

TEST(UpdatePolicy, Rule) {
  // One case: the latest and minimum texts sent to compute_policy against the running "0.13.0",
  // and the two flags expected back.
  struct Row {
    const char* latest;
    const char* min;
    bool available;
    bool mandatory;
  };
  // Worked rows: "0.13.0+2" is newer than 0.13.0 because build metadata counts as a last key, so
  // it is offered, and "0.13.0+1" is above the running version, so it is mandatory. "0.13.0-rc.1"
  // is a prerelease below 0.13.0, so nothing is offered. "01.0.0" with a leading zero, and the
  // empty minimum, both count as unparsable.
  const Row rows[] = {
      {"0.13.1", "0.12.0", true, false},
      {"0.9.0", "1.0.0", false, true},  // decided apart: a minimum above the latest
      {"0.13.0", "0.13.0", false, false},
      {"v0.14.0", "0.12.0", false, false},  // unparsable: no offer
      {"0.14.0", " 0.14.0", true, false},   // unparsable minimum: not mandatory
      {"0.13.0-rc.1", "0.13.0-rc.1", false, false},
      {"0.13.0+2", "0.13.0+1", true, true},  // build metadata is the last key
      {"0.13.1-rc.1", "0.12.9", true, false},
      {"01.0.0", "", false, false},
      {"1.0.0", "0.13.0+0", true, true},
  };
  for (const Row& r : rows) {
    // Labels any failing expectation with the row's pair, so the broken row can be told apart in
    // the output.
    SCOPED_TRACE(std::string(r.latest) + " / " + r.min);
    VersionPolicy p = compute_policy(
        "0.13.0",
        VersionPolicyResponse{.latest_version = r.latest, .min_version = r.min, .notes = "n"});
    EXPECT_EQ(p.updateAvailable, r.available);
    EXPECT_EQ(p.mandatory, r.mandatory);
    // The texts as received, parsable or not.
    EXPECT_EQ(p.latestVersion, r.latest);
    EXPECT_EQ(p.minVersion, r.min);
    EXPECT_EQ(p.currentVersion, "0.13.0");
  }
  // An unparsable running version offers nothing.
  VersionPolicy odd = compute_policy(
      "dev", VersionPolicyResponse{.latest_version = "9.0.0", .min_version = "9.0.0"});
  // An unparsable running version makes both flags false, even though both received versions are
  // far ahead.
  EXPECT_FALSE(odd.updateAvailable);
  EXPECT_FALSE(odd.mandatory);
  // No answer at all, given as nullopt, must equal without_answer.
  EXPECT_EQ(compute_policy("0.13.0", std::nullopt), without_answer());
}

// The JSON is compared as one whole string, so the key order and spelling are part of the
// contract: updateAvailable, mandatory, currentVersion, latestVersion, minVersion, notes, pubDate.
TEST(UpdatePolicy, WrittenForThePageInOrder) {
  VersionPolicy p = compute_policy("0.13.0", VersionPolicyResponse{.latest_version = "0.14.0",
                                                                   .min_version = "0.12.0",
                                                                   .notes = "x",
                                                                   .pub_date = "2026-01-02"});
  EXPECT_EQ(json::to_json_text(p),
            R"({"updateAvailable":true,"mandatory":false,"currentVersion":"0.13.0",)"
            R"("latestVersion":"0.14.0","minVersion":"0.12.0","notes":"x",)"
            R"("pubDate":"2026-01-02"})");
  // An absent pubDate is written as null rather than left out.
  EXPECT_EQ(json::to_json_text(without_answer()),
            R"({"updateAvailable":false,"mandatory":false,"currentVersion":"0.13.0",)"
            R"("latestVersion":"0.13.0","minVersion":"0.13.0","notes":"","pubDate":null})");
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // Builds an AppState whose API client talks to the fake backend, unless base_url overrides it.
  // The proxy lookup returns empty settings. The state uses the temporary directory and the manual
  // clock, so time-based checks are deterministic.
  std::shared_ptr<AppState> make_state(std::optional<std::string> base_url = std::nullopt) {
    api::ApiClientOptions o;
    o.base_url = base_url.value_or(backend_.url());
    o.proxy = std::make_shared<api::SystemProxy>([] { return api::ProxySettings{}; }, seconds(3),
                                                 seconds(30));
    auto client = std::make_shared<api::ApiClient>(nullptr, std::move(o));
    return AppState::create(std::move(client), nullptr, nullptr, tmp_.path(), nullptr, clock_);
  }

  // Counts the registry snapshot's entries of one kind. The tests use it to watch the AppUpdate
  // entry appear and vanish.
  std::size_t entries(AppState& s, busy::BusyKind kind) {
    std::size_t n = 0;
    for (const auto& e : s.busy_registry->snapshot()) n += e.kind == kind ? 1 : 0;
    return n;
  }

  // Captures log messages. The warning counts below accumulate over one test, because every check
  // in it shares this capture.
  testing::LogCapture log_;
  testing::FakeBackend backend_;
  mk::testing::TempDir tmp_;
  // Time moves only through advance or set_system, so TTLs and marks can be tested to the second.
  rt::ManualClock clock_{std::chrono::system_clock::time_point(seconds(kNow))};
};

// The cases run in sequence against one state, and each warning count is cumulative: the 404 adds
// none, then a 500, an answer without latest_version, an unreachable host and a cut body each add
// exactly one.
TEST_F(UpdateCommandsTest, CheckFailsOpenWithOneWarning) {
  auto state = make_state();
  // 404: no answer, no warning.
  EXPECT_EQ(check_policy(*state), without_answer());
  EXPECT_TRUE(log_.messages_containing("fail-open").empty());

  backend_.set_version_policy(R"({"latest_version":"0.13.1","min_version":"0.12.0"})");
  VersionPolicy offered = check_policy(*state);
  EXPECT_TRUE(offered.updateAvailable);
  EXPECT_FALSE(offered.mandatory);
  // The request carries the platform and the running version as query parameters.
  EXPECT_EQ(backend_.requests().back().target,
            "/desktop/v1/version-policy?platform=linux&version=0.13.0");

  backend_.fail_next(500, 1, "/desktop/v1/version-policy");
  EXPECT_EQ(check_policy(*state), without_answer());
  EXPECT_EQ(log_.messages_containing("version-policy check failed (fail-open): ").size(), 1u);

  // An answer that lacks latest_version is treated as a failure and warns, unlike the 404 above.
  backend_.set_version_policy(R"({"min_version":"0.12.0"})");
  EXPECT_EQ(check_policy(*state), without_answer());
  EXPECT_EQ(log_.messages_containing("version-policy check failed (fail-open): ").size(), 2u);

  // A loopback address on port 9 gives a connection failure instead of an HTTP status.
  auto unreachable = make_state("http://127.0.0.1:9");
  EXPECT_EQ(check_policy(*unreachable), without_answer());
  EXPECT_EQ(log_.messages_containing("version-policy check failed (fail-open): ").size(), 3u);

  // An answer whose body breaks off after its 2xx head: a failed read, not a lost request.
  backend_.set_version_policy(R"({"latest_version":"0.13.1","min_version":"0.12.0"})");
  backend_.drop_next(1);
  EXPECT_EQ(check_policy(*state), without_answer());
  // count_exact pins the whole message, including the error's rendered form, so changing the error
  // text breaks this check.
  EXPECT_EQ(log_.count_exact("version-policy check failed (fail-open): "
                             "Internal(\"read body: error reading response body\")"),
            1u);
}

TEST_F(UpdateCommandsTest, BeginInstallRefusesWhileARecordingOrAnUploadIsActive) {
  auto state = make_state();
  // The expected refusal is the API code update.recording_active, with a busy parameter naming
  // what holds the install back.
  auto refused = [](std::string_view held_by) {
    return AppError::api(
        ApiErrorCode("update.recording_active").with_param("busy", std::string(held_by)));
  };
  // Recording or paused.
  for (std::uint8_t status : {std::uint8_t{1}, std::uint8_t{2}}) {
    state->recording_status = status;
    auto r = begin_install(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refused("recording"));
  }
  state->recording_status = 0;
  // A recording being finalized, and every upload kind: each named, so that the page does not
  // speak of a recording during an upload.
  for (busy::BusyKind kind : {busy::BusyKind::RecordingFinalize, busy::BusyKind::DraftUpload,
                              busy::BusyKind::OrderSubmit, busy::BusyKind::FileImport}) {
    SCOPED_TRACE(std::string(busy::busy_kind_name(kind)));
    // Each blocking entry is inserted with its default TTL and ended by id before the next kind,
    // so exactly one blocker is active in each pass.
    const auto id = state->busy_registry->insert(kind, busy::default_ttl(kind));
    auto r = begin_install(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refused(busy::busy_kind_name(kind)));
    state->busy_registry->end(id);
  }
  // A refusal changes nothing.
  EXPECT_FALSE(state->update_installing.load());
  EXPECT_EQ(state->update_install_started_at.load(), 0u);
  EXPECT_EQ(entries(*state, busy::BusyKind::AppUpdate), 0u);
  // Two "recording" messages come from the two status passes; draft_upload appears once, spelled
  // as busy_kind_name gives it.
  EXPECT_EQ(log_.messages_containing("update install refused: recording in progress").size(), 2u);
  EXPECT_EQ(log_.messages_containing("update install refused: draft_upload in progress").size(),
            1u);

  // Other busy work does not stand in the way.
  state->busy_registry->insert(busy::BusyKind::DraftSync,
                               busy::default_ttl(busy::BusyKind::DraftSync));
  // Only the kinds listed above refuse; a live DraftSync entry does not, and the install goes
  // ahead.
  EXPECT_TRUE(begin_install(*state).ok());
  EXPECT_TRUE(state->update_installing.load());
}

// A repeated begin_install replaces the AppUpdate entry (one entry, new id) and moves the start
// time to the later call. Trace: the second start is at kNow+42 and the entry has expired by
// kNow+342. set_in_progress(true) at kNow+343 records that time, and clearing keeps it.
TEST_F(UpdateCommandsTest, TheGuardKeepsOneEntryAndTheLatestStart) {
  auto state = make_state();
  ASSERT_TRUE(begin_install(*state).ok());
  const auto first = state->busy_registry->snapshot();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, busy::BusyKind::AppUpdate);
  EXPECT_EQ(state->update_install_started_at.load(), kNow);

  clock_.advance(seconds(42));
  ASSERT_TRUE(begin_install(*state).ok());
  const auto second = state->busy_registry->snapshot();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].id, first[0].id);
  EXPECT_EQ(state->update_install_started_at.load(), kNow + 42);
  EXPECT_TRUE(state->update_blocks_recording());

  // The entry ends by itself after 300 s; so does the block.
  clock_.advance(seconds(300));
  // 300 s after the latest start, both the recording block and the registry entry are gone.
  EXPECT_FALSE(state->update_blocks_recording());
  EXPECT_EQ(entries(*state, busy::BusyKind::AppUpdate), 0u);

  // Cleared: the flag and the entry go, the start time stays.
  clock_.advance(seconds(1));
  set_in_progress(*state, true);
  EXPECT_EQ(entries(*state, busy::BusyKind::AppUpdate), 1u);
  set_in_progress(*state, false);
  EXPECT_FALSE(state->update_installing.load());
  EXPECT_EQ(entries(*state, busy::BusyKind::AppUpdate), 0u);
  // kNow + 343 is 42 + 300 + 1 seconds, the time written by set_in_progress(true) just above.
  EXPECT_EQ(state->update_install_started_at.load(), kNow + 343);
}

TEST_F(UpdateCommandsTest, DownloadMark) {
  auto state = make_state();
  set_downloading(*state, true);
  // The mark stores the clock's seconds and is 0 when there is no mark.
  EXPECT_EQ(state->update_download_marked_at.load(), kNow);
  // It blocks recording for 600 s and leaves quitting alone.
  EXPECT_TRUE(state->update_blocks_recording());
  EXPECT_FALSE(state->update_installing.load());
  // The block still holds at 599 s and ends at exactly 600 s after the mark.
  clock_.advance(seconds(599));
  EXPECT_TRUE(state->update_blocks_recording());
  clock_.advance(seconds(1));
  EXPECT_FALSE(state->update_blocks_recording());

  // The end of the update work clears both the flag and the mark: recording is allowed at once.
  set_downloading(*state, true);
  // Ending the update work through set_in_progress(false) also zeroes the download mark, so
  // recording is allowed again without waiting the 600 s.
  set_in_progress(*state, true);
  set_in_progress(*state, false);
  EXPECT_EQ(state->update_download_marked_at.load(), 0u);
  EXPECT_FALSE(state->update_blocks_recording());

  set_downloading(*state, true);
  set_downloading(*state, false);
  EXPECT_EQ(state->update_download_marked_at.load(), 0u);

  // A clock before the epoch still leaves a mark (never 0).
  clock_.set_system(std::chrono::system_clock::time_point(seconds(-5)));
  set_downloading(*state, true);
  EXPECT_EQ(state->update_download_marked_at.load(), 1u);
  EXPECT_TRUE(state->update_blocks_recording());
}

TEST_F(UpdateCommandsTest, AvailableDiskBytes) {
  // An existing directory reports a positive count. A missing one gives an internal error:
  // "available_space: " followed by the system's message.
  auto bytes = available_disk_bytes(tmp_.path());
  ASSERT_TRUE(bytes.ok());
  EXPECT_GT(*bytes, 0u);
  auto missing = available_disk_bytes(tmp_.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AppError::internal("available_space: No such file or directory"));
}

}  // namespace
}  // namespace mk::commands::update

// The commands around a running recording that are not its start and stop: device choice, the
// preview's request order, the overlay's countdown and record, the disk figures and the folder for
// new recordings.
#include "commands/recording/device_controls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "audio/dsp/echo_stage.hpp"
#include "audio/preview.hpp"
#include "core/granted_paths.hpp"
#include "unit/commands/recording_rig.hpp"

namespace mk::commands::recording {
namespace {

using testing::RecordingRig;

// The error every recording command returns when the recording slot is empty; it is compared by
// equality, so both the code and the missing params must match.
const AppError kNotActive = AppError::api(ApiErrorCode("recording.not_active"));

// --- Devices
// --------------------------------------------------------------------------------------

TEST(DeviceCommands, WithoutARecording) {
  // No recording was started, so the slot is empty and both device commands refuse before any
  // capture is touched.
  RecordingRig r;
  auto sys = set_system_device(r.env, "B");
  ASSERT_FALSE(sys.ok());
  EXPECT_EQ(sys.error(), kNotActive);
  auto mic = set_mic_device(r.env, "M");
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error(), kNotActive);
}

TEST(DeviceCommands, SystemDevicePinsAndPassesTheSwitchError) {
  RecordingRig r;
  auto session = r.start_recording("A");
  ASSERT_TRUE(set_system_device(r.env, "B").ok());
  EXPECT_TRUE(session->system_pinned());
  EXPECT_EQ(session->current_system_id(), "B");
  {
    // StandInCapture::start reads the broken set under this same mutex, so from here a start of
    // "C" fails with an audio error.
    std::lock_guard lock(r.devices->mu);
    r.devices->broken.insert("C");
  }
  auto failed = set_system_device(r.env, "C");
  ASSERT_FALSE(failed.ok());
  // "previous" is "B", the device pinned by the first switch, not "A", which the session was
  // started with.
  EXPECT_EQ(failed.error(), AppError::api(ApiErrorCode("recording.system_switch_failed")
                                              .with_param("device", "C")
                                              .with_param("previous", "B")));
}

TEST(DeviceCommands, MicrophoneIgnoredWithoutOne) {
  RecordingRig r;
  // The session is started without a microphone, so the mic request has no capture to act on.
  auto session = r.start_recording("none", false);
  EXPECT_TRUE(set_mic_device(r.env, "M").ok());
  // The request still answers ok; it is dropped without a switch, which the missing log line
  // shows.
  EXPECT_EQ(r.logs.count_containing("mic switch requested"), 0u);
}

TEST(DeviceCommands, EchoCancellationSwitch) {
  // The switch writes a process-wide atomic, so the test sets false before true and leaves the
  // global as true for later tests.
  set_echo_cancellation(false);
  EXPECT_FALSE(audio::dsp::aec::user_setting.load());
  set_echo_cancellation(true);
  EXPECT_TRUE(audio::dsp::aec::user_setting.load());
}

// --- Preview
// --------------------------------------------------------------------------------------

// A preview of neither device: real threads, no sound server needed.
audio::PreviewOptions silent_preview() {
  audio::PreviewOptions o;
  o.include_mic = false;
  o.system_device_id = "none";
  return o;
}

std::shared_ptr<audio::PreviewSession> preview_in_slot(RecordingRig& r) {
  // Returns a shared copy taken under the slot's mutex, so a test can compare identities after a
  // later start replaces the preview.
  std::lock_guard lock(r.state->preview_session.mu);
  return r.state->preview_session.session;
}

// Each start or stop carries a sequence number, and the counter ends at the highest number seen.
// Take row one: start 1 sets it to 1, start 3 replaces that preview and sets 3, and stop 2 is
// older than 3, so it is ignored. In row three, stop 5 raises the counter with nothing running,
// and the later start 4 is stale: it still answers ok but puts nothing in the slot.
TEST(PreviewCommands, RequestOrder) {
  struct Step {
    bool start;
    std::uint64_t seq;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool running;           // a preview is in the slot at the end
    std::uint64_t counter;  // preview_seq at the end
  };
  const Row rows[] = {
      {"start 1, start 3, stop 2: 3 keeps running", {{true, 1}, {true, 3}, {false, 2}}, true, 3},
      {"start 1, stop 2, start 3", {{true, 1}, {false, 2}, {true, 3}}, true, 3},
      {"stop 5, then a late start 4 does nothing", {{false, 5}, {true, 4}}, false, 5},
      {"start and stop with the same number both act", {{true, 6}, {false, 6}}, false, 6},
      {"stop with nothing running", {{false, 1}}, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig per row, so the counter starts at 0 and the slot is empty.
    RecordingRig r;
    for (const auto& step : row.steps) {
      if (step.start) {
        // Every start is expected to answer ok, stale ones included.
        EXPECT_TRUE(preview_start(r.env, silent_preview(), step.seq).ok());
      } else {
        preview_stop(r.env, step.seq);
      }
    }
    EXPECT_EQ(preview_in_slot(r) != nullptr, row.running);
    EXPECT_EQ(r.state->preview_seq.load(), row.counter);
  }
}

TEST(PreviewCommands, SameNumberTwiceReplacesThePreview) {
  RecordingRig r;
  ASSERT_TRUE(preview_start(r.env, silent_preview(), 7).ok());
  auto first = preview_in_slot(r);
  // A number equal to the counter is not stale, so the second start builds a new preview in place
  // of the first.
  ASSERT_TRUE(preview_start(r.env, silent_preview(), 7).ok());
  auto second = preview_in_slot(r);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // Stops the preview's threads before the rig is torn down.
  preview_stop(r.env, 7);
}

TEST(PreviewCommands, RefusedWhileRecording) {
  RecordingRig r;
  r.start_recording("none");
  auto refused = preview_start(r.env, silent_preview(), 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AppError::internal("Cannot start preview while recording is active"));
  EXPECT_EQ(r.state->preview_seq.load(), 0u);  // raised only after the test
  EXPECT_FALSE(preview_in_slot(r));
  // Clears the slot and sets the status to idle, after which a start with 5 (above the counter's
  // 0) is accepted.
  r.end_recording();
  EXPECT_TRUE(preview_start(r.env, silent_preview(), 5).ok());
  EXPECT_TRUE(preview_in_slot(r));
  preview_stop(r.env, 5);
}

// --- Overlay
// --------------------------------------------------------------------------------------

TEST(OverlayCountdown, Table) {
  // The limit is elapsed plus the time left. The disk allows 24 bytes per ms above a
  // 500'000'000-byte reserve, so 505'000'000 bytes gives 208'333 ms and, with 60'000 elapsed,
  // 268'333. A limit is shown only when it is at most 300'000 ms past elapsed. A zero plan means
  // no plan and zero free bytes means no reading. Below the reserve the limit is elapsed, but at
  // least 1. On a tie the plan wins, and an upgrade is offered only on the free plan when the
  // plan, not the disk, sets the limit.
  struct Row {
    const char* name;
    std::uint64_t plan_ms, free_bytes, elapsed_ms;
    bool free_plan;
    std::optional<std::uint64_t> limit;
    bool disk;
    bool upgrade;
  };
  const Row rows[] = {
      {"plan near, disk far", 1'800'000, 1'000'000'000, 1'600'000, true, 1'800'000, false, true},
      {"plan more than 5 min away", 1'800'000, 1'000'000'000, 1'400'000, true, std::nullopt, false,
       true},
      {"plan 5 min away exactly", 1'800'000, 0, 1'500'000, false, 1'800'000, false, false},
      {"no plan, disk far", 0, 510'000'000, 60'000, true, std::nullopt, true, false},
      {"no plan, disk near", 0, 505'000'000, 60'000, true, 268'333, true, false},
      {"below the reserve: cut now", 0, 400'000'000, 42'000, false, 42'000, true, false},
      {"below the reserve at the start: at least 1", 0, 1, 0, false, 1, true, false},
      {"below the reserve, the plan smaller", 30'000, 1, 42'000, true, 30'000, false, true},
      {"disk smaller than the plan: no upgrade on the free plan", 1'800'000, 505'000'000, 60'000,
       true, 268'333, true, false},
      {"tie: the plan", 268'333, 505'000'000, 60'000, true, 268'333, false, true},
      {"no reading, no plan", 0, 0, 60'000, true, std::nullopt, false, true},
      {"the most free bytes", 0, UINT64_MAX, 1000, false, std::nullopt, true, false},
      {"the sum saturates", 0, UINT64_MAX, UINT64_MAX - 5, false, UINT64_MAX, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // In the last row the sum saturates at UINT64_MAX, which is only 5 ms past elapsed, so it
    // counts as near; with 1000 ms elapsed, the same free bytes give no limit.
    const Countdown c = countdown(row.plan_ms, row.free_bytes, row.elapsed_ms, row.free_plan);
    EXPECT_EQ(c.limit_ms, row.limit);
    EXPECT_EQ(c.disk, row.disk);
    EXPECT_EQ(c.plan_upgrade_available, row.upgrade);
  }
}

TEST(OverlayState, RecordOfTheRunningRecording) {
  RecordingRig r;
  // With no session in the slot, overlay_state refuses just as the device commands do.
  auto none = overlay_state(r.env);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kNotActive);

  auto session = r.start_recording("A");
  // Status 2 is shown as "paused".
  r.state->recording_status = 2;
  r.state->subscription_limits.set_system_off(true);  // no plan limit
  auto state = overlay_state(r.env);
  ASSERT_TRUE(state.ok()) << state.error().debug();
  const auto& j = state.value();
  std::vector<std::string> keys;
  // The JSON is ordered, so collecting the keys in iteration order checks the field order the
  // overlay sends.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "status", "recording_id", "elapsed_ms", "file_size_bytes", "mic_muted",
                      "mic_available", "mic_blocked", "target_org_guid", "target_folder_guid",
                      "mic_device_id", "system_device_id", "countdown_limit_ms", "countdown_reason",
                      "plan_upgrade_available", "mic_lost", "system_lost"}));
  EXPECT_EQ(j["status"], "paused");
  EXPECT_EQ(j["recording_id"], session->id());
  EXPECT_EQ(j["mic_available"], false);
  EXPECT_TRUE(j["mic_blocked"].is_null());
  EXPECT_TRUE(j["target_org_guid"].is_null());
  EXPECT_EQ(j["system_device_id"], "A");
  // The free cell is still 0 (no reading) and the plan limit is off, so there is no limit, yet the
  // reason stays "plan".
  EXPECT_TRUE(j["countdown_limit_ms"].is_null());
  EXPECT_EQ(j["countdown_reason"], "plan");
  EXPECT_EQ(j["plan_upgrade_available"], false);
  EXPECT_EQ(j["mic_lost"], false);
  EXPECT_EQ(j["system_lost"], false);

  // The free-space cell the session was started with is the disk input.
  r.free_cell->store(400'000'000);
  auto low = overlay_state(r.env);
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low.value()["countdown_reason"], "disk");
  // At 400'000'000 bytes the session is below the reserve, so the disk sets a limit.
  EXPECT_FALSE(low.value()["countdown_limit_ms"].is_null());
}

// --- Disk and folders
// ------------------------------------------------------------------------------

TEST(DiskStatus, Figures) {
  struct Row {
    std::uint64_t available;
    std::uint64_t remaining_ms;
    bool blocked;
  };
  // 0 is no reading and is not blocked. Any reading from 1 up to 499'999'999 is below the reserve
  // and blocked. Exactly 500'000'000 leaves 0 ms, and 24'000 bytes more leave 1000 ms.
  const Row rows[] = {
      {0, 0, false},
      {1, 0, true},
      {499'999'999, 0, true},
      {500'000'000, 0, false},
      {500'024'000, 1000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.available);
    const auto j = disk_status_json(row.available);
    // Dumps are compared, not values, so the key order is checked too.
    EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"available_bytes", row.available},
                                                {"remaining_ms", row.remaining_ms},
                                                {"blocked", row.blocked}})
                            .dump());
  }
}

TEST(DiskStatus, NeedsASignedInUser) {
  RecordingRig r;
  auto status = disk_status(r.env);
  ASSERT_FALSE(status.ok());
  // Before a user is signed in there is no recording folder, and disk_status passes the draft
  // store's own error through unchanged.
  EXPECT_EQ(status.error(), r.draft_store->current_recording_dir().error());
  ASSERT_TRUE(
      r.draft_store->switch_user(7, r.dir.path() / "recordings", {r.dir.path() / "recordings"})
          .ok());
  // This feeds env.free_bytes, which disk_status reads, not the session's free cell: 24'000 bytes
  // above the reserve give 1000 ms.
  r.free_bytes = 500'024'000;
  auto signed_in = disk_status(r.env);
  ASSERT_TRUE(signed_in.ok());
  EXPECT_EQ(signed_in.value()["remaining_ms"], 1000);
}

TEST(UserPath, NotWritableChangesNothing) {
  RecordingRig r;
  std::ofstream(r.dir.path() / "a-file") << "x";
  const std::string before = [&] {
    std::ifstream in(r.paths->json_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // "a-file" is a regular file, so nothing can be made beneath it.
  const std::string bad = (r.dir.path() / "a-file" / "sub").string();
  // The path is granted first, so the refusal comes from the writability check and not from the
  // grant check.
  granted_paths::grant(bad, granted_paths::Kind::Folder);
  auto refused = set_user_path(r.env, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            AppError::api(ApiErrorCode("recording.path_not_writable").with_param("path", bad)));
  // The history file must be byte-for-byte as it was before the refused call.
  std::ifstream in(r.paths->json_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST(UserPath, ChosenFolderThenTheDefault) {
  RecordingRig r;
  ASSERT_TRUE(
      r.draft_store->switch_user(7, r.dir.path() / "recordings", {r.dir.path() / "recordings"})
          .ok());
  const auto chosen = r.dir.path() / "elsewhere";
  granted_paths::grant(chosen, granted_paths::Kind::Folder);
  ASSERT_TRUE(set_user_path(r.env, chosen.string()).ok());
  EXPECT_EQ(r.paths->current(), chosen);
  auto dir = r.draft_store->current_recording_dir();
  ASSERT_TRUE(dir.ok());
  // New recordings go into a folder one level below the chosen one.
  EXPECT_EQ(dir.value().parent_path(), chosen);
  // No path restores the default folder given at sign-in.
  ASSERT_TRUE(set_user_path(r.env, std::nullopt).ok());
  EXPECT_EQ(r.paths->current(), r.dir.path() / "recordings");
}

// The page names the folder for new recordings. It may not name one the user never chose in the
// folder dialog (the shared temporary folder, the autostart folder, a folder beside the
// recordings): that is refused before the disk is looked at, so nothing is made there and the
// history keeps its file. A chosen folder is taken, and taken again in a later session without
// the dialog, as the page does at start-up with the path it stored.
TEST(UserPath, ThePageMayNameOnlyAFolderTheUserChose) {
  RecordingRig r;
  // Grants are process-wide, so grants left by earlier tests are dropped first.
  granted_paths::clear();
  const std::filesystem::path recordings = r.dir.path() / "recordings";
  ASSERT_TRUE(r.draft_store->switch_user(7, recordings, {recordings}).ok());
  auto file_text = [&] {
    std::ifstream in(r.paths->json_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = file_text();
  const std::filesystem::path autostart = r.dir.path() / "home" / ".config" / "autostart";
  // An absolute system folder, a folder under the home directory, a path that climbs out of the
  // recordings, a relative name and the empty string are all refused.
  const std::string hostile[] = {"/tmp", autostart.string(), (recordings / ".." / "next").string(),
                                 "recordings", ""};
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    // Goes through the real dispatcher and command table, as the page does, so the error reaches
    // the page as a code with params.
    const auto answer = r.dispatch("recording_set_user_path", {{"path", path}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "recording.path_not_granted");
    EXPECT_EQ(answer.value["params"]["path"], path);
  }
  EXPECT_FALSE(std::filesystem::exists(r.dir.path() / "home"));
  EXPECT_FALSE(std::filesystem::exists(r.dir.path() / "next"));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(r.paths->current(), recordings);

  // The folder dialog's answer. The user's folder keeps its bits; what the program makes in it
  // is the user's alone.
  const std::filesystem::path chosen = r.dir.path() / "Music";
  std::filesystem::create_directories(chosen);
  // Sets known bits, so the check below shows the program left the user's folder as it was.
  std::filesystem::permissions(chosen, std::filesystem::perms(0755));
  granted_paths::grant(chosen, granted_paths::Kind::Folder);
  EXPECT_TRUE(r.dispatch("recording_set_user_path", {{"path", chosen.string()}}).ok);
  EXPECT_EQ(r.paths->current(), chosen);
  const std::filesystem::path user_dir = r.draft_store->current_recording_dir().value();
  EXPECT_EQ(user_dir.parent_path(), chosen);
  // The folder the program makes is readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(user_dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(chosen).permissions(), std::filesystem::perms(0755));

  // A later session: no grant, but the history holds the folder the user chose.
  granted_paths::clear();
  // A null path resets to the default, as the page's reset does.
  EXPECT_TRUE(r.dispatch("recording_set_user_path", {{"path", nullptr}}).ok);
  EXPECT_EQ(r.paths->current(), recordings);
  // Accepted without a grant because the history already holds this folder.
  EXPECT_TRUE(r.dispatch("recording_set_user_path", {{"path", chosen.string()}}).ok);
  EXPECT_EQ(r.paths->current(), chosen);
}

TEST(IntegrityCheck, FourZerosBeforeSignIn) {
  RecordingRig r;
  // Before sign-in there is nothing to check, so all four counts are zero; the dump also fixes
  // their order.
  EXPECT_EQ(
      integrity_check(r.env).dump(),
      R"({"recovered_orphans":0,"missing_recordings":0,"fixed_paths":0,"removed_empty_dirs":0})");
}

}  // namespace
}  // namespace mk::commands::recording

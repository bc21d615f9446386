// The draft commands over a real drafts store in a temporary folder: the status rules of submit,
// delete and force delete, linking, the two roads of a retry, failing a stalled upload, and the
// export that writes only where the save dialog pointed.
#include "commands/recording/drafts.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/call.hpp"
#include "commands/table.hpp"
#include "core/granted_paths.hpp"
#include "core/inflight.hpp"
#include "storage/drafts.hpp"
#include "unit/commands/recording_rig.hpp"

namespace mk::commands::recording {
namespace {

namespace stdfs = std::filesystem;
using mk::testing::read_text;
using mk::testing::write_text;
using nlohmann::ordered_json;
using storage::drafts::Draft;
using storage::drafts::DraftIntegrity;
using storage::drafts::DraftStatus;
using storage::drafts::status_log_text;
using testing::RecordingRig;

// Every status in the order the tests walk them; status_log_text of each gives the names used in
// draft ids and log lines, e.g. "Completed" in "soft-Completed".
constexpr DraftStatus kAllStatuses[] = {DraftStatus::Recorded, DraftStatus::Uploading,
                                        DraftStatus::Processing, DraftStatus::Completed,
                                        DraftStatus::Failed};

// A RecordingRig whose drafts store is switched to user 7 under a "recordings" folder in the rig's
// temporary directory. The env's upload and reprocess starters only record "upload <id>" or
// "reprocess <id>", so seen() shows which road a command took and in what order.
class DraftsCommandsTest : public ::testing::Test {
 protected:
  // The user switch must succeed before any add(), since add() resolves current_recording_dir().
  // granted_paths is cleared both here and in TearDown, so no test ever sees export grants made by
  // another test.
  void SetUp() override {
    root_ = rig_.dir.path() / "recordings";
    ASSERT_TRUE(rig_.draft_store->switch_user(7, root_, {root_}).ok());
    rig_.env.start_upload = [this](std::string id) { rig_.record("upload " + id); };
    rig_.env.start_reprocess = [this](std::string id) { rig_.record("reprocess " + id); };
    granted_paths::clear();
  }
  void TearDown() override { granted_paths::clear(); }

  storage::DraftStore& store() { return *rig_.draft_store; }
  // Converts the rig's clock to whole seconds since the epoch, the unit that created_at holds and
  // that the retry test subtracts ages from.
  std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(rig_.clock.system_now().time_since_epoch())
            .count());
  }

  // A draft with its recording in its own folder of the user.
  Draft add(const std::string& id, DraftStatus status, std::string content = "mp3 bytes") {
    // Each draft's recording lives at <recording dir>/<id>/<id>.mp3, so folder() of a draft is a
    // folder that only this draft uses; the delete tests check that folder's existence.
    Draft d;
    d.id = id;
    d.filename = id + ".mp3";
    d.file_path = (store().current_recording_dir().value() / id / (id + ".mp3")).string();
    d.created_at = now_secs();
    d.status = status;
    // The file is written before the store learns of the draft, so a draft built here always has
    // its recording present.
    write_text(d.file_path, content);
    return add(d);
  }
  Draft add(Draft d) {
    // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning
    // void, and this one returns the Draft.
    EXPECT_TRUE(store().add(d).ok());
    return d;
  }
  // Reads the store's cached copy and assumes the draft is still there; use it only for drafts a
  // test expects to remain.
  Draft cached(const std::string& id) { return store().get(id).value(); }
  // The parent of file_path, which for drafts made by add(id, ...) is the per-draft folder.
  stdfs::path folder(const Draft& d) { return stdfs::path(d.file_path).parent_path(); }
  // Everything the rig recorded so far, in order: starter calls and list-change notices. It
  // accumulates across loop iterations within a test.
  std::vector<std::string> seen() { return rig_.seen(); }

  RecordingRig rig_;
  stdfs::path root_;
};

// The entry seen() holds when a command tells the page that the draft list changed, as the rig
// records it.
const std::string kChanged = "drafts-changed null";

// One draft per status, with the status names as ids. The ids are sorted before comparison because
// only membership and uniqueness are checked, not the order of the list.
TEST_F(DraftsCommandsTest, ListAnswersEveryCachedDraftOnceAndNothingWithoutAUser) {
  for (DraftStatus s : kAllStatuses) add(std::string(status_log_text(s)), s);
  ordered_json list = drafts_list(rig_.env);
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.at("id").get<std::string>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"Completed", "Failed", "Processing", "Recorded",
                                           "Uploading"}));
  EXPECT_EQ(list.at(0).size(), 26u);  // the whole draft form

  // With the store unloaded there is no user, and drafts_list answers an empty array rather than
  // an error.
  store().unload();
  EXPECT_EQ(drafts_list(rig_.env), ordered_json::array());
}

// For each status, a draft carrying an old error is submitted. Only Recorded and Failed may be
// sent: they take the save options, lose error and error_code, and start an upload. The other
// three are refused with draft_already_submitted and stay exactly as they were.
TEST_F(DraftsCommandsTest, SubmitByStatus) {
  const audio::SaveOptions save{
      .topic = "Weekly", .language = "en", .speakers_count = 3, .denoiser = 1};
  for (DraftStatus status : kAllStatuses) {
    SCOPED_TRACE(status_log_text(status));
    // Logs are cleared on each pass, so count_exact counts only the rejection line for this
    // status.
    rig_.logs.clear();
    Draft d;
    d.id = "d-" + std::string(status_log_text(status));
    // No file is written at this path, yet submit succeeds for sendable statuses; the command as
    // tested works from the metadata alone.
    d.file_path = (root_ / "elsewhere" / d.id / "r.mp3").string();
    d.status = status;
    d.error = "Old failure";
    d.error_code = "network";
    add(d);
    const bool may_send = status == DraftStatus::Recorded || status == DraftStatus::Failed;

    auto st = drafts_submit(rig_.env, d.id, save);
    const Draft after = cached(d.id);
    EXPECT_EQ(after.status, status);  // the pipeline moves it on, not the command
    if (may_send) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(after.topic, "Weekly");
      EXPECT_EQ(after.language, "en");
      EXPECT_EQ(after.speakers_count, 3);
      EXPECT_EQ(after.denoiser, 1);
      EXPECT_FALSE(after.error);
      EXPECT_FALSE(after.error_code);
      EXPECT_EQ(seen().back(), "upload " + d.id);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(is_api_code(st.error(), "recording.draft_already_submitted"));
      // A refused submit leaves every field untouched, including the old error and error_code.
      EXPECT_EQ(after, d);
      EXPECT_EQ(rig_.logs.count_exact(fmt::format("drafts_submit: draft {} is {} — repeated "
                                                  "submit rejected",
                                                  d.id, status_log_text(status))),
                1u);
    }
  }
  // An unknown id is refused by code; it starts nothing and sends no change notice.
  auto missing = drafts_submit(rig_.env, "ghost", save);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_api_code(missing.error(), "recording.draft_not_found"));
  // Two sends, no list change of its own.
  EXPECT_EQ(seen(), (std::vector<std::string>{"upload d-Recorded", "upload d-Failed"}));
}

// Soft delete succeeds for all five statuses and drops each draft from the cache. Only the
// completed draft's folder is removed.
TEST_F(DraftsCommandsTest, SoftDeleteByStatus) {
  for (DraftStatus status : kAllStatuses) {
    SCOPED_TRACE(status_log_text(status));
    const Draft d = add("soft-" + std::string(status_log_text(status)), status);
    ASSERT_TRUE(drafts_delete(rig_.env, d.id).ok());
    EXPECT_FALSE(store().get(d.id));
    // Only a completed draft takes its folder with it.
    EXPECT_EQ(stdfs::exists(folder(d)), status != DraftStatus::Completed);
  }
  // Five deletes, five change notices, and no starter calls.
  EXPECT_EQ(seen(), std::vector<std::string>(5, kChanged));

  // The kept ones come back with the next load; the completed one is gone for good.
  ASSERT_TRUE(store().load().ok());
  // Four, which is the five statuses minus Completed, whose folder was removed.
  EXPECT_EQ(store().list().size(), 4u);
  EXPECT_FALSE(store().get("soft-Completed"));
}

// Both an unknown id and a completed draft whose folder is already gone succeed and still send a
// change notice, so the page refreshes either way.
TEST_F(DraftsCommandsTest, SoftDeleteOfAnUnknownDraftOrAGoneFolderStillTellsThePage) {
  ASSERT_TRUE(drafts_delete(rig_.env, "ghost").ok());
  const Draft done = add("done", DraftStatus::Completed);
  stdfs::remove_all(folder(done));
  ASSERT_TRUE(drafts_delete(rig_.env, "done").ok());
  EXPECT_FALSE(store().get("done"));
  EXPECT_EQ(seen(), std::vector<std::string>(2, kChanged));
}

// Force delete refuses Uploading and Processing with draft_in_flight, keeping both the draft and
// its file, and logs one line. Recorded, Completed and Failed are removed along with their
// folders.
TEST_F(DraftsCommandsTest, ForceDeleteByStatus) {
  for (DraftStatus status : kAllStatuses) {
    SCOPED_TRACE(status_log_text(status));
    rig_.logs.clear();
    const Draft d = add("force-" + std::string(status_log_text(status)), status);
    const bool in_flight = status == DraftStatus::Uploading || status == DraftStatus::Processing;
    auto st = drafts_force_delete(rig_.env, d.id);
    if (in_flight) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(is_api_code(st.error(), "recording.draft_in_flight"));
      EXPECT_TRUE(store().get(d.id));
      EXPECT_TRUE(stdfs::exists(d.file_path));
      EXPECT_EQ(rig_.logs.count_exact(fmt::format("drafts_force_delete: draft {} is {} — delete "
                                                  "rejected",
                                                  d.id, status_log_text(status))),
                1u);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_FALSE(store().get(d.id));
      EXPECT_FALSE(stdfs::exists(folder(d)));
    }
  }
  // Three change notices, one for each status that was actually removed.
  EXPECT_EQ(seen(), std::vector<std::string>(3, kChanged));

  // An unknown id fails with a plain text (not an api code) and sends no notice, so the count
  // stays at 3.
  auto ghost = drafts_force_delete(rig_.env, "ghost");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().text(), "Draft ghost not in cache");
  EXPECT_EQ(seen().size(), 3u);
}

// Completed drafts whose file_path points outside their own folder. Completed is the status for
// which soft delete removes the folder, so this is the case where a wrong folder could be taken.
TEST_F(DraftsCommandsTest, DeletionsNeverTakeAFolderThatIsNotTheDraftsOwn) {
  // A meta.json whose file_path points at another folder of the user's.
  const stdfs::path other = rig_.dir.path() / "Documents" / "keep.txt";
  write_text(other, "precious");
  // The two drafts share the same stray path; one is passed to each delete command.
  for (const std::string id : {"stray-force", "stray-soft"}) {
    Draft d;
    d.id = id;
    d.file_path = other.string();
    d.status = DraftStatus::Completed;
    add(d);
  }
  // Both commands fail, neither sends a change notice, and the other file keeps its content.
  EXPECT_FALSE(drafts_force_delete(rig_.env, "stray-force").ok());
  EXPECT_FALSE(drafts_delete(rig_.env, "stray-soft").ok());
  EXPECT_EQ(read_text(other), "precious");
  EXPECT_TRUE(seen().empty());
}

// Links an Uploading draft to a conference and maps the conference status to a draft status. 3
// gives Failed, and its reason replaces declining_reason_code even when the reason is absent. 2
// gives Completed. 1, 0 and an unlisted 7 give Processing. For all statuses other than 3, the
// reason is ignored and "earlier" is kept. error and error_code are never touched.
TEST_F(DraftsCommandsTest, LinkConferenceByStatus) {
  struct Case {
    std::int32_t conference_status;
    std::optional<std::string> reason;
    DraftStatus status;
    std::optional<std::string> declining_reason_code;
  };
  const Case cases[] = {
      {3, "no_speech", DraftStatus::Failed, "no_speech"},
      {3, std::nullopt, DraftStatus::Failed, std::nullopt},
      {2, "ignored", DraftStatus::Completed, "earlier"},
      {1, "ignored", DraftStatus::Processing, "earlier"},
      {0, std::nullopt, DraftStatus::Processing, "earlier"},
      {7, std::nullopt, DraftStatus::Processing, "earlier"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conference_status);
    // Each case gets a new id through n, so the cases never share a draft.
    Draft d = add("link-" + std::to_string(n++), DraftStatus::Uploading);
    d.declining_reason_code = "earlier";
    d.error = "kept";
    d.error_code = "kept_code";
    // Writes the edited fields into the store, so the command starts from a draft that already has
    // a declining reason and an error.
    ASSERT_TRUE(store().save_meta_direct(d).ok());
    ASSERT_TRUE(
        drafts_link_conference(rig_.env, d.id, "conf-guid", c.conference_status, c.reason, "   ")
            .ok());
    const Draft after = cached(d.id);
    EXPECT_EQ(after.conference_id, "conf-guid");
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.declining_reason_code, c.declining_reason_code);
    EXPECT_EQ(after.error, "kept");
    EXPECT_EQ(after.error_code, "kept_code");
    EXPECT_TRUE(stdfs::exists(d.file_path));  // a blank name renames nothing
  }
  auto ghost = drafts_link_conference(rig_.env, "ghost", "c", 2, std::nullopt, std::nullopt);
  ASSERT_FALSE(ghost.ok());
  // The not-found text says "not found in cache", which differs from force delete and export's
  // "not in cache".
  EXPECT_EQ(ghost.error().text(), "Draft ghost not found in cache");
  EXPECT_TRUE(seen().empty());
}

// Setting a topic for a conference no draft is linked to succeeds quietly. A match stores the
// topic exactly as sent, untrimmed, and sends one notice. The local-recording lookup answers the
// draft id and path, or null for an unknown conference or a recording file that no longer exists.
TEST_F(DraftsCommandsTest, TopicAndLocalRecordingOfAConference) {
  Draft d = add("linked", DraftStatus::Completed);
  d.conference_id = "conf-1";
  ASSERT_TRUE(store().save_meta_direct(d).ok());

  ASSERT_TRUE(drafts_set_topic_for_conference(rig_.env, "conf-2", "Nobody").ok());
  EXPECT_TRUE(seen().empty());
  ASSERT_TRUE(drafts_set_topic_for_conference(rig_.env, "conf-1", "  As sent ").ok());
  EXPECT_EQ(cached("linked").topic, "  As sent ");
  EXPECT_EQ(seen(), std::vector<std::string>{kChanged});

  EXPECT_EQ(conference_local_recording(rig_.env, "conf-1"),
            (ordered_json{{"draft_id", "linked"}, {"file_path", d.file_path}}));
  EXPECT_EQ(conference_local_recording(rig_.env, "conf-2"), nullptr);
  stdfs::remove(d.file_path);
  EXPECT_EQ(conference_local_recording(rig_.env, "conf-1"), nullptr);
}

TEST_F(DraftsCommandsTest, UserPathIsTheRecordingsRoot) {
  EXPECT_EQ(recording_get_user_path(rig_.env), rig_.paths->current().string());
}

// A Failed draft with an error, a conference, a declining reason and a Suspect integrity is
// retried. Every case clears those fields, sets integrity to Ok and keeps order_code. With an
// order code and an age up to 43200 s (12 h) the draft goes to Processing and reprocesses; at
// 43201 s it uploads. A stamp in the future, or a wall clock before 1970, also counts as within
// the window. Without an order code the draft always uploads.
TEST_F(DraftsCommandsTest, RetryRoadByAgeAndOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> order_code;
    std::int64_t age_secs;  // negative: made "in the future"
    bool clock_before_1970;
    bool reprocess;
  };
  const Case cases[] = {
      {"order, exactly 12 h", "ORD-1", 43200, false, true},
      {"order, 12 h and 1 s", "ORD-1", 43201, false, false},
      {"order, fresh", "ORD-1", 0, false, true},
      {"order, stamped in the future", "ORD-1", -600, false, true},
      {"order, wall clock before 1970", "ORD-1", 90000, true, true},
      {"no order, fresh", std::nullopt, 0, false, false},
      {"no order, old", std::nullopt, 90000, false, false},
  };
  // Each case starts from the same clock time, which is restored at the end because the 1970 case
  // moves the clock back.
  const auto real_now = rig_.clock.system_now();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.clock.set_system(real_now);
    Draft d = add("retry-" + std::to_string(n++), DraftStatus::Failed);
    d.order_code = c.order_code;
    // created_at is now minus the age; for example, age -600 gives now+600, a stamp ten minutes
    // ahead.
    d.created_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_secs()) - c.age_secs);
    d.error = "Upload failed";
    d.error_code = "network";
    d.conference_id = "old-conf";
    d.declining_reason_code = "no_speech";
    d.integrity = DraftIntegrity::Suspect;
    ASSERT_TRUE(store().save_meta_direct(d).ok());
    // The clock moves to 5 s before the epoch only after created_at is stored, so the draft keeps
    // a real stamp while the command sees a negative now.
    if (c.clock_before_1970) {
      rig_.clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    }
    // seen() spans all cases, so only the entries after this index belong to the current case.
    const std::size_t before = seen().size();

    ASSERT_TRUE(drafts_retry_upload(rig_.env, d.id, std::nullopt, std::nullopt).ok());
    const Draft after = cached(d.id);
    EXPECT_EQ(after.status, c.reprocess ? DraftStatus::Processing : DraftStatus::Uploading);
    EXPECT_FALSE(after.error);
    EXPECT_FALSE(after.error_code);
    EXPECT_FALSE(after.conference_id);
    EXPECT_FALSE(after.declining_reason_code);
    EXPECT_EQ(after.integrity, DraftIntegrity::Ok);
    EXPECT_EQ(after.order_code, c.order_code);
    const std::vector<std::string> all = seen();
    // The change notice comes before the starter call, and exactly one of the two starters runs.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + before, all.end()),
        (std::vector<std::string>{kChanged, (c.reprocess ? "reprocess " : "upload ") + d.id}));
  }
  rig_.clock.set_system(real_now);
}

// Retrying an Uploading, Processing or Completed draft answers ok but changes nothing, not even
// the target org when a new one is given, and sends nothing. An unknown id is refused with
// draft_not_found.
TEST_F(DraftsCommandsTest, RetryLeavesDraftsThatAreNotRecordedOrFailed) {
  for (DraftStatus status :
       {DraftStatus::Uploading, DraftStatus::Processing, DraftStatus::Completed}) {
    SCOPED_TRACE(status_log_text(status));
    Draft d = add("busy-" + std::string(status_log_text(status)), status);
    d.error = "kept";
    d.target_org_guid = "org-a";
    ASSERT_TRUE(store().save_meta_direct(d).ok());
    ASSERT_TRUE(drafts_retry_upload(rig_.env, d.id, "org-b", std::nullopt).ok());
    EXPECT_EQ(cached(d.id), d);
  }
  EXPECT_TRUE(seen().empty());

  auto ghost = drafts_retry_upload(rig_.env, "ghost", std::nullopt, std::nullopt);
  ASSERT_FALSE(ghost.ok());
  EXPECT_TRUE(is_api_code(ghost.error(), "recording.draft_not_found"));
}

// A given org replaces the target org and also sets the folder, clearing it when none is given
// (case 2). A folder without an org is ignored, and both old values stay (case 3).
TEST_F(DraftsCommandsTest, RetryTargets) {
  struct Case {
    std::optional<std::string> org;
    std::optional<std::string> folder;
    std::optional<std::string> want_org;
    std::optional<std::string> want_folder;
  };
  const Case cases[] = {
      {"org-new", "folder-new", "org-new", "folder-new"},
      {"org-new", std::nullopt, "org-new", std::nullopt},
      {std::nullopt, "folder-new", "org-old", "folder-old"},
      {std::nullopt, std::nullopt, "org-old", "folder-old"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    Draft d = add("target-" + std::to_string(n++), DraftStatus::Recorded);
    d.target_org_guid = "org-old";
    d.target_folder_guid = "folder-old";
    ASSERT_TRUE(store().save_meta_direct(d).ok());
    ASSERT_TRUE(drafts_retry_upload(rig_.env, d.id, c.org, c.folder).ok());
    EXPECT_EQ(cached(d.id).target_org_guid, c.want_org);
    EXPECT_EQ(cached(d.id).target_folder_guid, c.want_folder);
  }
}

// inflight::claim marks each id as having a running pipeline. Both claims must succeed, and a and
// b are kept in scope to the end of the test. While the claims are held, retry and fail-stalled
// leave the draft as it is, send nothing and log one line each.
TEST_F(DraftsCommandsTest, RetryAndFailStalledLeaveADraftWhosePipelineRuns) {
  add("live-failed", DraftStatus::Failed);
  add("live-uploading", DraftStatus::Uploading);
  auto a = inflight::claim("live-failed");
  auto b = inflight::claim("live-uploading");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(drafts_retry_upload(rig_.env, "live-failed", "org", std::nullopt).ok());
  drafts_fail_stalled_upload(rig_.env, "live-uploading");
  EXPECT_EQ(cached("live-failed").status, DraftStatus::Failed);
  EXPECT_EQ(cached("live-uploading").status, DraftStatus::Uploading);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(rig_.logs.count_exact(
                "drafts_retry_upload: pipeline for live-failed still running — ignored"),
            1u);
  EXPECT_EQ(rig_.logs.count_exact(
                "fail_stalled: pipeline for live-uploading is alive — not marking failed"),
            1u);
}

// Only an Uploading draft turns Failed, with error "Upload stalled" and code upload_stalled. The
// others stay equal to what add() stored. An unknown id neither fails nor logs the marking line,
// and even the one change sends no notice.
TEST_F(DraftsCommandsTest, FailStalledOnlyFailsUploadingDrafts) {
  for (DraftStatus status : kAllStatuses) {
    SCOPED_TRACE(status_log_text(status));
    const Draft d = add("stalled-" + std::string(status_log_text(status)), status);
    drafts_fail_stalled_upload(rig_.env, d.id);
    const Draft after = cached(d.id);
    if (status == DraftStatus::Uploading) {
      EXPECT_EQ(after.status, DraftStatus::Failed);
      EXPECT_EQ(after.error, "Upload stalled");
      EXPECT_EQ(after.error_code, "upload_stalled");
    } else {
      EXPECT_EQ(after, d);
    }
  }
  drafts_fail_stalled_upload(rig_.env, "ghost");
  EXPECT_EQ(rig_.logs.count_exact("Marking stalled upload draft stalled-Uploading as failed"), 1u);
  EXPECT_TRUE(seen().empty());
}

// chosen() makes the Music folder and grants the exact path as Saved, as a save dialog's answer
// would. Only that path becomes writable for export.
class DraftsExportTest : public DraftsCommandsTest {
 protected:
  stdfs::path chosen(const std::string& name) {
    const stdfs::path p = rig_.dir.path() / "Music" / name;
    stdfs::create_directories(p.parent_path());
    granted_paths::grant(p, granted_paths::Kind::Saved);
    return p;
  }
};

TEST_F(DraftsExportTest, CopiesToTheChosenPathReplacingAFile) {
  // Over 300 KiB with a distinct tail, so a copy cut short anywhere differs from the source.
  const Draft d = add("exp", DraftStatus::Completed, std::string(300 * 1024, 'a') + "end");
  const stdfs::path dest = chosen("call.mp3");
  write_text(dest, "an older export");
  ASSERT_TRUE(drafts_export_copy(rig_.env, "exp", dest.string()).ok());
  EXPECT_EQ(read_text(dest), read_text(d.file_path));
  // Export leaves the draft unchanged and sends no change notice.
  EXPECT_EQ(cached("exp"), d);
  // Another spelling of the same chosen path.
  const std::string spelled = (dest.parent_path() / "." / "x" / ".." / "call.mp3").string();
  EXPECT_TRUE(drafts_export_copy(rig_.env, "exp", spelled).ok());
  EXPECT_TRUE(seen().empty());
}

// A symlink stands at the chosen path. The export puts a regular file holding the recording in its
// place, and the link's target keeps its content.
TEST_F(DraftsExportTest, ALinkAtTheChosenPathIsReplacedNotFollowed) {
  add("exp", DraftStatus::Completed, "audio");
  const stdfs::path victim = rig_.dir.path() / "victim.txt";
  write_text(victim, "keep me");
  const stdfs::path dest = chosen("call.mp3");
  stdfs::create_symlink(victim, dest);
  ASSERT_TRUE(drafts_export_copy(rig_.env, "exp", dest.string()).ok());
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(stdfs::is_symlink(dest));
  EXPECT_EQ(read_text(dest), "audio");
}

// Each of these is refused with export_path_not_granted: a path never granted, a path granted only
// as Opened, a sibling inside the granted folder, and the folder itself. Nothing is written to any
// of them.
TEST_F(DraftsExportTest, RefusesPathsTheUserDidNotChooseInTheSaveDialog) {
  add("exp", DraftStatus::Completed, "audio");
  const stdfs::path opened = rig_.dir.path() / "opened.mp3";
  granted_paths::grant(opened, granted_paths::Kind::Opened);
  const stdfs::path chosen_one = chosen("call.mp3");
  const stdfs::path bashrc = rig_.dir.path() / ".bashrc";
  write_text(bashrc, "export PATH");
  for (const stdfs::path& p :
       {bashrc, opened, chosen_one.parent_path() / "other.mp3", chosen_one.parent_path()}) {
    SCOPED_TRACE(p.string());
    auto st = drafts_export_copy(rig_.env, "exp", p.string());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(is_api_code(st.error(), "recording.export_path_not_granted"));
  }
  EXPECT_EQ(read_text(bashrc), "export PATH");
  EXPECT_FALSE(stdfs::exists(opened));
  EXPECT_FALSE(stdfs::exists(chosen_one.parent_path() / "other.mp3"));
}

// The copy as the page asks for it: the save dialog answered the name with the filter's
// extension added and granted that path, and the page sends it unchanged. The bare name the user
// typed was never granted: sending it (as a page that adds ".mp3" itself would have the core
// write, or not) is refused by its code, for which the page has a text.
TEST_F(DraftsExportTest, CopyThroughTheDispatcherToThePathTheDialogAnswered) {
  // 64 KiB plus a tail, so the dispatcher path copies more than a few bytes.
  const Draft d = add("exp", DraftStatus::Completed, std::string(64 * 1024, 'a') + "end");
  const stdfs::path typed = rig_.dir.path() / "Music" / "копия";
  const stdfs::path answered = chosen("копия.mp3");
  // The dialog's answer is the typed name plus ".mp3", here with a non-ASCII name.
  ASSERT_EQ(answered, typed.string() + ".mp3");

  // The page's camelCase key destPath. A successful copy answers ok with a null value.
  const auto copied =
      rig_.dispatch("drafts_export_copy", {{"id", "exp"}, {"destPath", answered.string()}});
  EXPECT_TRUE(copied.ok) << copied.value.dump();
  EXPECT_TRUE(copied.value.is_null());
  EXPECT_EQ(read_text(answered), read_text(d.file_path));

  // The ungranted bare name is refused, with the code carried in the answer's "code" field, and no
  // file is created.
  const auto bare =
      rig_.dispatch("drafts_export_copy", {{"id", "exp"}, {"destPath", typed.string()}});
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(bare.value["code"], "recording.export_path_not_granted");
  EXPECT_FALSE(stdfs::exists(typed));
}

// When the recording file is gone, export is refused with recording.missing and the destination is
// not created. An unknown draft fails with a plain text.
TEST_F(DraftsExportTest, MissingRecordingOrDraft) {
  const Draft d = add("exp", DraftStatus::Completed);
  stdfs::remove(d.file_path);
  const stdfs::path dest = chosen("call.mp3");
  auto missing = drafts_export_copy(rig_.env, "exp", dest.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_api_code(missing.error(), "recording.missing"));
  EXPECT_FALSE(stdfs::exists(dest));

  auto ghost = drafts_export_copy(rig_.env, "ghost", dest.string());
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().text(), "Draft ghost not in cache");
}

// The rows read the page's camelCase keys: a missing or mistyped argument is refused by its key
// before the body runs (no application is needed for that).
TEST(DraftRows, RefuseByTheCamelCaseKeys) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Each case gives a command, its JSON arguments and the key the refusal must name. Wrong types
  // (numbers, false) and missing keys are both covered. conference_id in snake_case counts as a
  // missing conferenceId.
  const Case cases[] = {
      {"drafts_submit", R"({"id":"a"})", "saveOpts"},
      {"drafts_submit", R"({"saveOpts":{}})", "id"},
      {"drafts_delete", R"({})", "id"},
      {"drafts_force_delete", R"({"id":1})", "id"},
      {"drafts_set_topic_for_conference", R"({"conferenceId":"c"})", "topic"},
      {"drafts_link_conference", R"({"draftId":"d","conferenceGuid":"g"})", "conferenceStatus"},
      {"drafts_link_conference",
       R"({"draftId":"d","conferenceGuid":"g","conferenceStatus":2,"decliningReasonCode":5})",
       "decliningReasonCode"},
      {"drafts_link_conference",
       R"({"draftId":"d","conferenceGuid":"g","conferenceStatus":2,"topic":5})", "topic"},
      {"drafts_export_copy", R"({"id":"a"})", "destPath"},
      {"conference_local_recording", R"({"conference_id":"c"})", "conferenceId"},
      {"drafts_retry_upload", R"({"id":"a","targetOrgGuid":1})", "targetOrgGuid"},
      {"drafts_retry_upload", R"({"id":"a","targetFolderGuid":false})", "targetFolderGuid"},
      {"drafts_fail_stalled_upload", R"({})", "id"},
  };
  rt::ManualClock clock;
  test::ManualExecutor executor(clock);
  // Both injector lookups return null, so any row that passes its argument checks finds no state.
  const Injector injector{.app_state = [](shell::Application*) { return nullptr; },
                          .call_detector = [](shell::Application*) { return nullptr; }};
  // Finds the row by name among all_rows and runs its handler on a fresh Call. An unknown command
  // gives nullopt, which ASSERT_TRUE(answer) catches.
  auto run = [&](const std::string& command, const char* args) -> std::optional<Answer> {
    for (const CommandRow& row : all_rows()) {
      if (row.name != command) continue;
      Call call(command, nlohmann::json::parse(args), nullptr, injector, executor);
      return row.handler(call);
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    std::optional<Answer> answer = run(c.command, c.args);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->is_refusal());
    // Only the prefix is checked, so the refusal text may carry more detail after it.
    EXPECT_TRUE(answer->refusal().text.starts_with(
        fmt::format("invalid args `{}` for command `{}`", c.key, c.command)))
        << answer->refusal().text;
  }
  // Complete arguments reach the state, which is the next thing each row asks for.
  for (const char* command : {"drafts_list", "recording_get_user_path"}) {
    // These two commands take no arguments, so "{}" passes the argument checks. They are then
    // refused with "state not managed" because the injector returns no state.
    std::optional<Answer> answer = run(command, "{}");
    ASSERT_TRUE(answer) << command;
    ASSERT_TRUE(answer->is_refusal());
    EXPECT_TRUE(answer->refusal().text.starts_with("state not managed")) << command;
  }
}

}  // namespace
}  // namespace mk::commands::recording

// The per-user switch at sign-in, in real folders: the drafts store, the recordings folder and its
// fall-back, the flat layout's drafts, private permissions, and the closing of backend sessions.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sign_in_fixture.hpp"

namespace mk::auth {
namespace {

using storage::drafts::DraftStatus;
using storage::drafts::user_dir_name;
using testing::mode_of;
using testing::write_draft;
using testing::write_text;
namespace stdfs = std::filesystem;

// The base SignInTest is constructed before these members, so backend_ already exists when the two
// accounts are added. Each test therefore starts with two users it can switch between.
class ActivationTest : public testing::SignInTest {
 protected:
  // user_dir_name turns these ids into the per-user folder names used under default_root and in
  // the MCP registry's file name.
  std::int64_t user_ = backend_.add_user("anna@example.com", "Anna");
  std::int64_t other_ = backend_.add_user("boris@example.com", "Boris");
};

// Drafts lying directly in default_root, the flat layout, are moved into the active user's folder.
// Folders are set to owner-only 0700 and files to 0600, which mode_of reads back.
TEST_F(ActivationTest, MovesFlatDraftsInAndMakesTheUsersFolderPrivate) {
  write_draft(default_root() / "draft-1", "draft-1", DraftStatus::Recorded);
  write_draft(default_root() / "draft-2", "draft-2", DraftStatus::Uploading);

  activate_draft_store(ctx(), user_);

  const stdfs::path user_dir = default_root() / user_dir_name(user_);
  EXPECT_TRUE(draft_store_->is_active());
  EXPECT_EQ(draft_store_->user_id(), user_);
  EXPECT_EQ(draft_store_->list().size(), 2u);
  EXPECT_FALSE(stdfs::exists(default_root() / "draft-1"));
  EXPECT_EQ(mode_of(user_dir), 0700u);
  EXPECT_EQ(mode_of(user_dir / "draft-1"), 0700u);
  EXPECT_EQ(mode_of(user_dir / "draft-1" / "recording.mp3"), 0600u);
  EXPECT_EQ(mode_of(user_dir / "draft-2" / "meta.json"), 0600u);
  // Activation also repoints the MCP client registry to a per-user JSON file in data_dir.
  EXPECT_EQ(state_->mcp_server.client_registry()->file_path(),
            data_dir() / ("mcp_clients." + user_dir_name(user_) + ".json"));
  // Both flat drafts were claimed, so the integrity check that follows activation finds no
  // orphans.
  EXPECT_TRUE(log_.any_contains("Integrity check: recovered_orphans=0"));
  // A usable chosen folder raises no event; events appear only on fall-back.
  EXPECT_TRUE(events().empty());
}

// A flat draft is left in place when it names another user, either through its recording path or
// through a user_id field in meta.json.
TEST_F(ActivationTest, FlatDraftsNamingAnotherUserStayWhereTheyAre) {
  write_draft(default_root() / "mine", "mine", DraftStatus::Recorded);
  // Written by another account: its recording path runs through that user's folder.
  auto theirs = write_draft(default_root() / "theirs", "theirs", DraftStatus::Recorded);
  // meta.json is rewritten after file_path changes, so the draft on disk, not only the returned
  // object, points into the other user's folder.
  theirs.file_path = (default_root() / user_dir_name(other_) / "theirs" / "recording.mp3").string();
  write_text(default_root() / "theirs" / "meta.json",
             storage::drafts::write_pretty(theirs).value());
  // A minimal meta.json carrying only id and user_id is enough to mark the draft as another
  // user's.
  write_text(default_root() / "by-id" / "meta.json",
             R"({"id":"by-id","user_id":)" + std::to_string(other_) + "}");

  activate_draft_store(ctx(), user_);

  EXPECT_TRUE(stdfs::exists(default_root() / user_dir_name(user_) / "mine"));
  EXPECT_TRUE(stdfs::exists(default_root() / "theirs"));
  EXPECT_TRUE(stdfs::exists(default_root() / "by-id"));
}

// Drafts already inside each user's folder stay there. Activation lists only the active user's
// drafts and points recordings at the chosen root plus that user's folder.
TEST_F(ActivationTest, SwitchingUsersMovesTheStoreAndTheRecordingsFolder) {
  write_draft(default_root() / user_dir_name(user_) / "a", "a", DraftStatus::Recorded);
  write_draft(default_root() / user_dir_name(other_) / "b", "b", DraftStatus::Recorded);
  const stdfs::path chosen = data_dir() / "chosen";
  ASSERT_TRUE(paths_->set_current(chosen).ok());

  activate_draft_store(ctx(), user_);
  ASSERT_EQ(draft_store_->list().size(), 1u);
  EXPECT_EQ(draft_store_->list()[0].id, "a");
  EXPECT_EQ(draft_store_->current_recording_dir().value(), chosen / user_dir_name(user_));
  EXPECT_EQ(mode_of(chosen / user_dir_name(user_)), 0700u);

  // A second activation switches the store straight to the other user, with no sign-out in
  // between.
  activate_draft_store(ctx(), other_);
  ASSERT_EQ(draft_store_->list().size(), 1u);
  EXPECT_EQ(draft_store_->list()[0].id, "b");
  EXPECT_EQ(draft_store_->user_id(), other_);
  EXPECT_EQ(draft_store_->current_recording_dir().value(), chosen / user_dir_name(other_));
}

// A path under a regular file cannot be created. Activation therefore resets the current path to
// default_root, emits exactly one recordings_path_fallback event naming both paths, and logs the
// fall-back.
TEST_F(ActivationTest, UnwritableFolderFallsBackToTheDefaultOne) {
  write_text(data_dir() / "a-file", "not a folder");
  const stdfs::path unusable = data_dir() / "a-file" / "recordings";
  ASSERT_TRUE(paths_->set_current(unusable).ok());

  activate_draft_store(ctx(), user_);

  // equivalent compares the filesystem objects themselves, so a different spelling of the same
  // folder still matches.
  EXPECT_TRUE(stdfs::equivalent(paths_->current(), default_root()));
  EXPECT_EQ(draft_store_->current_recording_dir().value(), default_root() / user_dir_name(user_));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "recordings_path_fallback");
  EXPECT_EQ(events()[0].second, (nlohmann::json{{"current", default_root().string()},
                                                {"previous", unusable.string()}}));
  EXPECT_TRUE(log_.any_contains("недоступна на запись — откат на"));
}

// Here the chosen root is writable, but the store's switch fails because a file takes the user's
// folder name. That failure also falls back to the default root.
TEST_F(ActivationTest, StoreThatCannotSwitchToTheChosenFolderUsesTheDefault) {
  const stdfs::path chosen = data_dir() / "chosen";
  // Writable, but the user's folder name is taken by a file.
  write_text(chosen / user_dir_name(user_), "in the way");
  ASSERT_TRUE(paths_->set_current(chosen).ok());

  activate_draft_store(ctx(), user_);

  EXPECT_EQ(draft_store_->current_recording_dir().value(), default_root() / user_dir_name(user_));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].second["previous"], chosen.string());
  EXPECT_TRUE(log_.any_contains("switch_user упал на"));
}

// If even the default root cannot hold the next user's folder, the store must end inactive rather
// than keep serving the previous user's drafts. No integrity check runs and no fall-back event is
// sent.
TEST_F(ActivationTest, UnusableDefaultFolderLeavesNoOtherUsersStoreActive) {
  activate_draft_store(ctx(), other_);
  ASSERT_EQ(draft_store_->user_id(), other_);
  // The default folder becomes unusable for the next user: their folder name is a file.
  write_text(default_root() / user_dir_name(user_), "in the way");
  // The first activation logged its own integrity check, so clearing the log makes the later
  // absence refer only to the second activation.
  log_.clear();

  activate_draft_store(ctx(), user_);

  EXPECT_FALSE(draft_store_->is_active());
  EXPECT_TRUE(log_.any_contains("Хранилище черновиков не активировано"));
  EXPECT_FALSE(log_.any_contains("Integrity check"));
  EXPECT_TRUE(events().empty());
  // The MCP registry follows the user all the same.
  EXPECT_EQ(state_->mcp_server.client_registry()->file_path(),
            data_dir() / ("mcp_clients." + user_dir_name(user_) + ".json"));
}

// Only the Recorded draft with a session id gets a stop request. The Uploading draft and the draft
// without a session are left alone.
TEST_F(ActivationTest, ClosesTheBackendSessionsOfRecordedDraftsOnly) {
  hold_tokens_of(user_);
  const stdfs::path user_dir = default_root() / user_dir_name(user_);
  write_draft(user_dir / "rec", "rec", DraftStatus::Recorded, "session-recorded");
  write_draft(user_dir / "up", "up", DraftStatus::Uploading, "session-uploading");
  write_draft(user_dir / "none", "none", DraftStatus::Recorded);

  activate_draft_store(ctx(), user_);

  std::vector<std::string> stopped;
  for (const auto& request : backend_.requests()) {
    // path holds no query while target does, so collecting targets also checks which session_id
    // was sent.
    if (request.path == "/recording_session/stop") stopped.push_back(request.target);
  }
  EXPECT_EQ(stopped,
            std::vector<std::string>{"/recording_session/stop?session_id=session-recorded"});
}

// Replacing the spawn hook with a counter shows that activation starts no background task when
// nothing needs closing. The Completed draft carries a session id but is not Recorded.
TEST_F(ActivationTest, NoSessionToCloseStartsNoTask) {
  int spawned = 0;
  hooks_.spawn = [&](std::function<void()>) { ++spawned; };
  write_draft(default_root() / user_dir_name(user_) / "x", "x", DraftStatus::Completed, "s");
  activate_draft_store(ctx(), user_);
  EXPECT_EQ(spawned, 0);
}

}  // namespace
}  // namespace mk::auth

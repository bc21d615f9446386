/*
 * Checks the draft folder helpers: creating a recording's folder together with missing parents,
 * the fixed names of the files inside it, how a failed creation is reported, removing the session
 * and target markers, and which file names count as the folder's own.
 */
#include "storage/draft_folder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mk::storage::drafts {
namespace {

using mk::testing::names_in;
using mk::testing::TempDir;
using mk::testing::write_text;

TEST(DraftFolder, CreatedWithMissingParentsAndNamesItsFiles) {
  TempDir dir;
  // Neither "user" nor "recordings" exists yet, so creation must make the parent folders too.
  auto folder = create_draft_folder(dir / "user" / "recordings", "rec-1");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "user" / "recordings" / "rec-1"));
  EXPECT_EQ(folder->recording(), dir / "user" / "recordings" / "rec-1" / "recording.mp3");
  EXPECT_EQ(folder->meta().filename(), "meta.json");
  EXPECT_EQ(folder->session_marker().filename(), "session.json");
  EXPECT_EQ(folder->target_marker().filename(), "target.json");
}

// A recordings folder that is a file: the system's reason is in the Internal text.
TEST(DraftFolder, CreationFailureIsInternalWithTheSystemText) {
  TempDir dir;
  // A plain file where the parent folder should be makes creation fail.
  write_text(dir / "recordings", "not a folder");
  auto folder = create_draft_folder(dir / "recordings", "rec-1");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), AppError::Kind::Internal);
  // The text is the fixed prefix followed by the system's message for the error.
  EXPECT_EQ(folder.error().text(), "Failed to create draft dir: Not a directory");
}

// Both markers go whatever else the folder holds; one that cannot be deleted keeps nothing else
// from going.
TEST(DraftFolder, RemoveMarkersLeavesTheRecordingAndMeta) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // "name/" is a folder with a file in it
    std::vector<std::string> left;
  };
  // The last row shows that a marker which cannot be removed, here a session.json folder with a
  // file in it, is left behind while target.json is still removed.
  const Row rows[] = {
      {"both markers",
       {"recording.mp3", "meta.json", "session.json", "target.json"},
       {"meta.json", "recording.mp3"}},
      {"only the target marker", {"recording.mp3", "target.json"}, {"recording.mp3"}},
      {"no markers", {"recording.mp3"}, {"recording.mp3"}},
      {"a session marker that is a full folder",
       {"session.json/", "target.json"},
       {"session.json"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const auto& f : row.files) {
      if (f.ends_with('/')) {
        write_text(dir / f / "inside", "x");
      } else {
        write_text(dir / f, "x");
      }
    }
    remove_markers(dir.path());
    EXPECT_EQ(names_in(dir.path()), row.left);
  }
}

TEST(DraftFolder, OwnFileNames) {
  struct Row {
    const char* name;
    bool own;
  };
  // meta.json with a numbered or bare .tmp suffix counts as the folder's own. Other endings after
  // meta.json, such as .tmp.1 or .corrupt, do not.
  const Row rows[] = {
      {"meta.json", true},        {"recording.mp3", true},      {"session.json", true},
      {"target.json", true},      {"meta.json.7.tmp", true},    {"meta.json.tmp", true},
      {"meta.json.tmp.1", false}, {"meta.json.corrupt", false}, {"notes.txt", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_own_file_name(row.name), row.own) << row.name;
  EXPECT_EQ(meta_temp_name(7), "meta.json.7.tmp");
  // Migration index 0 gives the bare .tmp name; any other index is added after it.
  EXPECT_EQ(migration_meta_temp_name(0), "meta.json.tmp");
  EXPECT_EQ(migration_meta_temp_name(2), "meta.json.tmp.2");
}

}  // namespace
}  // namespace mk::storage::drafts

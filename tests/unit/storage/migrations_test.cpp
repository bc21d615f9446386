/*
 * Runs the two start-up migrations of the draft store on temporary folders, then checks the
 * resulting tree, the rewritten meta.json files and the log lines. The legacy migration turns a
 * single drafts.json into one folder per draft under recordings and then renames drafts.json. The
 * flat migration moves per-draft folders from the recordings root into a folder named after the
 * user hash. The helpers below build a legacy file from Draft values and parse a folder's
 * meta.json, and LogCapture records are inspected after each run.
 */
#include "storage/migrations.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/draft.hpp"
#include "storage/drafts.hpp"
#include "support/log_capture.hpp"
#include "unit/storage/store_fixture.hpp"

namespace mk::storage::drafts {
namespace {

namespace stdfs = std::filesystem;
using mk::testing::LogCapture;
using mk::testing::names_in;
using mk::testing::read_text;
using mk::testing::TempDir;
using mk::testing::write_text;
using testing::kUserHash;
using testing::kUserId;
using testing::make_draft;

// drafts.json listing `drafts` in the form of meta.json.
std::string legacy_file(const std::vector<Draft>& drafts) {
  // Version 3, plus each draft's own meta.json text parsed back into an object, so the legacy list
  // has the same fields as a meta file. ordered_json keeps the key order.
  nlohmann::ordered_json j;
  j["version"] = 3;
  j["drafts"] = nlohmann::ordered_json::array();
  for (const auto& d : drafts)
    j["drafts"].push_back(nlohmann::ordered_json::parse(write_pretty(d).value()));
  return j.dump(2);
}

Draft read_meta(const stdfs::path& dir) {
  auto d = read_draft(read_text(dir / "meta.json"));
  // A meta.json that fails to parse fails the test, but a default Draft is still returned so the
  // remaining checks run.
  EXPECT_TRUE(d.ok()) << d.error().text();
  return d.ok() ? d.value() : Draft{};
}

TEST(LegacyMigration, MovesRecordingsIntoDraftFolders) {
  TempDir data;
  const stdfs::path rec = data / "recordings";
  Draft a = make_draft("a", rec);
  a.file_path = (rec / "a.mp3").string();
  write_text(a.file_path, "audio-a");
  Draft b = make_draft("b", rec);
  b.file_path = (rec / "b.mp3").string();
  b.status = DraftStatus::Processing;
  b.order_code = "ORD";
  write_text(b.file_path, "audio-b");
  Draft in_place = make_draft("c", rec);  // already at recordings/c/recording.mp3
  write_text(in_place.file_path, "audio-c");
  Draft lost = make_draft("lost", rec);
  // Points outside recordings, at a file that is never written.
  lost.file_path = (data / "gone.mp3").string();
  write_text(data / "drafts.json", legacy_file({a, b, in_place, lost}));

  LogCapture logs;
  migrate_legacy_drafts(data.path());

  // Each recording ends up as recording.mp3 in a folder named after its draft id, with meta.json
  // pointing at it.
  for (const auto& [id, audio] : {std::pair{"a", "audio-a"}, {"b", "audio-b"}, {"c", "audio-c"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_text(rec / id / "recording.mp3"), audio);
    EXPECT_EQ(read_meta(rec / id).file_path, (rec / id / "recording.mp3").string());
  }
  // Fields other than the path, such as status and order code, survive the move.
  Draft b_after = read_meta(rec / "b");
  EXPECT_EQ(b_after.order_code, "ORD");
  EXPECT_EQ(b_after.status, DraftStatus::Processing);
  EXPECT_FALSE(stdfs::exists(rec / "a.mp3"));
  // A recording that is gone still gets its folder and a meta pointing at recording.mp3.
  EXPECT_EQ(read_meta(rec / "lost").file_path, (rec / "lost" / "recording.mp3").string());
  EXPECT_FALSE(stdfs::exists(rec / "lost" / "recording.mp3"));
  // drafts.json is kept as drafts.json.migrated, and nothing else is left beside recordings.
  EXPECT_EQ(names_in(data.path()),
            (std::vector<std::string>{"drafts.json.migrated", "recordings"}));
  EXPECT_EQ(names_in(rec / "c"), (std::vector<std::string>{"meta.json", "recording.mp3"}));

  EXPECT_EQ(logs.count_exact("Found legacy drafts.json, starting migration"), 1u);
  EXPECT_EQ(logs.count_exact("Migration: moved \"" + (rec / "a.mp3").string() + "\" -> \"" +
                             (rec / "a" / "recording.mp3").string() + "\""),
            1u);
  EXPECT_EQ(logs.count_exact("Migration: draft c migrated successfully"), 1u);
  EXPECT_EQ(logs.count_exact("Legacy drafts.json renamed to drafts.json.migrated"), 1u);

  // Nothing left to carry over: a second start does nothing.
  LogCapture again;
  migrate_legacy_drafts(data.path());
  // A fresh capture shows the second run emits no record at all, not even the start line.
  EXPECT_TRUE(again.records().empty());
}

TEST(LegacyMigration, UnreadableFilesStayForTheNextStart) {
  struct Row {
    const char* name;
    std::string content;
    const char* log_prefix;
  };
  // Parse failures log "Failed to parse" with the reason, while bytes that are not UTF-8 fail at
  // reading. In every case the run returns without touching drafts.json.
  const Row rows[] = {
      {"not JSON", "not json", "Failed to parse legacy drafts.json: "},
      {"no version", R"({"drafts": []})",
       "Failed to parse legacy drafts.json: missing field `version`"},
      {"repeated key", R"({"version": 1, "version": 1, "drafts": []})",
       "Failed to parse legacy drafts.json: duplicate field `version`"},
      {"a bad draft", R"({"version": 1, "drafts": [{"id": "x"}]})",
       "Failed to parse legacy drafts.json: missing field `filename`"},
      {"not UTF-8", "{\"version\": 1, \"drafts\": []} \xFF", "Failed to read legacy drafts.json: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir data;
    write_text(data / "drafts.json", r.content);
    LogCapture logs;
    migrate_legacy_drafts(data.path());
    EXPECT_EQ(logs.count_prefix(r.log_prefix), 1u);
    EXPECT_EQ(read_text(data / "drafts.json"), r.content);
    // No recordings folder and no .migrated copy are created on failure.
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"drafts.json"});
  }
}

TEST(LegacyMigration, IdsThatAreNotOnePathComponentAreRefused) {
  TempDir data;
  const stdfs::path rec = data / "recordings";
  std::vector<Draft> drafts;
  // None of these five ids is a single folder name below recordings. All five point at the same
  // outside file.
  for (const char* id : {"..", "../escape", "a/b", "", "."}) {
    Draft d = make_draft(id, rec);
    d.file_path = (data / "victim.mp3").string();
    drafts.push_back(d);
  }
  write_text(data / "victim.mp3", "keep");
  write_text(data / "drafts.json", legacy_file(drafts));
  LogCapture logs;
  migrate_legacy_drafts(data.path());
  EXPECT_EQ(read_text(data / "victim.mp3"), "keep");
  EXPECT_FALSE(stdfs::exists(data / "escape"));
  EXPECT_FALSE(stdfs::exists(rec / "a"));
  EXPECT_FALSE(stdfs::exists(data / "meta.json"));
  // Each refused id logs one failure line, and the shared file, the parent folder and recordings
  // are left alone.
  EXPECT_EQ(logs.count_prefix("Migration: failed to create dir for "), 5u);
}

TEST(LegacyMigration, OnlyFilesAreCarriedOver) {
  TempDir data;
  const stdfs::path rec = data / "recordings";
  Draft d = make_draft("d", rec);
  d.file_path = (data / "a-folder").string();  // a record that names a folder
  write_text(data / "a-folder" / "keep.txt", "keep");
  write_text(data / "drafts.json", legacy_file({d}));
  migrate_legacy_drafts(data.path());
  EXPECT_EQ(read_text(data / "a-folder" / "keep.txt"), "keep");
  // A path that names a folder is neither moved nor given a meta.json, yet the legacy file is
  // still renamed.
  EXPECT_FALSE(stdfs::exists(rec / "d" / "meta.json"));
  EXPECT_TRUE(stdfs::exists(data / "drafts.json.migrated"));
}

TEST(FlatMigration, MovesDraftFoldersIntoTheUserFolder) {
  TempDir tmp;
  const stdfs::path root = tmp / "recordings";
  const stdfs::path user_dir = root / kUserHash;
  for (const char* id : {"ab12", "cd34"}) {
    Draft d = make_draft(id, root);
    d.file_path = (root / id / "recording.mp3").string();
    write_text(root / id / "meta.json", write_pretty(d).value());
    write_text(d.file_path, "audio");
  }
  // A folder holding only recording.mp3 still counts as a draft folder.
  write_text(root / "only-audio" / "recording.mp3", "audio");
  write_text(root / "0123456789abcdef" / "x" / "meta.json", "{}");  // another user's folder
  write_text(root / "0123456789ABCDEF" / "meta.json", "{}");        // upper case: a user folder too
  // A folder holding only other files is not a draft folder.
  write_text(root / "markers-only" / "session.json", "{}");
  write_text(root / "stray.txt", "x");
  // taken exists both at the root and inside the user folder, which makes a collision.
  write_text(root / "taken" / "meta.json", "{}");
  write_text(user_dir / "taken" / "recording.mp3", "already here");

  LogCapture logs;
  auto moved = migrate_flat_to_user_dir(root, kUserId);
  ASSERT_TRUE(moved.ok());
  // The 3 are ab12, cd34 and only-audio. taken, the two 16-hex-digit names, markers-only and
  // stray.txt stay at the root.
  EXPECT_EQ(moved.value(), 3u);
  EXPECT_EQ(names_in(user_dir), (std::vector<std::string>{"ab12", "cd34", "only-audio", "taken"}));
  // meta.json's file_path is rewritten to point at the new location.
  EXPECT_EQ(read_meta(user_dir / "ab12").file_path, (user_dir / "ab12" / "recording.mp3").string());
  EXPECT_EQ(names_in(user_dir / "cd34"), (std::vector<std::string>{"meta.json", "recording.mp3"}));
  EXPECT_EQ(names_in(root),
            (std::vector<std::string>{"0123456789ABCDEF", "0123456789abcdef", kUserHash,
                                      "markers-only", "stray.txt", "taken"}));
  // The collision is skipped without overwriting the user folder's copy.
  EXPECT_EQ(read_text(user_dir / "taken" / "recording.mp3"), "already here");
  EXPECT_EQ(logs.count_exact(fmt::format("Migration: moved draft dir ab12 -> {}/ab12", kUserHash)),
            1u);
  EXPECT_EQ(logs.count_exact(
                fmt::format("Migration: moved 3 draft(s) into user directory {}", kUserHash)),
            1u);

  // The collision stays behind and is found again, uncounted.
  auto again = migrate_flat_to_user_dir(root, kUserId);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0u);
}

TEST(FlatMigration, KeepsARenamedRecordingsName) {
  TempDir tmp;
  const stdfs::path root = tmp / "recordings";
  Draft d = make_draft("r1", root);
  d.file_path = (root / "r1" / "Weekly sync.mp3").string();
  write_text(d.file_path, "audio");
  write_text(root / "r1" / "meta.json", write_pretty(d).value());
  // A recording named other than recording.mp3 keeps its name; only the folder part of file_path
  // changes.
  ASSERT_EQ(migrate_flat_to_user_dir(root, kUserId).value(), 1u);
  EXPECT_EQ(read_meta(root / kUserHash / "r1").file_path,
            (root / kUserHash / "r1" / "Weekly sync.mp3").string());
}

TEST(FlatMigration, MissingRootIsCreatedAndUnusableRootFails) {
  TempDir tmp;
  // A root that does not exist yet is created together with the user folder, and the count is 0.
  auto none = migrate_flat_to_user_dir(tmp / "new-root", kUserId);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), 0u);
  EXPECT_TRUE(stdfs::is_directory(tmp / "new-root" / kUserHash));

  write_text(tmp / "a-file", "x");
  // A root that is a regular file cannot hold the user folder, so the call returns an IO error
  // instead of a count.
  auto failed = migrate_flat_to_user_dir(tmp / "a-file", kUserId);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().text().starts_with("IO error: "));
}

}  // namespace
}  // namespace mk::storage::drafts

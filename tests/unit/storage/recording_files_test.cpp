// Renaming a draft's recording after its title, and the look-ups by backend recording.
#include <gtest/gtest.h>

#include "storage/drafts.hpp"
#include "unit/storage/store_fixture.hpp"

namespace mk::storage::drafts {
namespace {

namespace stdfs = std::filesystem;
using mk::testing::names_in;
using mk::testing::read_text;
using mk::testing::write_text;
using testing::StoreTest;

class RenameTest : public StoreTest {
 protected:
  // Draft folders live under the fixture's user folder.
  stdfs::path folder(const std::string& id) const { return user_dir_ / id; }
};

TEST_F(RenameTest, RenamesAndRecordsTheNewName) {
  add_recorded("d1");
  // The title is sanitised like a file stem and given .mp3. The file contents, the cached Draft
  // and meta.json all follow the rename.
  ASSERT_TRUE(store_->rename_recording_file("d1", "Планёрка: итоги/план"));
  const stdfs::path renamed = folder("d1") / "Планёрка итоги план.mp3";
  EXPECT_EQ(read_text(renamed), std::string(24000, 'm'));
  const Draft d = store_->get("d1").value();
  EXPECT_EQ(d.filename, "Планёрка итоги план.mp3");
  EXPECT_EQ(d.file_path, renamed.string());
  EXPECT_EQ(on_disk("d1"), d);

  // The same title again: the file already has that name.
  EXPECT_FALSE(store_->rename_recording_file("d1", "Планёрка итоги план"));
  EXPECT_TRUE(stdfs::exists(renamed));
}

TEST_F(RenameTest, RefusalsKeepTheFile) {
  add_recorded("d1");
  EXPECT_FALSE(store_->rename_recording_file("d1", "???"));       // empty stem
  EXPECT_FALSE(store_->rename_recording_file("ghost", "Title"));  // not cached
  // Neither refusal touches the folder.
  EXPECT_EQ(names_in(folder("d1")), (std::vector<std::string>{"meta.json", "recording.mp3"}));

  add_recorded("gone");
  stdfs::remove(folder("gone") / "recording.mp3");
  // A recording missing from disk is refused too.
  EXPECT_FALSE(store_->rename_recording_file("gone", "Title"));
}

TEST_F(RenameTest, TakenNamesGetNumbersAndNothingIsOverwritten) {
  add_recorded("d1");
  write_text(folder("d1") / "Sync.mp3", "other");
  // Sync.mp3 is taken, so the first free numbered name is used.
  ASSERT_TRUE(store_->rename_recording_file("d1", "Sync"));
  EXPECT_EQ(store_->get("d1")->filename, "Sync (2).mp3");
  EXPECT_EQ(read_text(folder("d1") / "Sync.mp3"), "other");

  add_recorded("d2");
  write_text(folder("d2") / "Full.mp3", "x");
  // Full.mp3 and Full (2) to Full (99) are all taken. Numbering stops at 99 and the rename is
  // refused, leaving the file and filename as they were.
  for (int n = 2; n <= 99; ++n) write_text(folder("d2") / fmt::format("Full ({}).mp3", n), "x");
  EXPECT_FALSE(store_->rename_recording_file("d2", "Full"));
  EXPECT_TRUE(stdfs::exists(folder("d2") / "recording.mp3"));
  EXPECT_EQ(store_->get("d2")->filename, "d2.mp3");
}

TEST_F(RenameTest, AFileWithoutExtensionGetsMp3) {
  Draft d = testing::make_draft("d1", user_dir_);
  d.file_path = (folder("d1") / "recording").string();
  write_text(d.file_path, "audio");
  ASSERT_TRUE(store_->add(d).ok());
  // The new name gets .mp3, even though the old file had no extension.
  ASSERT_TRUE(store_->rename_recording_file("d1", "Talk"));
  EXPECT_EQ(store_->get("d1")->filename, "Talk.mp3");
}

TEST_F(RenameTest, LongNamesFitTheFileNameLimit) {
  add_recorded("d1");
  // 80 four-byte characters: 320 bytes, more than a file name may hold.
  std::string title;
  for (int i = 0; i < 80; ++i) title += "\U0001F3B5";
  ASSERT_TRUE(store_->rename_recording_file("d1", title));
  const std::string name = store_->get("d1")->filename;
  // The kept name leaves room for the longest suffix " (99)" within 255 bytes. It is cut at a
  // character boundary, so it ends with a whole emoji before .mp3.
  EXPECT_LE(name.size() + std::string_view(" (99)").size(), 255u);
  EXPECT_TRUE(name.ends_with("\U0001F3B5.mp3"));
  EXPECT_TRUE(stdfs::exists(folder("d1") / name));
}

TEST_F(RenameTest, FailedMetaUpdateRollsTheFileBack) {
  add_recorded("d1");
  stdfs::remove(folder("d1") / "meta.json");
  stdfs::create_directory(folder("d1") / "meta.json");  // meta.json cannot be replaced
  // The file is renamed back when meta.json cannot be written, so disk and cache still show
  // recording.mp3 and d1.mp3.
  EXPECT_FALSE(store_->rename_recording_file("d1", "Title"));
  EXPECT_TRUE(stdfs::exists(folder("d1") / "recording.mp3"));
  EXPECT_FALSE(stdfs::exists(folder("d1") / "Title.mp3"));
  EXPECT_EQ(store_->get("d1")->file_path, (folder("d1") / "recording.mp3").string());
  EXPECT_EQ(store_->get("d1")->filename, "d1.mp3");
}

TEST_F(StoreTest, ConferenceLookups) {
  Draft linked = add_recorded("d1");
  ASSERT_TRUE(store_->update("d1", [](Draft& d) { d.conference_id = "conf-1"; }).ok());
  add_recorded("d2");

  // No draft has this conference: the call returns false, and other drafts' topics stay.
  EXPECT_EQ(store_->set_topic_for_conference("conf-none", "x").value(), false);
  EXPECT_EQ(store_->get("d2")->topic, "Topic d2");
  // The call returns true, and the new topic is saved to meta.json, not just to the cache.
  ASSERT_EQ(store_->set_topic_for_conference("conf-1", "New topic").value(), true);
  EXPECT_EQ(on_disk("d1").topic, "New topic");

  auto local = store_->local_recording_for_conference("conf-1");
  ASSERT_TRUE(local);
  // Returns the draft id with its recording path, and none once the file is deleted.
  EXPECT_EQ(*local, (LocalRecording{"d1", linked.file_path}));
  EXPECT_FALSE(store_->local_recording_for_conference("conf-2"));
  stdfs::remove(linked.file_path);
  EXPECT_FALSE(store_->local_recording_for_conference("conf-1"));
}

TEST_F(StoreTest, ExportCopy) {
  Draft d = add_recorded("d1");
  const stdfs::path dest = tmp_ / "export.mp3";
  // The existing content is longer, so the equality check shows the copy replaces it completely.
  write_text(dest, "old content that is longer than nothing");
  ASSERT_TRUE(store_->export_copy("d1", dest).ok());
  EXPECT_EQ(read_text(dest), read_text(d.file_path));

  // An unknown id, a missing destination folder and a missing recording each give a distinct
  // error.
  EXPECT_EQ(store_->export_copy("ghost", dest).error().text(), "Draft ghost not in cache");
  auto unwritable = store_->export_copy("d1", tmp_ / "no-folder" / "x.mp3");
  ASSERT_FALSE(unwritable.ok());
  EXPECT_TRUE(unwritable.error().text().starts_with("IO error: "));
  stdfs::remove(d.file_path);
  auto missing = store_->export_copy("d1", dest);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_api_code(missing.error(), "recording.missing"));
}

}  // namespace
}  // namespace mk::storage::drafts

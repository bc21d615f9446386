// A drafts store over a real temporary recordings root, signed in as user 42.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/drafts.hpp"
#include "support/temp_dir.hpp"

namespace mk::storage::drafts::testing {

// The user every fixture test is signed in as; SetUp switches the store to this id before any test
// body runs.
constexpr std::int64_t kUserId = 42;
// The folder name the store uses for user 42, kept as a literal. user_dir_ is built from it rather
// than asked of the store, so a change in how user folders are named makes these tests fail.
constexpr char kUserHash[] = "73475cb40a568e8d";  // user_dir_name(42)

// Builds a draft whose recording path is <user_dir>/<id>/recording.mp3. Only id, filename, path,
// topic and status depend on the arguments; every other field is a fixed value. size_bytes 24000
// matches the file that add_recorded writes.
inline Draft make_draft(const std::string& id, const std::filesystem::path& user_dir,
                        DraftStatus status = DraftStatus::Recorded) {
  Draft d;
  d.id = id;
  d.filename = id + ".mp3";
  d.file_path = (user_dir / id / "recording.mp3").string();
  d.duration_ms = 1000;
  d.size_bytes = 24000;
  d.created_at = 1700000000;
  d.include_mic = true;
  d.status = status;
  d.language = "auto";
  d.speakers_count = -1;
  d.topic = "Topic " + id;
  return d;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recordings root sits inside the test's own temporary folder, so each test starts from an
    // empty disk.
    root_ = tmp_.path() / "recordings";
    store_ = std::make_shared<DraftStore>(root_);
    // root_ is passed both as the user's root and as the only entry of the list. A fatal failure
    // here makes gtest skip the test body.
    ASSERT_TRUE(store_->switch_user(kUserId, root_, {root_}).ok());
    user_dir_ = root_ / kUserHash;
  }

  // A draft folder with a recording file, its draft added to the store.
  Draft add_recorded(const std::string& id, DraftStatus status = DraftStatus::Recorded) {
    Draft d = make_draft(id, user_dir_, status);
    // The recording file is written before add, so the draft refers to a file that exists. Its
    // 24000 bytes equal size_bytes.
    mk::testing::write_text(d.file_path, std::string(24000, 'm'));
    // EXPECT instead of ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(store_->add(d).ok());
    return d;
  }

  Draft on_disk(const std::string& id) const {
    // Reads meta.json straight from disk, not from the store's memory, so tests can check what was
    // actually persisted.
    auto d = read_draft(mk::testing::read_text(user_dir_ / id / "meta.json"));
    EXPECT_TRUE(d.ok()) << d.error().text();
    // A parse failure is already recorded above. A default Draft is returned so the caller can go
    // on.
    return d.ok() ? d.value() : Draft{};
  }

  // Declared first, so it is destroyed last: store_ is released before the temporary folder goes
  // away.
  mk::testing::TempDir tmp_;
  std::filesystem::path root_;
  std::filesystem::path user_dir_;
  std::shared_ptr<DraftStore> store_;
};

}  // namespace mk::storage::drafts::testing

/*
 * Tests DraftStore, which caches one signed-in user's drafts and mirrors each one into a meta.json
 * inside that draft's folder under the user's folder of a recording root. Before switch_user, and
 * again after unload, the store reports itself inactive and its calls fail with fixed error texts.
 * Most tests use the StoreTest fixture. Its store_ keeps drafts in user_dir_ under root_, and its
 * add_recorded and on_disk helpers create a draft with its recording and read back that draft's
 * meta.json. The checks cover how update, add and save_meta_direct keep the cache and the disk in
 * step, how load merges several roots, and how holds and delete_draft_dir stay inside the user's
 * folders.
 */
#include "storage/drafts.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "unit/storage/store_fixture.hpp"

namespace mk::storage::drafts {
namespace {

namespace stdfs = std::filesystem;
using mk::testing::names_in;
using mk::testing::read_text;
using mk::testing::TempDir;
using mk::testing::write_text;
using testing::kUserHash;
using testing::make_draft;
using testing::StoreTest;

// The rows fix the exact folder name for zero, a negative id and both int64 limits, so any change
// in how the name is derived from an id fails here.
TEST(UserDirName, SixteenHexDigitsOfTheDecimalId) {
  struct Row {
    std::int64_t id;
    const char* name;
  };
  const Row rows[] = {
      {0, "5feceb66ffc86f38"},  {1, "6b86b273ff34fce1"},         {-1, "1bad6b8cf97131fc"},
      {42, "73475cb40a568e8d"}, {INT64_MAX, "b34a1c30a715f6bf"}, {INT64_MIN, "85386477f3af47e4"},
  };
  for (const auto& r : rows) {
    // Tags each failure with the id of the row that produced it.
    SCOPED_TRACE(r.id);
    EXPECT_EQ(user_dir_name(r.id), r.name);
  }
  // Each byte becomes two lower-case digits and keeps its leading zero, so 0x0f gives "0f" and
  // 0xa0 gives "a0".
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
}

TEST(DraftStoreLifecycle, InactiveUntilSwitchedAndAfterUnload) {
  TempDir tmp;
  DraftStore store(tmp / "recordings");
  EXPECT_FALSE(store.is_active());
  EXPECT_FALSE(store.user_id());
  EXPECT_EQ(store.current_recording_dir().error().text(), "DraftStore not active");
  // With an empty cache, update reports the id as not found rather than the store as inactive.
  EXPECT_EQ(store.update("x", [](Draft&) {}).error().text(), "Draft x not found in cache");
  EXPECT_EQ(store.load().error().text(), "DraftStore: user_hash not set for load");

  // The arguments are the user id, the root where new recordings go and the roots to search. The
  // call creates the user's folder under the current root.
  ASSERT_TRUE(store.switch_user(42, tmp / "recordings", {tmp / "recordings"}).ok());
  EXPECT_TRUE(store.is_active());
  EXPECT_EQ(store.user_id(), 42);
  EXPECT_EQ(store.current_recording_dir().value(), tmp / "recordings" / kUserHash);
  EXPECT_TRUE(stdfs::is_directory(tmp / "recordings" / kUserHash));

  // unload drops the user and the cache, so list returns nothing afterwards.
  store.unload();
  EXPECT_FALSE(store.is_active());
  EXPECT_EQ(store.current_recording_dir().error().text(), "DraftStore not active");
  EXPECT_TRUE(store.list().empty());

  // A current root that cannot hold the user folder keeps the store as it was.
  write_text(tmp / "file", "x");
  // A regular file cannot hold the user's folder, so the switch fails and the store stays
  // inactive.
  EXPECT_FALSE(store.switch_user(42, tmp / "file", {}).ok());
  EXPECT_FALSE(store.is_active());
}

TEST_F(StoreTest, UpdateWritesMetaAndTellsTheObserverOnlyOnStatusChange) {
  std::vector<std::pair<DraftStatus, Draft>> seen;
  std::mutex mu;
  // Records the status a draft had before the change and the draft after it. The vector is guarded
  // by mu.
  store_->set_status_observer([&](DraftStatus previous, const Draft& d) {
    std::lock_guard lock(mu);
    seen.emplace_back(previous, d);
  });
  add_recorded("d1", DraftStatus::Processing);
  EXPECT_TRUE(seen.empty());  // add tells nobody

  // A change that leaves the status alone still rewrites meta.json but does not call the observer.
  ASSERT_TRUE(store_->update("d1", [](Draft& d) { d.topic = "renamed"; }).ok());
  EXPECT_EQ(on_disk("d1").topic, "renamed");
  EXPECT_TRUE(seen.empty());

  // Moving from Processing to Completed gives exactly one call. It carries the old status and the
  // whole changed draft, including the earlier rename.
  ASSERT_TRUE(store_->update("d1", [](Draft& d) { d.status = DraftStatus::Completed; }).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, DraftStatus::Processing);
  EXPECT_EQ(seen[0].second.status, DraftStatus::Completed);
  EXPECT_EQ(seen[0].second.topic, "renamed");
  EXPECT_EQ(on_disk("d1"), store_->get("d1").value());
  // The write leaves no temporary file next to meta.json and recording.mp3.
  EXPECT_EQ(names_in(user_dir_ / "d1"), (std::vector<std::string>{"meta.json", "recording.mp3"}));
}

TEST_F(StoreTest, UpdateOfAnUnknownDraftWritesNothing) {
  auto st = store_->update("ghost", [](Draft& d) { d.topic = "x"; });
  EXPECT_EQ(st.error().text(), "Draft ghost not found in cache");
  // No folder is created for an id that is not in the cache.
  EXPECT_TRUE(names_in(user_dir_).empty());
}

TEST_F(StoreTest, FailedWriteKeepsTheChangeInCacheAndTellsNobody) {
  int calls = 0;
  store_->set_status_observer([&](DraftStatus, const Draft&) { ++calls; });
  add_recorded("d1");
  stdfs::remove(user_dir_ / "d1" / "meta.json");
  stdfs::create_directory(user_dir_ / "d1" / "meta.json");  // the rename onto it must fail

  // The change is applied to the cached draft before the write. When the write fails, the change
  // stays in the cache.
  auto st = store_->update("d1", [](Draft& d) { d.status = DraftStatus::Uploading; });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("IO error: ")) << st.error().text();
  EXPECT_EQ(store_->get("d1")->status, DraftStatus::Uploading);
  // A failed write never reaches the observer, even though the status changed.
  EXPECT_EQ(calls, 0);
  // The failed write leaves no temporary file behind.
  EXPECT_EQ(names_in(user_dir_ / "d1"), (std::vector<std::string>{"meta.json", "recording.mp3"}));
}

TEST_F(StoreTest, AddCachesOnlyWhatWasWritten) {
  write_text(tmp_ / "plain-file", "x");
  Draft bad = make_draft("bad", tmp_ / "plain-file");  // its folder would lie under a file
  // add writes meta.json first and caches the draft only if the write succeeds.
  auto st = store_->add(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("IO error: "));
  EXPECT_FALSE(store_->get("bad"));

  Draft no_parent = make_draft("np", user_dir_);
  // A file_path with no directory part is rejected before anything is written.
  no_parent.file_path = "recording.mp3";
  EXPECT_EQ(store_->add(no_parent).error().text(), "draft.file_path has no parent");

  add_recorded("d1");
  Draft replacement = make_draft("d1", user_dir_);
  replacement.topic = "second";
  // Adding an id that is already cached replaces the entry instead of adding a second one.
  ASSERT_TRUE(store_->add(replacement).ok());
  EXPECT_EQ(store_->get("d1")->topic, "second");
  EXPECT_EQ(store_->list().size(), 1u);
}

TEST_F(StoreTest, SaveMetaDirectReplacesOnlyACachedDraft) {
  Draft loose = make_draft("loose", user_dir_);
  // save_meta_direct writes meta.json for any draft, but it puts nothing new in the cache.
  ASSERT_TRUE(store_->save_meta_direct(loose).ok());
  EXPECT_EQ(on_disk("loose"), loose);
  EXPECT_FALSE(store_->get("loose"));

  Draft d = add_recorded("d1");
  d.status = DraftStatus::Failed;
  d.error = "Upload was interrupted";
  // For a draft that is already cached, the cached copy is replaced too, so the cache and the disk
  // agree.
  ASSERT_TRUE(store_->save_meta_direct(d).ok());
  EXPECT_EQ(store_->get("d1").value(), d);
  EXPECT_EQ(on_disk("d1"), d);
}

TEST_F(StoreTest, LoadReadsEveryRootAndSkipsWhatItCannotRead) {
  const stdfs::path other = tmp_ / "other";
  const stdfs::path missing = tmp_ / "missing";
  const stdfs::path other_user = other / kUserHash;
  Draft first = add_recorded("dup");
  Draft shadow = make_draft("dup", other_user);
  shadow.topic = "from other root";
  // save_meta writes into the folder of the draft's file_path, here under the second root.
  ASSERT_TRUE(store_->save_meta(shadow).ok());
  ASSERT_TRUE(store_->save_meta(make_draft("only-other", other_user)).ok());
  stdfs::create_directories(user_dir_ / "no-meta");             // skipped silently
  write_text(user_dir_ / "stray.txt", "x");                     // not a folder
  // Truncated JSON makes only this folder fail to parse. The other drafts still load.
  write_text(user_dir_ / "broken" / "meta.json", "{\"id\": ");  // hides only itself
  // A null id is also a parse failure and is logged like the truncated file.
  write_text(user_dir_ / "nulls" / "meta.json", R"({"id": null})");

  mk::testing::LogCapture logs;
  // The search order is: a missing root, root_, other, then root_ again with a trailing separator.
  // A draft found earlier wins over one found later.
  ASSERT_TRUE(store_->switch_user(42, root_, {missing, root_, other, root_ / ""}).ok());
  auto list = store_->list();
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "only-other"}));
  EXPECT_EQ(store_->get("dup").value(), first);  // the root listed first wins

  const std::string missing_dir = (missing / kUserHash).string();
  // One line each for the missing root, the duplicate id and the two unreadable metas, which makes
  // the four records counted below.
  EXPECT_EQ(logs.count_exact("History root unavailable, skipping: \"" + missing_dir + "\""), 1u);
  EXPECT_EQ(logs.count_exact("Duplicate draft id dup found in \"" + (other_user / "dup").string() +
                             "\", keeping first occurrence"),
            1u);
  EXPECT_EQ(logs.count_prefix("Failed to parse \"" + (user_dir_ / "broken").string()), 1u);
  EXPECT_EQ(logs.count_prefix("Failed to parse \"" + (user_dir_ / "nulls").string()), 1u);
  // The root listed twice (once with a trailing separator) is searched once; the folder without
  // meta.json and the stray file give no line.
  EXPECT_EQ(logs.records().size(), 4u);
}

TEST_F(StoreTest, SetCurrentRootMovesNewRecordingsAndIsSearchedByLoad) {
  const stdfs::path second = tmp_ / "second";
  // Creates second/kUserHash and sends new recordings there. The old root stays on the search
  // list.
  ASSERT_TRUE(store_->set_current_root(second).ok());
  EXPECT_EQ(store_->current_recording_dir().value(), second / kUserHash);
  EXPECT_TRUE(stdfs::is_directory(second / kUserHash));
  ASSERT_TRUE(store_->save_meta(make_draft("new", second / kUserHash)).ok());
  add_recorded("old");
  // load searches both roots, so drafts from the old and the new root are both cached.
  ASSERT_TRUE(store_->load().ok());
  EXPECT_TRUE(store_->get("new"));
  EXPECT_TRUE(store_->get("old"));

  // A root already known (here with a trailing separator) is not searched a second time.
  ASSERT_TRUE(store_->set_current_root(root_ / "").ok());
  mk::testing::LogCapture logs;
  ASSERT_TRUE(store_->load().ok());
  // Spelled with a trailing separator, root_ matches the root already known, so its drafts are not
  // found twice as duplicates.
  EXPECT_EQ(logs.count_prefix("Duplicate draft id"), 0u);
  EXPECT_EQ(store_->list().size(), 2u);
}

// What the page may have shown in the file manager as the program's own: the signed-in user's
// folder of a known root and what lies in it, links resolved.
TEST_F(StoreTest, HoldsOnlyWhatLiesInTheUsersFolders) {
  const Draft d = add_recorded("rec");
  const stdfs::path second = tmp_ / "second";
  ASSERT_TRUE(store_->set_current_root(second).ok());
  write_text(second / kUserHash / "new" / "recording.mp3", "x");
  write_text(root_ / "0000000000000000" / "other" / "recording.mp3", "x");
  write_text(tmp_ / "outside.txt", "x");
  // These links lie inside the user's folder but point outside it. holds resolves them and rejects
  // them.
  stdfs::create_symlink("/etc", user_dir_ / "etc-link");
  stdfs::create_symlink(tmp_ / "outside.txt", user_dir_ / "outside-link");
  struct Row {
    stdfs::path path;
    bool held;
  };
  // root_ itself and another user's folder are outside this user's folder. The ".." row and the
  // two link rows resolve to places outside it. A path that does not exist and the empty path are
  // never held.
  const Row rows[] = {
      {d.file_path, true},
      {user_dir_ / "rec", true},
      {user_dir_, true},
      {user_dir_ / "rec" / ".." / "rec" / "recording.mp3", true},
      {second / kUserHash / "new" / "recording.mp3", true},
      {root_, false},
      {root_ / "0000000000000000" / "other" / "recording.mp3", false},
      {user_dir_ / ".." / ".." / "outside.txt", false},
      {user_dir_ / "etc-link" / "passwd", false},
      {user_dir_ / "outside-link", false},
      {user_dir_ / "missing.mp3", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path.string());
    EXPECT_EQ(store_->holds(r.path), r.held);
  }
  // Once the store is unloaded it holds nothing, not even a known draft's own file.
  store_->unload();
  EXPECT_FALSE(store_->holds(d.file_path));
}

TEST_F(StoreTest, DeleteDraftDir) {
  add_recorded("done", DraftStatus::Completed);
  // Files that are not the store's own are removed together with the draft's folder.
  write_text(user_dir_ / "done" / "session.json", "{}");
  ASSERT_TRUE(store_->delete_draft_dir("done").ok());
  EXPECT_FALSE(stdfs::exists(user_dir_ / "done"));
  EXPECT_FALSE(store_->get("done"));

  add_recorded("gone");
  stdfs::remove_all(user_dir_ / "gone");
  // A folder that is already gone is not an error. The cache entry is still dropped.
  EXPECT_TRUE(store_->delete_draft_dir("gone").ok());
  EXPECT_FALSE(store_->get("gone"));

  // The not-found text differs from update's ("not in cache" rather than "not found in cache").
  EXPECT_EQ(store_->delete_draft_dir("ghost").error().text(), "Draft ghost not in cache");
}

TEST_F(StoreTest, DeleteDraftDirIsConfinedToTheUsersDraftFolders) {
  // meta.json files (say, in a user-chosen root) whose records point the deletion elsewhere.
  write_text(tmp_ / "precious" / "keep.txt", "keep");
  write_text(tmp_ / "precious2" / "keep.txt", "keep");
  write_text(user_dir_ / "other" / "keep.txt", "keep");
  struct Row {
    const char* name;
    std::string id;
    std::string file_path;
  };
  // In each row, the folder of file_path is not user_dir_/id inside a known root, so deleting it
  // would reach a place the draft does not own.
  const Row rows[] = {
      {"folder outside the roots", "precious", (tmp_ / "precious" / "recording.mp3").string()},
      {"folder not named by the id", "d1", (user_dir_ / "other" / "recording.mp3").string()},
      {"parent steps", "precious2",
       (user_dir_ / "x" / ".." / ".." / ".." / "precious2" / "recording.mp3").string()},
      {"id is the parent", "..", (user_dir_ / ".." / "recording.mp3").string()},
      {"the user folder itself", kUserHash, (user_dir_ / "recording.mp3").string()},
      {"the root", "recordings", (root_ / "recording.mp3").string()},
      {"relative path", "rel", "rel/recording.mp3"},
  };
  int n = 0;
  for (const auto& r : rows) {
    Draft d = make_draft(r.id, user_dir_);
    d.file_path = r.file_path;
    // The metas sit in folders m0 to m6, so no folder name matches its draft's id. load caches
    // each draft by the id written in its meta.
    write_text(user_dir_ / ("m" + std::to_string(n++)) / "meta.json", write_pretty(d).value());
  }
  ASSERT_TRUE(store_->load().ok());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(store_->get(r.id));
    auto st = store_->delete_draft_dir(r.id);
    ASSERT_FALSE(st.ok());
    // Every refusal starts with this text and leaves the draft in the cache.
    EXPECT_TRUE(st.error().text().starts_with("Refusing to delete")) << st.error().text();
    EXPECT_TRUE(store_->get(r.id));
  }
  EXPECT_EQ(read_text(tmp_ / "precious" / "keep.txt"), "keep");
  EXPECT_EQ(read_text(tmp_ / "precious2" / "keep.txt"), "keep");
  EXPECT_EQ(read_text(user_dir_ / "other" / "keep.txt"), "keep");
  // The refused deletes did not touch the folders that hold these metas either.
  EXPECT_TRUE(stdfs::is_directory(user_dir_ / "m0"));
}

TEST_F(StoreTest, DeletingALinkedDraftFolderRemovesOnlyTheLink) {
  const stdfs::path outside = tmp_ / "elsewhere";
  write_text(outside / "recording.mp3", "audio");
  // The draft's folder is a link to a folder outside the user's folder.
  stdfs::create_directory_symlink(outside, user_dir_ / "linked");
  Draft d = make_draft("linked", user_dir_);
  ASSERT_TRUE(store_->add(d).ok());
  ASSERT_TRUE(store_->delete_draft_dir("linked").ok());
  // symlink_status checks the link itself: the link is removed, not followed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(user_dir_ / "linked")));
  // The linked folder and its recording survive.
  EXPECT_EQ(read_text(outside / "recording.mp3"), "audio");
}

TEST_F(StoreTest, ConcurrentUpdatesLeaveTheNewestStateOnDisk) {
  add_recorded("d1");
  constexpr int kThreads = 8, kUpdates = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        // 8 threads each make 40 read-modify-write updates on the same draft.
        ASSERT_TRUE(store_
                        ->update("d1",
                                 [&](Draft& d) {
                                   d.duration_ms += 1;
                                   d.topic = "t" + std::to_string(t) + "-" + std::to_string(i);
                                 })
                        .ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  const Draft cached = store_->get("d1").value();
  // The expected 1000 + 8 × 40 = 1320 requires the draft to start at 1000 ms and no increment to
  // be lost between threads.
  EXPECT_EQ(cached.duration_ms, 1000u + kThreads * kUpdates);
  // The disk matches the final cached state, so no older write landed after a newer one.
  EXPECT_EQ(on_disk("d1"), cached);
  // No temporary files remain after the concurrent writes.
  EXPECT_EQ(names_in(user_dir_ / "d1"), (std::vector<std::string>{"meta.json", "recording.mp3"}));
}

}  // namespace
}  // namespace mk::storage::drafts

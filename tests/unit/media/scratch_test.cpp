// The scratch cleanup rule on a real folder tree: what it removes, and that nothing outside the
// scratch folder goes, whether reached by "..", a relative path or a link.
#include "media/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mk::media::scratch {
namespace {

namespace fs = std::filesystem;

TEST(Scratch, FolderOfTheDataFolder) {
  EXPECT_EQ(scratch_dir("/data/app"), fs::path("/data/app/upload_extract"));
}

// data/upload_extract/{direct.m4a, b1/a.m4a, b1/other.m4a, b2/a.m4a, b3/link -> outside.m4a,
// evil -> elsewhere/}, elsewhere/f.m4a, outside.m4a.
class ScratchRule : public ::testing::Test {
 protected:
  // The files go first so that the scratch folder exists before the b3 bucket and the links are
  // made inside it.
  void SetUp() override {
    for (const char* f :
         {"upload_extract/direct.m4a", "upload_extract/b1/a.m4a", "upload_extract/b1/other.m4a",
          "upload_extract/b2/a.m4a", "elsewhere/f.m4a", "outside.m4a"}) {
      mk::testing::write_text(root / f, "x");
    }
    fs::create_directory(scratch / "b3");
    // This link names a real file outside the scratch folder, so a row can check that removing the
    // link leaves outside.m4a in place.
    fs::create_symlink(root / "outside.m4a", scratch / "b3" / "link");
    // This folder link leads out of the scratch folder; a path through it must not count as
    // inside, or elsewhere/f.m4a could be removed.
    fs::create_directory_symlink(root / "elsewhere", scratch / "evil");
  }

  // Every file and folder under the root, relative, sorted (links not followed).
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // The iterator does not follow the evil link, so "upload_extract/evil" is listed but
    // elsewhere/f.m4a appears only once, under elsewhere.
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      out.push_back(e.path().lexically_relative(root.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  mk::testing::TempDir root;
  fs::path scratch = root / "upload_extract";
};

TEST_F(ScratchRule, RemovesOnlyWhatLiesInsideTheScratchFolder) {
  // This is the whole tree SetUp builds, already sorted; each row expects it minus that row's
  // removed entries.
  const std::vector<std::string> all = {
      "elsewhere",
      "elsewhere/f.m4a",
      "outside.m4a",
      "upload_extract",
      "upload_extract/b1",
      "upload_extract/b1/a.m4a",
      "upload_extract/b1/other.m4a",
      "upload_extract/b2",
      "upload_extract/b2/a.m4a",
      "upload_extract/b3",
      "upload_extract/b3/link",
      "upload_extract/direct.m4a",
      "upload_extract/evil",
  };
  // Keeping the order of all leaves the result sorted, so it compares directly with tree().
  auto without = [&](std::vector<std::string> gone) {
    std::vector<std::string> left;
    for (const auto& p : all) {
      if (std::find(gone.begin(), gone.end(), p) == gone.end()) left.push_back(p);
    }
    return left;
  };
  struct Row {
    const char* name;
    std::string path;
    // The answer of is_inside alone; a row can be inside yet remove nothing, as with a bucket path
    // or a missing file.
    bool inside;
    std::vector<std::string> removed;
  };
  const std::string s = scratch.string();
  const std::string r = root.path().string();
  // The rules are lexical as well as real: any "." or ".." component is refused even when it stays
  // inside. A missing bucket is refused, but a missing file in an existing bucket still counts.
  const Row rows[] = {
      {"outside", r + "/outside.m4a", false, {}},
      {"direct child: the file only", s + "/direct.m4a", true, {"upload_extract/direct.m4a"}},
      {"bucket not yet empty", s + "/b1/a.m4a", true, {"upload_extract/b1/a.m4a"}},
      {"last file of its bucket",
       s + "/b2/a.m4a",
       true,
       {"upload_extract/b2/a.m4a", "upload_extract/b2"}},
      {"a link is removed, not what it names",
       s + "/b3/link",
       true,
       {"upload_extract/b3/link", "upload_extract/b3"}},
      {"out through ..", s + "/b1/../../outside.m4a", false, {}},
      {"a .. that stays inside", s + "/b1/../b2/a.m4a", false, {}},
      {"a . component", s + "/./direct.m4a", false, {}},
      {"through a linked bucket that leads out", s + "/evil/f.m4a", false, {}},
      {"relative", "upload_extract/direct.m4a", false, {}},
      {"the scratch folder itself", s, false, {}},
      {"a bucket, not a file", s + "/b1", true, {}},
      {"a folder path", s + "/b2/", false, {}},
      {"a missing bucket", s + "/nope/a.m4a", false, {}},
      {"a missing file", s + "/b1/nope.m4a", true, {}},
      {"empty", "", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows removed parts of the tree, so each row starts from a freshly built one; the
    // fixture ran SetUp only once.
    fs::remove_all(root.path());
    fs::create_directory(root.path());
    SetUp();
    EXPECT_EQ(is_inside(row.path, scratch), row.inside);
    remove_extracted(row.path, scratch);
    EXPECT_EQ(tree(), without(row.removed));
  }
}

TEST_F(ScratchRule, SecondCleanupOfTheSameFileDoesNothing) {
  // The first call removes the file and then its bucket, which it leaves empty.
  remove_extracted(scratch / "b2" / "a.m4a", scratch);
  EXPECT_FALSE(fs::exists(scratch / "b2"));
  // The second call has nothing to remove and must leave the scratch folder and the other buckets
  // alone.
  remove_extracted(scratch / "b2" / "a.m4a", scratch);
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(scratch / "b1" / "a.m4a"));
}

TEST_F(ScratchRule, ScratchFolderReachedThroughALinkStillCounts) {
  // The data folder may itself sit behind a link; the real folders are compared.
  fs::create_directory_symlink(root.path(), root / "via");
  const fs::path linked_scratch = root / "via" / "upload_extract";
  // The file is reached through the link while the scratch folder is given directly, and the next
  // call does the reverse; both count because the real folders are compared.
  remove_extracted(linked_scratch / "b2" / "a.m4a", scratch);
  remove_extracted(scratch / "direct.m4a", linked_scratch);
  EXPECT_FALSE(fs::exists(scratch / "b2"));
  EXPECT_FALSE(fs::exists(scratch / "direct.m4a"));
  EXPECT_TRUE(fs::exists(scratch));
}

}  // namespace
}  // namespace mk::media::scratch

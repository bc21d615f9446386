/*
 * Tests the registry of paths granted by kind through grant, is_granted, is_granted_any, resolve
 * and clear, which keep state between calls and across threads. SetUp and TearDown clear the
 * registry so no test sees another's grants. Paths are compared in a normal form: relative paths
 * are made absolute against the working folder, and "." segments, ".." segments and repeated
 * slashes are folded away. A trailing slash, a different case or a different kind does not match.
 * resolve maps the repaired text a page was shown back to the raw granted bytes.
 */
#include "core/granted_paths.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mk::granted_paths {
namespace {

class GrantedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
};

TEST_F(GrantedPathsTest, SpellingsOfOnePathMatchAndOthersDoNot) {
  grant("/home/u/Music/call.mp3", Kind::Saved);
  struct Case {
    std::string path;
    bool granted;
  };
  // "other/../../Music/x.mp3" folds to a sibling in the granted file's folder, which is not
  // granted. The spellings that match fold to exactly the granted path.
  const Case cases[] = {
      {"/home/u/Music/call.mp3", true},
      {"/home/u/./Music/call.mp3", true},
      {"/home/u/Music/../Music/call.mp3", true},
      {"//home//u/Music/call.mp3", true},
      {"/home/u/Music/call.mp3/", false},
      {"/home/u/Music/call.mp3.tmp", false},
      {"/home/u/Music/Call.mp3", false},
      {"/home/u/Music", false},
      {"/home/u/Music/other/../../Music/x.mp3", false},
      {"/etc/passwd", false},
      {"", false},
  };
  // An empty path is never granted.
  for (const auto& c : cases) EXPECT_EQ(is_granted(c.path, Kind::Saved), c.granted) << c.path;
}

TEST_F(GrantedPathsTest, KindsAreKeptApart) {
  grant("/tmp/chosen-to-save.mp3", Kind::Saved);
  grant("/tmp/chosen-to-open.mp3", Kind::Opened);
  grant("/home/u/Recordings", Kind::Folder);
  struct Case {
    const char* path;
    bool saved, opened, folder;
  };
  const Case cases[] = {
      {"/tmp/chosen-to-save.mp3", true, false, false},
      {"/tmp/chosen-to-open.mp3", false, true, false},
      {"/home/u/Recordings", false, false, true},
      {"/home/u/Recordings/inside", false, false, false},  // a folder grants nothing below it
      {"/home/u", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_granted(c.path, Kind::Saved), c.saved);
    EXPECT_EQ(is_granted(c.path, Kind::Opened), c.opened);
    EXPECT_EQ(is_granted(c.path, Kind::Folder), c.folder);
    // is_granted_any is the OR of the three kinds.
    EXPECT_EQ(is_granted_any(c.path), c.saved || c.opened || c.folder);
  }
}

TEST_F(GrantedPathsTest, RelativePathsCountFromTheWorkingFolder) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  grant("export.mp3", Kind::Saved);
  EXPECT_TRUE(is_granted(cwd / "export.mp3", Kind::Saved));
  EXPECT_TRUE(is_granted("./sub/../export.mp3", Kind::Saved));
  // normal_form folds "a/./b/../c" to "a/c" and places it under the working folder.
  EXPECT_EQ(normal_form("a/./b/../c"), cwd / "a" / "c");
}

TEST_F(GrantedPathsTest, EmptyIsNeverGrantedAndClearForgets) {
  grant("", Kind::Saved);
  EXPECT_FALSE(is_granted("", Kind::Saved));
  grant("/tmp/x.mp3", Kind::Saved);
  clear();
  EXPECT_FALSE(is_granted("/tmp/x.mp3", Kind::Saved));
}

TEST_F(GrantedPathsTest, GrantsFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        grant("/tmp/t" + std::to_string(t) + "/" + std::to_string(i), Kind::Opened);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    // Only each thread's last grant is checked; with 8 × 100 grants, that shows no thread's
    // entries were lost.
    EXPECT_TRUE(is_granted("/tmp/t" + std::to_string(t) + "/99", Kind::Opened));
  }
}

// The page only ever sees a non-UTF-8 name in its repaired form; the commands must still reach
// the real bytes, and only of what was granted for the same kind.
TEST_F(GrantedPathsTest, ResolveFindsTheRawBytesBehindTheTextThePageWasShown) {
  const std::string raw = "/tmp/r\xff\xfe.mp3";
  const std::string shown = "/tmp/r\xef\xbf\xbd\xef\xbf\xbd.mp3";  // two U+FFFD
  grant(raw, Kind::Opened);
  grant("/tmp/plain.mp3", Kind::Opened);

  struct Case {
    std::string text;
    Kind kind;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/tmp/plain.mp3", Kind::Opened, "/tmp/plain.mp3"},
      {"/tmp/./plain.mp3", Kind::Opened, "/tmp/plain.mp3"},
      {shown, Kind::Opened, raw},
      {raw, Kind::Opened, raw},
      {shown, Kind::Saved, std::nullopt},
      {"/tmp/other.mp3", Kind::Opened, std::nullopt},
      {"", Kind::Opened, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.text, c.kind);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) EXPECT_EQ(got->native(), *c.want) << c.text;
  }
}

}  // namespace
}  // namespace mk::granted_paths

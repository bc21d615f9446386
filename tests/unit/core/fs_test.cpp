/*
 * Tests the file-system helpers used around recordings. The tests cover atomic whole-file writes
 * and copies through a temporary name that get past links planted at the temporary or target name.
 * They also cover folder creation with private modes, checks that a path holds stored data or is
 * one safe name component, a rename that never overwrites, lexical path comparison, and lossy
 * conversion of path bytes to UTF-8 text. Most tests check the result and the mode bits, and also
 * that no temporary file is left beside the target.
 */
#include "core/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8.hpp"
#include "support/temp_dir.hpp"

namespace mk::fs {
namespace {

namespace stdfs = std::filesystem;
using mk::testing::names_in;
using mk::testing::read_text;
using mk::testing::TempDir;
using mk::testing::write_text;

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "meta.json";
  write_text(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new content").ok());
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The written file gets mode 0600 whatever it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, NeverWritesThroughAPlantedLinkAtTheTemporaryName) {
  TempDir dir;
  const auto victim = dir / "victim";
  write_text(victim, "keep me");
  stdfs::create_symlink(victim, dir / "t.0");
  AtomicWriteOptions options;
  // The first temporary name tried is "t.0", the link planted above. The write must not follow
  // that link and must succeed under another attempt, so the victim keeps its text and the link
  // stays in place.
  options.temp_name = [](unsigned attempt) { return "t." + std::to_string(attempt); };
  ASSERT_TRUE(write_file_atomic(dir / "target", "data", options).ok());
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_EQ(read_text(dir / "target"), "data");
  EXPECT_TRUE(stdfs::is_symlink(dir / "t.0"));
}

TEST(WriteFileAtomic, FailuresLeaveTheTargetAndNoTemporary) {
  TempDir dir;
  // The rename cannot replace a folder: the write fails and the folder stays as it was.
  stdfs::create_directory(dir / "meta.json");
  auto st = write_file_atomic(dir / "meta.json", "x");
  ASSERT_FALSE(st.ok());
  // The error text starts with an "IO error: " prefix followed by the system message.
  EXPECT_TRUE(st.error().text().starts_with("IO error: ")) << st.error().text();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"meta.json"});

  auto missing = write_file_atomic(dir / "no-such-folder" / "f", "x");
  EXPECT_FALSE(missing.ok());
}

TEST(WriteFileAtomic, ConcurrentWritersEachUseTheirOwnTemporary) {
  TempDir dir;
  const auto target = dir / "paths.json";
  const std::string a(100000, 'a'), b(100000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Eight threads each write 20 times, alternating between two 100000-byte texts. The final
        // file must equal one of them whole, which shows no two writers shared a temporary, and no
        // temporaries may be left.
        ASSERT_TRUE(write_file_atomic(target, t % 2 ? a : b, {.sync = false}).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string content = read_text(target);
  EXPECT_TRUE(content == a || content == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"paths.json"});
}

// A recording larger than the copy buffer, so the copy takes several rounds.
std::string big_content() {
  std::string out;
  for (int i = 0; out.size() < 700 * 1024; ++i) out += std::to_string(i) + ",";
  return out;
}

// With umask 027, a file created with the default 0666 comes out as 0666 & ~027 = 0640, and the
// copy must end with exactly those bits.
TEST(CopyFileAtomic, ReplacesTheTargetWithTheUsualBitsAndLeavesNoTemporary) {
  TempDir dir;
  const std::string content = big_content();
  write_text(dir / "src" / "recording.mp3", content);
  const auto target = dir / "out" / "copy.mp3";
  write_text(target, "an older and different file");
  const mode_t old_mask = ::umask(027);
  auto st = copy_file_atomic(dir / "src" / "recording.mp3", target);
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(read_text(target), content);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"copy.mp3"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(CopyFileAtomic, ReplacesALinkAtTheTargetInsteadOfFollowingIt) {
  TempDir dir;
  write_text(dir / "recording.mp3", "audio");
  write_text(dir / "victim", "keep me");
  stdfs::create_symlink(dir / "victim", dir / "copy.mp3");
  ASSERT_TRUE(copy_file_atomic(dir / "recording.mp3", dir / "copy.mp3").ok());
  EXPECT_EQ(read_text(dir / "victim"), "keep me");
  // The link itself is replaced by a regular file, and the file it pointed at is untouched.
  EXPECT_FALSE(stdfs::is_symlink(dir / "copy.mp3"));
  EXPECT_EQ(read_text(dir / "copy.mp3"), "audio");
}

TEST(CopyFileAtomic, FailuresLeaveTheTargetAndNoTemporary) {
  TempDir dir;
  write_text(dir / "out" / "copy.mp3", "old");
  auto no_source = copy_file_atomic(dir / "gone.mp3", dir / "out" / "copy.mp3");
  ASSERT_FALSE(no_source.ok());
  // A missing source gives the system's "No such file or directory" text after the prefix, and the
  // old target stays.
  EXPECT_EQ(no_source.error().text(), "IO error: No such file or directory");
  EXPECT_EQ(read_text(dir / "out" / "copy.mp3"), "old");

  write_text(dir / "recording.mp3", "audio");
  stdfs::create_directory(dir / "out" / "folder");
  auto onto_folder = copy_file_atomic(dir / "recording.mp3", dir / "out" / "folder");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_TRUE(onto_folder.error().text().starts_with("IO error: "));
  // A failed copy onto a folder leaves the folder and the existing file, and adds no temporary.
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"copy.mp3", "folder"}));

  EXPECT_FALSE(copy_file_atomic(dir / "recording.mp3", dir / "no-folder" / "x.mp3").ok());
}

mode_t mode_of(const stdfs::path& p) {
  struct stat info {};
  // Keeps the permission and special bits; a failed stat gives 0, which no expected mode here
  // equals.
  return ::stat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Folders that will hold recordings are the user's alone, parents included, whatever the umask;
// a folder that is there already keeps its bits.
TEST(CreateDirs, PrivateFoldersAndTheUsualOnes) {
  TempDir dir;
  // Under umask 022, the parents that create_dirs adds come out as 0777 & ~022 = 0755 and only the
  // leaf takes the 0700 asked for. create_private_dirs makes every new level 0700, and "kept",
  // made beforehand, stays 0755.
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(create_dirs(dir / "usual" / "a" / "b", 0700));
  ASSERT_FALSE(create_private_dirs(dir / "private" / "a" / "b"));
  stdfs::create_directories(dir / "kept");
  ASSERT_FALSE(create_private_dirs(dir / "kept" / "new"));
  ASSERT_FALSE(create_private_dirs(dir / "kept" / "new"));  // there already: no error
  write_text(dir / "a-file", "x");
  const std::error_code in_the_way = create_private_dirs(dir / "a-file");
  ::umask(old_mask);

  EXPECT_EQ(mode_of(dir / "usual" / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "usual" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "private"), 0700u);
  EXPECT_EQ(mode_of(dir / "private" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "private" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "kept"), 0755u);
  EXPECT_EQ(mode_of(dir / "kept" / "new"), 0700u);
  // A regular file standing where a folder should be gives file_exists.
  EXPECT_EQ(in_the_way, std::errc::file_exists);
}

// What may be handed to a media tool: a file that holds data, not one made up as it is read.
TEST(IsDataFile, OnlyRegularFilesOfFileSystemsThatStoreData) {
  TempDir dir;
  write_text(dir / "a.mp3", "x");
  stdfs::create_symlink(dir / "a.mp3", dir / "link.mp3");
  stdfs::create_symlink("/dev/zero", dir / "zero.mp3");
  stdfs::create_symlink("/proc/self/environ", dir / "environ.mp3");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  struct Row {
    stdfs::path path;
    bool data;
  };
  // A link counts by what it points to: a link to a regular file passes, while links to a device
  // or a proc file do not. A pipe, a folder and a missing path also fail.
  const Row rows[] = {
      {dir / "a.mp3", true},        {dir / "link.mp3", true},      {"/dev/zero", false},
      {dir / "zero.mp3", false},    {"/proc/self/environ", false}, {"/proc/self/status", false},
      {dir / "environ.mp3", false}, {dir / "pipe.mp3", false},     {dir.path(), false},
      {dir / "missing.mp3", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path.string());
    EXPECT_EQ(is_data_file(r.path), r.data);
  }
}

TEST(SafePathComponent, RefusesEscapes) {
  struct Row {
    const char* name;
    std::string input;
    bool accepted;
  };
  // A name passes only if it is non-empty, is not "." or "..", holds no '/' or NUL byte, and is at
  // most 255 bytes; leading and inner dots are allowed.
  const Row rows[] = {
      {"plain id", "rec_01", true},
      {"uuid", "0190c7a2-7b7e-7c4e-9d1f-3a2b1c0d9e8f", true},
      {"dots inside", "a..b", true},
      {"leading dot", ".hidden", true},
      {"non-ascii", "запись", true},
      {"empty", "", false},
      {"current", ".", false},
      {"parent", "..", false},
      {"slash inside", "a/b", false},
      {"absolute", "/etc", false},
      {"trailing slash", "abc/", false},
      {"parent prefix", "../x", false},
      {"nul byte", std::string("a\0b", 3), false},
      {"longest name", std::string(255, 'x'), true},
      {"too long", std::string(256, 'x'), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_safe_path_component(r.input), r.accepted);
    // join_component succeeds exactly when is_safe_path_component accepts the same name.
    EXPECT_EQ(join_component("/base", r.input).ok(), r.accepted);
  }
}

TEST(RenameNoReplace, NeverOverwrites) {
  TempDir dir;
  write_text(dir / "a", "A");
  write_text(dir / "b", "B");
  // When the target exists, the error is file_exists and both files keep their content.
  EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "a"), "A");
  EXPECT_EQ(read_text(dir / "b"), "B");
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(read_text(dir / "c"), "A");
  EXPECT_FALSE(stdfs::exists(dir / "a"));
}

TEST(SamePath, ComparesComponents) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // Paths match after repeated and trailing slashes and "." segments are ignored. ".." is not
  // resolved, case counts, and a relative path never equals an absolute one.
  const Row rows[] = {
      {"/r/rec", "/r/rec", true},   {"/r/rec/", "/r/rec", true}, {"/r//rec", "/r/rec", true},
      {"/r/./rec", "/r/rec", true}, {"/r/rec", "/r/Rec", false}, {"/r/x/../rec", "/r/rec", false},
      {"r/rec", "/r/rec", false},   {"/r", "/r/rec", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(same_path(r.a, r.b), r.equal);
    // Each pair is checked both ways, so the comparison must be symmetric.
    EXPECT_EQ(same_path(r.b, r.a), r.equal);
  }
}

TEST(PathTextLossy, ReplacesInvalidBytes) {
  struct Row {
    const char* name;
    std::string input;
    std::string text;
  };
  // Each invalid byte becomes one replacement character: an overlong pair gives two, and an
  // encoded surrogate gives three.
  const Row rows[] = {
      {"ascii", "/r/a.mp3", "/r/a.mp3"},
      {"cyrillic", "/r/запись", "/r/запись"},
      {"lone continuation", "/r/\x80x", "/r/\xEF\xBF\xBDx"},
      {"truncated sequence", "/r/\xD0", "/r/\xEF\xBF\xBD"},
      {"overlong", "/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(path_text_lossy(r.input), r.text);
    // The output equals the input exactly when the input is valid UTF-8.
    EXPECT_EQ(utf8::is_valid(r.input), r.input == r.text);
  }
}

}  // namespace
}  // namespace mk::fs

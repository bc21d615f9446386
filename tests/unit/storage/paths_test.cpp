/*
 * Tests the store of recording roots kept in paths_history.json. It covers first start, loading
 * kept or corrupted files, falling back when the current root is unusable, switching roots, saving
 * from several threads, deciding which root the page may pick, and probing folders for write
 * access. The PathsTest fixture gives each test a temporary data folder with the default root
 * already created. Its helpers rebuild the exact text the store writes, so tests compare whole
 * files byte for byte. granted_paths is process-wide, so the test that uses it clears it before
 * and after.
 */
#include "storage/paths.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/granted_paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::storage::paths {
namespace {

namespace stdfs = std::filesystem;
using mk::testing::LogCapture;
using mk::testing::names_in;
using mk::testing::read_text;
using mk::testing::TempDir;
using mk::testing::write_text;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(default_root_); }

  PathsLoad load() {
    auto loaded = PathsHistory::load_or_init(data_.path(), default_root_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    // A failed load is reported with its error text, and an empty PathsLoad comes back.
    return loaded.ok() ? std::move(loaded).value() : PathsLoad{};
  }
  std::string file() const { return read_text(data_ / "paths_history.json"); }
  // Paths are quoted without escaping, which matches the store's output only for paths with no
  // quote or backslash.
  static std::string json_text(const stdfs::path& p) { return "\"" + p.string() + "\""; }
  // Two-space indent, one history entry per line, and version 1 by default. For example, current
  // "/r" with history {"/r"} gives {\n  "version": 1,\n  "current": "/r",\n  "history": [\n
  // "/r"\n  ]\n}.
  std::string expected_file(const std::string& current, const std::vector<std::string>& history,
                            int version = 1) const {
    std::string out = "{\n  \"version\": " + std::to_string(version) +
                      ",\n  \"current\": " + current + ",\n  \"history\": [";
    for (std::size_t i = 0; i < history.size(); ++i) {
      out += (i ? ",\n    " : "\n    ") + history[i];
    }
    return out + "\n  ]\n}";
  }

  TempDir data_;
  stdfs::path default_root_ = data_ / "recordings";
};

TEST_F(PathsTest, FirstStartWritesTheDefaultRoot) {
  LogCapture logs;
  auto loaded = load();
  EXPECT_FALSE(loaded.did_fallback);
  EXPECT_TRUE(loaded.previous.empty());
  EXPECT_EQ(loaded.history->current(), default_root_);
  // The default root becomes both the current root and the only history entry.
  EXPECT_EQ(file(), expected_file(json_text(default_root_), {json_text(default_root_)}));
  EXPECT_TRUE(logs.records().empty());
  // A second start without changes writes the same bytes.
  const std::string first = file();
  load();
  EXPECT_EQ(file(), first);
  // Only the history file and the default root are present, so no temporary file is left behind.
  EXPECT_EQ(names_in(data_.path()), (std::vector<std::string>{"paths_history.json", "recordings"}));
}

TEST_F(PathsTest, KeepsVersionAddsTheDefaultRootAndDropsUnknownKeys) {
  const stdfs::path chosen = data_ / "chosen";
  stdfs::create_directories(chosen);
  write_text(data_ / "paths_history.json", R"({"future": {"x": 1}, "version": 7, "current": ")" +
                                               chosen.string() + R"(", "history": [")" +
                                               chosen.string() + R"("]})");
  auto loaded = load();
  EXPECT_FALSE(loaded.did_fallback);
  EXPECT_EQ(loaded.history->current(), chosen);
  // The default root is appended after the stored entries when it is missing.
  EXPECT_EQ(loaded.history->history(), (std::vector<stdfs::path>{chosen, default_root_}));
  // The rewrite keeps version 7 and drops the "future" key.
  EXPECT_EQ(file(),
            expected_file(json_text(chosen), {json_text(chosen), json_text(default_root_)}, 7));
}

TEST_F(PathsTest, UnusableCurrentRootFallsBackToTheDefault) {
  struct Row {
    const char* name;
    stdfs::path current;
  };
  // /proc refuses new files even to root, so the row holds in any test account.
  const Row rows[] = {{"deleted folder", data_ / "deleted"}, {"read-only folder", "/proc"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write_text(data_ / "paths_history.json", R"({"version": 1, "current": ")" + r.current.string() +
                                                 R"(", "history": [")" + r.current.string() +
                                                 R"(", ")" + default_root_.string() + R"("]})");
    LogCapture logs;
    auto loaded = load();
    EXPECT_TRUE(loaded.did_fallback);
    EXPECT_EQ(loaded.previous, r.current);
    EXPECT_EQ(loaded.history->current(), default_root_);
    // History is unchanged: the default was already listed, and the unusable root stays as an
    // entry.
    EXPECT_EQ(loaded.history->history(), (std::vector<stdfs::path>{r.current, default_root_}));
    EXPECT_EQ(logs.count_exact(
                  "current path \"" + r.current.string() +
                  "\" недоступен (нет каталога или нет прав на запись), откат на default \"" +
                  default_root_.string() + "\""),
              1u);
  }
  // Checking the deleted folder does not create it.
  EXPECT_FALSE(stdfs::exists(data_ / "deleted"));
}

TEST_F(PathsTest, CorruptFileIsRecreated) {
  // In order: wrong type for current, missing history, a repeated key, a negative version, a
  // non-string history entry, and text that is not JSON.
  const char* rows[] = {
      R"({"version": 1, "current": 5, "history": []})",
      R"({"version": 1, "current": "/x"})",
      R"({"version": 1, "version": 1, "current": "/x", "history": ["/x"]})",
      R"({"version": -1, "current": "/x", "history": ["/x"]})",
      R"({"version": 1, "current": "/x", "history": [1]})",
      "not json",
  };
  for (const char* content : rows) {
    SCOPED_TRACE(content);
    write_text(data_ / "paths_history.json", content);
    LogCapture logs;
    auto loaded = load();
    // Recreating a corrupt file is not counted as a fallback.
    EXPECT_FALSE(loaded.did_fallback);
    EXPECT_EQ(loaded.history->history(), std::vector<stdfs::path>{default_root_});
    EXPECT_EQ(logs.count_prefix("paths_history.json corrupted: "), 1u);
    EXPECT_EQ(file(), expected_file(json_text(default_root_), {json_text(default_root_)}));
  }
}

TEST_F(PathsTest, UnreadableFileStopsTheStart) {
  // Unlike corrupt JSON, text that cannot be read as UTF-8 is not replaced: load_or_init returns
  // an IO error.
  write_text(data_ / "paths_history.json", "{\"version\": 1, \"current\": \"\xFF\"}");
  auto bad_utf8 = PathsHistory::load_or_init(data_.path(), default_root_);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_TRUE(bad_utf8.error().text().starts_with("IO error: "));

  stdfs::remove(data_ / "paths_history.json");
  stdfs::create_directory(data_ / "paths_history.json");  // reading a folder fails
  auto unreadable = PathsHistory::load_or_init(data_.path(), default_root_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().text().starts_with("IO error: "));
}

TEST_F(PathsTest, SetCurrentComparesPathsByComponent) {
  auto loaded = load();
  auto& h = *loaded.history;
  const stdfs::path a = data_ / "a";
  ASSERT_TRUE(h.set_current(a).ok());
  // default_root_ with a trailing slash names the same folder, so history gains no entry, but
  // current keeps the exact text given.
  ASSERT_TRUE(h.set_current(default_root_.string() + "/").ok());
  EXPECT_EQ(h.history(), (std::vector<stdfs::path>{default_root_, a}));
  EXPECT_EQ(h.current(), default_root_.string() + "/");
  // a// matches the stored a the same way. The file then holds current as written, while history
  // keeps the first spelling.
  ASSERT_TRUE(h.set_current(a.string() + "//").ok());
  EXPECT_EQ(h.history(), (std::vector<stdfs::path>{default_root_, a}));
  EXPECT_EQ(file(),
            expected_file(json_text(a.string() + "//"), {json_text(default_root_), json_text(a)}));
}

TEST_F(PathsTest, FailedSaveKeepsTheChangeInMemory) {
  auto loaded = load();
  const std::string before = file();
  // A byte that is not valid UTF-8 cannot go into the JSON file. set_current still changes current
  // in memory and leaves the old file as it was.
  auto st = loaded.history->set_current(stdfs::path("/tmp/bad\xFFname"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "JSON error: path contains invalid UTF-8 characters");
  EXPECT_EQ(loaded.history->current(), stdfs::path("/tmp/bad\xFFname"));
  EXPECT_EQ(file(), before);
}

TEST_F(PathsTest, ConcurrentSavesLeaveOneCompleteRecord) {
  auto loaded = load();
  for (int t = 0; t < 6; ++t) stdfs::create_directories(data_ / ("r" + std::to_string(t)));
  std::vector<std::thread> threads;
  // Six threads each set their own root ten times. Afterwards the file must parse and match the
  // in-memory current, and history must hold the default plus r0 to r5. No temporary file may
  // remain.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(loaded.history->set_current(data_ / ("r" + std::to_string(t))).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reread = load();
  EXPECT_EQ(reread.history->current(), loaded.history->current());
  EXPECT_EQ(reread.history->history().size(), 7u);
  EXPECT_EQ(names_in(data_.path()).size(), 8u);  // the file, the default root, r0..r5
}

// The page may send recordings only where the user sent them: a folder of the folder dialog in
// this session, or a root that an earlier session stored (and the default one).
TEST_F(PathsTest, ChosenRootIsAPickedFolderOrOneTheHistoryHolds) {
  // Clearing first keeps grants made by other tests out.
  granted_paths::clear();
  const stdfs::path earlier = data_ / "earlier";
  write_text(data_ / "paths_history.json",
             expected_file(json_text(earlier), {json_text(default_root_), json_text(earlier)}));
  stdfs::create_directories(earlier);
  auto loaded = load();
  const stdfs::path picked = data_ / "picked";
  const stdfs::path raw = data_ / "r\xff\xfe";
  granted_paths::grant(picked, granted_paths::Kind::Folder);
  granted_paths::grant(raw, granted_paths::Kind::Folder);
  // Only Folder grants count; the saved and opened grants must be refused.
  granted_paths::grant(data_ / "saved.mp3", granted_paths::Kind::Saved);
  granted_paths::grant(data_ / "opened", granted_paths::Kind::Opened);
  struct Row {
    std::string text;
    std::optional<stdfs::path> root;
  };
  // A picked folder still matches with "/./" appended, and the raw-byte folder matches its
  // displayed text. Roots from history come back spelled as requested. A path inside a picked
  // folder, the other grant kinds, unrelated folders, a relative name and empty text all give
  // none.
  const Row rows[] = {
      {picked.string(), picked},
      {picked.string() + "/./", picked},
      {(data_ / "r\xef\xbf\xbd\xef\xbf\xbd").string(), raw},  // shown repaired
      {earlier.string(), earlier},
      {earlier.string() + "/", earlier.string() + "/"},
      {default_root_.string(), default_root_},
      {(picked / "inside").string(), std::nullopt},
      {(data_ / "saved.mp3").string(), std::nullopt},
      {(data_ / "opened").string(), std::nullopt},
      {"/tmp", std::nullopt},
      {(data_ / ".config" / "autostart").string(), std::nullopt},
      {"earlier", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(chosen_root(*loaded.history, r.text), r.root);
  }
  // Cleared again so later tests start with no grants.
  granted_paths::clear();
}

TEST(IsWritable, Folders) {
  TempDir tmp;
  write_text(tmp / "a-file", "x");
  // A regular file is never a writable folder.
  EXPECT_FALSE(is_writable(tmp / "a-file"));
  // With umask 022, a plain mkdir would give 0755, so the 0700 checked below does not come from
  // the umask.
  const mode_t old_mask = ::umask(022);
  EXPECT_TRUE(is_writable(tmp / "new" / "nested"));
  ::umask(old_mask);
  EXPECT_TRUE(stdfs::is_directory(tmp / "new" / "nested"));
  // The probe file is gone after the check, leaving the new folder empty.
  EXPECT_TRUE(names_in(tmp / "new" / "nested").empty());
  // What it makes will hold recordings: the user's alone.
  for (const stdfs::path& made : {tmp / "new", tmp / "new" / "nested"}) {
    EXPECT_EQ(stdfs::status(made).permissions(), stdfs::perms::owner_all) << made;
  }
  EXPECT_FALSE(is_writable("/proc"));

  // A link planted at the probe's name is not written through.
  write_text(tmp / "victim", "keep");
  stdfs::create_directories(tmp / "dir");
  stdfs::create_symlink(tmp / "victim",
                        tmp / "dir" / (".mk_write_probe_" + std::to_string(::getpid())));
  // With a symlink at the probe's name, which is built from the process id, the probe reports
  // false instead of writing through it, and the link target keeps its text.
  EXPECT_FALSE(is_writable(tmp / "dir"));
  EXPECT_EQ(read_text(tmp / "victim"), "keep");
}

}  // namespace
}  // namespace mk::storage::paths

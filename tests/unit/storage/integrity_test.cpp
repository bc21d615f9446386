/*
 * Tests integrity_check, which walks the active store's user folder, decides what each entry is
 * and returns an IntegrityReport of four counts. The table test builds a fresh Scene for each row:
 * a StoreTest set up by hand, a ManualClock fixed at kNow seconds and a log capture. The row lays
 * out files, the report is compared, the row's check runs, and a second run must report nothing.
 * Going by the rows, the four counts rise in turn for adopted orphan recordings, drafts marked
 * failed, corrected file paths and deleted folders. Links, the running recording's folder and the
 * user's own files are left in place.
 */
#include "storage/integrity.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "storage/markers.hpp"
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

// A recovered draft's created_at comes from this clock, as the orphan row shows.
constexpr std::uint64_t kNow = 1'750'000'000;

// One user folder, a store over it, and a clock for recovered drafts.
class Scene : public testing::StoreTest {
 public:
  // Defined because gtest declares TestBody pure. Scene is built as a plain object inside a TEST,
  // and start() runs the fixture's SetUp by hand.
  void TestBody() override {}
  void start() { SetUp(); }

  stdfs::path dir(const std::string& id) const { return user_dir_ / id; }
  // A cached draft whose meta.json lies in its folder, without a recording.
  Draft cached(const std::string& id, DraftStatus status) {
    // A default recorded draft, but its recording.mp3 is never written.
    Draft d = make_draft(id, user_dir_, status);
    EXPECT_TRUE(store_->add(d).ok());
    return d;
  }
  DraftStore& store() { return *store_; }
  const stdfs::path& tmp() const { return tmp_.path(); }
  const stdfs::path& root() const { return root_; }
  const stdfs::path& user_dir() const { return user_dir_; }
  using StoreTest::add_recorded;
  using StoreTest::on_disk;

  // A cached draft with its recording, whose rename after `title` was cut short by a crash: the
  // file moved, meta.json still names the old file. The store is loaded again as at the next start.
  void cut_short_rename(const std::string& id, const std::string& title) {
    // Uploading is a status that counts as open, so a missing recording matters for this draft.
    add_recorded(id, DraftStatus::Uploading);
    stdfs::rename(dir(id) / "recording.mp3", dir(id) / (title + ".mp3"));
    // Reloading makes the store start from what is on disk, as it would at the next launch.
    ASSERT_TRUE(store_->load().ok());
  }

  rt::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  mk::testing::LogCapture logs;
};

// setup lays out the folder, expected is the first run's report, and check inspects the result.
struct Row {
  const char* name;
  std::function<void(Scene&)> setup;
  IntegrityReport expected;
  std::function<void(Scene&)> check;
};

TEST(IntegrityCheck, Classes) {
  const Row rows[] = {
      {"only the app's markers: deleted",
       [](Scene& s) { write_text(s.dir("a") / "target.json", R"({"org_guid":"o"})"); },
       {0, 0, 0, 1},
       [](Scene& s) { EXPECT_FALSE(stdfs::exists(s.dir("a"))); }},
      {"an empty folder: deleted",
       [](Scene& s) { stdfs::create_directories(s.dir("a")); },
       {0, 0, 0, 1},
       [](Scene& s) { EXPECT_FALSE(stdfs::exists(s.dir("a"))); }},
      {"a leftover temporary meta: deleted",
       [](Scene& s) { write_text(s.dir("a") / "meta.json.7.tmp", "{"); },
       {0, 0, 0, 1},
       [](Scene& s) { EXPECT_FALSE(stdfs::exists(s.dir("a"))); }},
      {"a file of the user's: kept",
       [](Scene& s) {
         // An extra user file keeps the folder, while the first row's folder holding only a marker
         // is deleted.
         write_text(s.dir("a") / "target.json", "{}");
         write_text(s.dir("a") / "notes.txt", "mine");
       },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_EQ(read_text(s.dir("a") / "notes.txt"), "mine"); }},
      {"a renamed recording without meta: kept",
       [](Scene& s) { write_text(s.dir("a") / "Weekly sync.mp3", "audio"); },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_TRUE(stdfs::exists(s.dir("a") / "Weekly sync.mp3")); }},
      {"a sub-folder: kept",
       [](Scene& s) { stdfs::create_directories(s.dir("a") / "inner"); },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_TRUE(stdfs::exists(s.dir("a") / "inner")); }},
      {"a linked folder: not followed",
       [](Scene& s) {
         write_text(s.tmp() / "outside" / "target.json", "{}");
         // If the link were followed, its target holds only a marker and would be deleted.
         stdfs::create_directory_symlink(s.tmp() / "outside", s.dir("a"));
       },
       {0, 0, 0, 0},
       [](Scene& s) {
         EXPECT_TRUE(stdfs::is_symlink(s.dir("a")));
         EXPECT_TRUE(stdfs::exists(s.tmp() / "outside" / "target.json"));
       }},
      {"a linked folder holding a recording: skipped",
       [](Scene& s) {
         write_text(s.tmp() / "outside" / "recording.mp3", "audio");
         // If the link were followed, the recording would be adopted as an orphan.
         stdfs::create_directory_symlink(s.tmp() / "outside", s.dir("a"));
       },
       {0, 0, 0, 0},
       [](Scene& s) {
         EXPECT_FALSE(s.store().get("a"));
         EXPECT_EQ(names_in(s.tmp() / "outside"), std::vector<std::string>{"recording.mp3"});
         EXPECT_EQ(s.logs.count_exact("Integrity: skipped \"a\": it is a link"), 1u);
       }},
      {"a recording that is a link to another file: not adopted",
       [](Scene& s) {
         write_text(s.tmp() / "victim", "v");
         stdfs::create_directories(s.dir("o"));
         // A recording that is a link is neither adopted nor written through. The folder keeps
         // only the link, and the check logs why it was skipped.
         stdfs::create_symlink(s.tmp() / "victim", s.dir("o") / "recording.mp3");
       },
       {0, 0, 0, 0},
       [](Scene& s) {
         EXPECT_FALSE(s.store().get("o"));
         EXPECT_EQ(names_in(s.dir("o")), std::vector<std::string>{"recording.mp3"});
         EXPECT_EQ(read_text(s.tmp() / "victim"), "v");
         EXPECT_EQ(s.logs.count_exact("Integrity: skipped \"o\": \"recording.mp3\" is a link"), 1u);
       }},
      {"a link to a file inside: kept",
       [](Scene& s) {
         write_text(s.tmp() / "victim", "v");
         stdfs::create_directories(s.dir("a"));
         // A linked marker name does not stop the folder from counting as the user's, and the
         // link's target is left as it was.
         stdfs::create_symlink(s.tmp() / "victim", s.dir("a") / "session.json");
       },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_EQ(read_text(s.tmp() / "victim"), "v"); }},
      {"an orphan recording: recovered with its markers",
       [](Scene& s) {
         // 2,400,000 bytes give the expected 100,000 ms, which is 24 bytes per millisecond. The
         // same rate turns 48,000 bytes into 2,000 ms below.
         write_text(s.dir("o") / "recording.mp3", std::string(2'400'000, 'x'));
         write_target_marker(s.dir("o"), std::string("org-1"), std::string("fold-1"));
         // The two markers supply target_org_guid, target_folder_guid and recording_session_id of
         // the recovered draft.
         write_session_marker(s.dir("o"), "sess-1");
       },
       {1, 0, 0, 0},
       [](Scene& s) {
         Draft want = make_draft("o", s.user_dir());
         want.duration_ms = 100000;
         want.size_bytes = 2'400'000;
         want.created_at = kNow;
         // Fields that cannot be known from the file take these defaults: empty device ids, "auto"
         // language, -1 speakers, denoiser 0 and an empty topic.
         want.system_device_id = want.mic_device_id = "";
         want.language = "auto";
         want.speakers_count = -1;
         want.denoiser = 0;
         want.topic = "";
         want.error = "Recovered orphan recording";
         want.recovered = true;
         want.recording_session_id = "sess-1";
         want.target_org_guid = "org-1";
         want.target_folder_guid = "fold-1";
         EXPECT_EQ(s.store().get("o").value(), want);
         EXPECT_EQ(s.on_disk("o"), want);
         // Recovery writes meta.json beside the recording and keeps both markers.
         EXPECT_EQ(names_in(s.dir("o")), (std::vector<std::string>{"meta.json", "recording.mp3",
                                                                   "session.json", "target.json"}));
       }},
      {"an empty orphan recording",
       [](Scene& s) { write_text(s.dir("o") / "recording.mp3", ""); },
       {1, 0, 0, 0},
       [](Scene& s) {
         // An empty file gives 0 ms, and without a target marker the org guid stays empty.
         EXPECT_EQ(s.store().get("o")->duration_ms, 0u);
         EXPECT_FALSE(s.store().get("o")->target_org_guid);
       }},
      {"an unreadable meta beside a recording: recovered",
       [](Scene& s) {
         write_text(s.dir("o") / "recording.mp3", std::string(48000, 'x'));
         // This meta lacks fields a draft needs, so it counts as unreadable and the folder is
         // treated as holding an orphan.
         write_text(s.dir("o") / "meta.json", R"({"id": "o", "status": "Recorded"})");
       },
       {1, 0, 0, 0},
       [](Scene& s) {
         EXPECT_TRUE(s.store().get("o")->recovered);
         EXPECT_EQ(s.on_disk("o").duration_ms, 2000u);
         // What the damaged file held is kept beside the recovered one.
         EXPECT_EQ(read_text(s.dir("o") / "meta.json.corrupt"),
                   R"({"id": "o", "status": "Recorded"})");
         EXPECT_EQ(s.logs.count_exact("Integrity: unreadable meta of o kept as meta.json.corrupt"),
                   1u);
       }},
      {"temporary metas left by a crash beside a draft: swept",
       [](Scene& s) {
         s.add_recorded("t");
         // Both numbered and bare temporary metas are removed, and their removal is not counted.
         write_text(s.dir("t") / "meta.json.12.tmp", R"({"id": "t")");
         write_text(s.dir("t") / "meta.json.tmp", "");
       },
       {0, 0, 0, 0},
       [](Scene& s) {
         EXPECT_EQ(names_in(s.dir("t")), (std::vector<std::string>{"meta.json", "recording.mp3"}));
         EXPECT_EQ(s.store().get("t"), s.on_disk("t"));
       }},
      {"a rename cut short before its meta write: the draft follows its file",
       [](Scene& s) {
         s.cut_short_rename("r", "Weekly sync");
         // Only .mp3 files are candidates, so the note does not compete with the renamed
         // recording.
         write_text(s.dir("r") / "notes.txt", "mine");  // not a recording: passed over
       },
       {0, 0, 1, 0},
       [](Scene& s) {
         // The draft takes the single candidate's path and name, keeps its status, gets no error
         // code and counts as one corrected path.
         const Draft d = s.store().get("r").value();
         EXPECT_EQ(d.file_path, (s.dir("r") / "Weekly sync.mp3").string());
         EXPECT_EQ(d.filename, "Weekly sync.mp3");
         EXPECT_EQ(d.status, DraftStatus::Uploading);
         EXPECT_FALSE(d.error_code);
         EXPECT_EQ(s.on_disk("r"), d);
       }},
      {"a cut-short rename with two candidate files: marked failed, files kept",
       [](Scene& s) {
         s.cut_short_rename("r", "Weekly sync");
         // With two candidate .mp3 files the choice is ambiguous. The draft is failed with
         // recording_missing, and neither file is moved.
         write_text(s.dir("r") / "other.mp3", "x");
       },
       {0, 1, 0, 0},
       [](Scene& s) {
         EXPECT_EQ(s.store().get("r")->error_code, "recording_missing");
         EXPECT_TRUE(stdfs::exists(s.dir("r") / "Weekly sync.mp3"));
         EXPECT_TRUE(stdfs::exists(s.dir("r") / "other.mp3"));
       }},
      {"an open draft without its recording: failed",
       [](Scene& s) { s.cached("m", DraftStatus::Uploading); },
       {0, 1, 0, 0},
       [](Scene& s) {
         // An open draft whose file is gone becomes Failed with this text and code, and the change
         // is written to disk.
         const Draft d = s.store().get("m").value();
         EXPECT_EQ(d.status, DraftStatus::Failed);
         EXPECT_EQ(d.error, "Recording file missing");
         EXPECT_EQ(d.error_code, "recording_missing");
         EXPECT_EQ(s.on_disk("m"), d);
       }},
      {"a completed draft without its recording: untouched",
       [](Scene& s) { s.cached("m", DraftStatus::Completed); },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_EQ(s.store().get("m")->status, DraftStatus::Completed); }},
      {"a meta that is not cached, no recording: untouched",
       [](Scene& s) { write_text(s.dir("m") / "meta.json", "{}"); },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_EQ(read_text(s.dir("m") / "meta.json"), "{}"); }},
      {"a renamed recording is present",
       [](Scene& s) {
         Draft d = make_draft("r", s.user_dir(), DraftStatus::Processing);
         // The draft's own file_path names the renamed file, and that file exists, so nothing
         // changes.
         d.file_path = (s.dir("r") / "Weekly sync.mp3").string();
         write_text(d.file_path, "audio");
         ASSERT_TRUE(s.store().add(d).ok());
       },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_EQ(s.store().get("r")->status, DraftStatus::Processing); }},
      {"a moved root: paths corrected, renamed names kept",
       [](Scene& s) {
         // Records written under the old root, loaded as sign-in would.
         const std::string old_dir = "/old/root/" + std::string(kUserHash);
         Draft plain = make_draft("p", s.user_dir());
         write_text(plain.file_path, "a");
         // This record points at the old root and uses the default file name.
         plain.file_path = old_dir + "/p/recording.mp3";
         write_text(s.dir("p") / "meta.json", write_pretty(plain).value());
         Draft named = make_draft("n", s.user_dir());
         write_text(s.dir("n") / "Title.mp3", "a");
         named.file_path = old_dir + "/n/Title.mp3";
         write_text(s.dir("n") / "meta.json", write_pretty(named).value());
         // The load here works as at sign-in. The check then points each path at the current
         // folder and keeps the file's name, which makes two corrections.
         ASSERT_TRUE(s.store().load().ok());
       },
       {0, 0, 2, 0},
       [](Scene& s) {
         EXPECT_EQ(s.store().get("p")->file_path, (s.dir("p") / "recording.mp3").string());
         EXPECT_EQ(s.on_disk("n").file_path, (s.dir("n") / "Title.mp3").string());
       }},
      {"the running recording's folder: untouched",
       [](Scene& s) {
         write_text(s.dir("live") / "recording.mp3", "growing");
         stdfs::create_directories(s.dir("live-empty"));
         // The probe names "live" as the folder being recorded, so its growing file is not
         // adopted. The empty "live-empty" folder is the one deletion counted.
         s.store().set_active_recording_probe([] { return std::string("live"); });
       },
       {0, 0, 0, 1},
       [](Scene& s) {
         EXPECT_FALSE(s.store().get("live"));
         EXPECT_EQ(names_in(s.dir("live")), std::vector<std::string>{"recording.mp3"});
       }},
      {"a file in the user folder: ignored",
       [](Scene& s) { write_text(s.user_dir() / "stray.mp3", "x"); },
       {0, 0, 0, 0},
       [](Scene& s) { EXPECT_TRUE(stdfs::exists(s.user_dir() / "stray.mp3")); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh Scene for each row keeps rows from sharing folders, cache or logs.
    Scene s;
    s.start();
    r.setup(s);
    EXPECT_EQ(log_text(integrity_check(s.store(), s.clock)), log_text(r.expected));
    r.check(s);
    // A second run must find nothing, so every fix is finished in one pass.
    EXPECT_EQ(log_text(integrity_check(s.store(), s.clock)), log_text(IntegrityReport{}))
        << "a second run finds nothing more";
  }
}

TEST(IntegrityCheck, InactiveStoreTouchesNothing) {
  TempDir tmp;
  DraftStore store(tmp / "recordings");
  write_text(tmp / "recordings" / kUserHash / "a" / "target.json", "{}");
  // A store that was never switched to a user reports nothing and leaves the folder as it is.
  EXPECT_EQ(integrity_check(store), IntegrityReport{});
  EXPECT_TRUE(stdfs::exists(tmp / "recordings" / kUserHash / "a" / "target.json"));
}

TEST(IntegrityCheck, FailedMetaWriteIsNotCounted) {
  Scene s;
  s.start();
  s.cached("m", DraftStatus::Processing);
  stdfs::remove(s.dir("m") / "meta.json");
  // A directory named meta.json cannot be replaced, so writing the failed status fails.
  stdfs::create_directory(s.dir("m") / "meta.json");  // exists, but cannot be replaced
  // The failed write is not counted in the report.
  EXPECT_EQ(integrity_check(s.store(), s.clock), IntegrityReport{});
  // The cached draft still shows Failed, because the change was applied before the write.
  EXPECT_EQ(s.store().get("m")->status, DraftStatus::Failed);
}

}  // namespace
}  // namespace mk::storage::drafts

// The import pre-check: real ffprobe on small files that ffmpeg makes here, stand-in tools for the
// limits (on sparse files, so no disk is used) and every failure form, and 200 files at once with
// the process's descriptors and threads counted while they are probed.
#include "commands/order/pre_check.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core/granted_paths.hpp"
#include "media/sidecar.hpp"
#include "support/log_capture.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands::order {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::sidecar::set_tools_dir;

constexpr std::string_view kLog = "mirekoda_recorder::commands::order";

// Small real media, made once for the suite.
class Media {
 public:
  Media() {
    ok_ = mk::testing::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                   (dir_ / "tone.wav").string()}) &&
          mk::testing::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=2",
                                   "-c:v", "mpeg4", (dir_ / "clip.mp4").string()}) &&
          mk::testing::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=3", "-c:a",
                                   "libmp3lame", (dir_ / "voice.mp3").string()});
  }
  bool ok() const { return ok_; }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  mk::testing::TempDir dir_;
  bool ok_ = false;
};

class PreCheck : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  // The real media, made on first use in the suite.
  static const Media& media() {
    if (media_ == nullptr) media_ = new Media();
    return *media_;
  }
  void TearDown() override {
    set_tools_dir(std::nullopt);
    granted_paths::clear();
  }

  // A stand-in "ffprobe" running `body` under /bin/sh; it leaves "ran" behind when it runs.
  void stand_in(const std::string& body) {
    const auto tool = tools_.path() / "ffprobe";
    fs::remove(tool);
    fs::remove(tools_ / "ran");
    mk::testing::write_text(
        tool, "#!/bin/sh\n: > '" + (tools_.path() / "ran").string() + "'\n" + body + "\n");
    ::chmod(tool.c_str(), 0755);
    set_tools_dir(tools_.path());
  }
  bool tool_ran() const { return fs::exists(tools_ / "ran"); }

  // A sparse file of `size` bytes (no disk is used), picked by the user.
  std::string sparse(const std::string& name, std::uintmax_t size) {
    const fs::path p = files_ / name;
    mk::testing::write_text(p, "");
    fs::resize_file(p, size);
    return picked(p);
  }
  // `p` as the open dialog or a drop answers it: the page may name it now.
  static std::string picked(const fs::path& p) {
    granted_paths::grant(p, granted_paths::Kind::Opened);
    return p.string();
  }

  std::vector<std::string> warnings() { return logs_.messages_from(kLog, logging::Level::Warn); }

  static Media* media_;
  mk::testing::TempDir tools_;
  mk::testing::TempDir files_;
  mk::testing::LogCapture logs_;
};

Media* PreCheck::media_ = nullptr;

// What the tool prints: one audio stream, optionally a video or a cover picture, and a duration.
std::string probe_json(const std::string& duration, std::string_view picture = "") {
  std::string streams = R"({"codec_type":"audio","codec_name":"mp3"})";
  if (picture == "video") {
    streams += R"(,{"codec_type":"video","codec_name":"h264","disposition":{"attached_pic":0}})";
  } else if (picture == "cover") {
    streams += R"(,{"codec_type":"video","codec_name":"png","disposition":{"attached_pic":1}})";
  }
  const std::string format = duration.empty() ? "{}" : R"({"duration":")" + duration + R"("})";
  return "cat <<'EOF'\n{\"streams\":[" + streams + "],\"format\":" + format + "}\nEOF";
}

PreCheckResult expected(const std::string& path, std::uint64_t size, PreCheckStatus status,
                        std::optional<double> duration = std::nullopt, bool video = false,
                        std::optional<std::string> reason = std::nullopt,
                        std::optional<std::int32_t> code = std::nullopt) {
  return PreCheckResult{path, size, duration, video, status, reason, code};
}

TEST_F(PreCheck, RealFilesWithTheRealTool) {
  ASSERT_TRUE(media().ok()) << "ffmpeg could not make the test media";
  const fs::path named_like_an_option = files_ / "-version";
  fs::copy_file(media() / "tone.wav", named_like_an_option);
  const fs::path text = files_ / "notes.mp3";
  mk::testing::write_text(text, "this is not media at all\n");
  const fs::path truncated = files_ / "cut.mp4";
  {
    const auto whole = fs::file_size(media() / "clip.mp4");
    fs::copy_file(media() / "clip.mp4", truncated);
    fs::resize_file(truncated, whole / 3);
  }

  const auto tone = fs::file_size(media() / "tone.wav");
  const auto clip = fs::file_size(media() / "clip.mp4");
  const std::string missing = (files_ / "gone.mp3").string();

  const std::vector<std::string> paths = {
      picked(media() / "tone.wav"), picked(media() / "clip.mp4"), picked(missing), picked(text),
      // Read as a file, never as the tool's option.
      picked(named_like_an_option)};
  const auto results = order_pre_check(paths);
  ASSERT_EQ(results.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(results[i].path, paths[i]);

  EXPECT_EQ(results[0].status, PreCheckStatus::Ok);
  EXPECT_EQ(results[0].size_bytes, tone);
  ASSERT_TRUE(results[0].duration_seconds);
  EXPECT_NEAR(*results[0].duration_seconds, 1.0, 0.05);
  EXPECT_FALSE(results[0].has_video);

  EXPECT_EQ(results[1].status, PreCheckStatus::Ok);
  EXPECT_EQ(results[1].size_bytes, clip);
  ASSERT_TRUE(results[1].duration_seconds);
  EXPECT_NEAR(*results[1].duration_seconds, 2.0, 0.1);
  EXPECT_TRUE(results[1].has_video);

  EXPECT_EQ(results[2], expected(missing, 0, PreCheckStatus::RejectedProbe));

  EXPECT_EQ(results[3].status, PreCheckStatus::RejectedProbe);
  EXPECT_EQ(results[3].probe_fail_reason, "exit");
  EXPECT_EQ(results[3].probe_exit_code, 1);
  EXPECT_FALSE(results[3].duration_seconds);

  EXPECT_EQ(results[4].status, PreCheckStatus::Ok);
  EXPECT_FALSE(results[4].has_video);

  // An MP4 cut short has lost its index (written last): the tool refuses it.
  const auto cut_size = fs::file_size(truncated);
  EXPECT_EQ(pre_check_one(picked(truncated)),
            expected(truncated.string(), cut_size, PreCheckStatus::RejectedProbe, std::nullopt,
                     false, "exit", 1));

  EXPECT_EQ(order_pre_check({}), std::vector<PreCheckResult>{});
  const auto twice = order_pre_check({paths[0], paths[0]});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);

  const auto infos = logs_.messages_from(kLog, logging::Level::Info);
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [&](const std::string& line) {
                            return line.rfind("pre_check_one ok: " + paths[1] + " bytes=" +
                                                  std::to_string(clip) + " duration=Some(",
                                              0) == 0 &&
                                   line.find(") video=true elapsed_ms=") != std::string::npos;
                          }),
            1);
}

TEST_F(PreCheck, PickedFileWithANonUtf8NameIsProbedByItsRealBytes) {
  ASSERT_TRUE(media().ok()) << "ffmpeg could not make the test media";
  const fs::path real = files_ / std::string("t\xf6ne.wav");
  fs::copy_file(media() / "tone.wav", real);
  granted_paths::grant(real, granted_paths::Kind::Opened);
  const std::string shown = (files_.path() / "t\xef\xbf\xbdne.wav").string();
  const PreCheckResult r = pre_check_one(shown);
  EXPECT_EQ(r.path, shown);
  EXPECT_EQ(r.status, PreCheckStatus::Ok);
  EXPECT_EQ(r.size_bytes, fs::file_size(real));
  EXPECT_TRUE(r.duration_seconds);
}

TEST_F(PreCheck, LimitsAndProbeOutcomes) {
  constexpr std::uint64_t kExamined = kMaxExaminedBytes;
  constexpr std::uint64_t kAudio = kMaxAudioOnlyBytes;
  using S = PreCheckStatus;
  struct Row {
    const char* name;
    std::uint64_t size;
    std::string tool;  // the stand-in's body
    PreCheckResult want;
    bool probed;
    std::vector<std::string> warnings;
  };
  const std::string degrading = " — degrading, will let server validate";
  const std::vector<Row> rows = {
      {"20 GiB exactly is probed",
       kExamined,
       probe_json("60", "video"),
       expected("", kExamined, S::Ok, 60.0, true),
       true,
       {}},
      {"one byte over 20 GiB is not probed",
       kExamined + 1,
       probe_json("60", "video"),
       expected("", kExamined + 1, S::RejectedSize),
       false,
       {}},
      {"1.5 GiB of sound", kAudio, probe_json("60"), expected("", kAudio, S::Ok, 60.0), true, {}},
      {"one byte more without a picture",
       kAudio + 1,
       probe_json("60"),
       expected("", kAudio + 1, S::RejectedSize, 60.0),
       true,
       {}},
      {"one byte more with cover art only",
       kAudio + 1,
       probe_json("60", "cover"),
       expected("", kAudio + 1, S::RejectedSize, 60.0),
       true,
       {}},
      {"one byte more with a picture track",
       kAudio + 1,
       probe_json("60", "video"),
       expected("", kAudio + 1, S::Ok, 60.0, true),
       true,
       {}},
      {"5 h exactly", 1000, probe_json("18000.0"), expected("", 1000, S::Ok, 18000.0), true, {}},
      {"just over 5 h",
       1000,
       probe_json("18000.001", "video"),
       expected("", 1000, S::RejectedDuration, 18000.001, true),
       true,
       {}},
      {"too long and too big: the duration rule first",
       kAudio + 1,
       probe_json("20000"),
       expected("", kAudio + 1, S::RejectedDuration, 20000.0),
       true,
       {}},
      {"an endless duration rejects and reads as none",
       1000,
       probe_json("inf"),
       expected("", 1000, S::RejectedDuration),
       true,
       {}},
      {"a duration that is not a number never rejects",
       1000,
       probe_json("nan"),
       expected("", 1000, S::Ok),
       true,
       {}},
      {"no duration", 1000, probe_json(""), expected("", 1000, S::Ok), true, {}},
      {"the tool refuses the file",
       1000,
       "exit 3",
       expected("", 1000, S::RejectedProbe, std::nullopt, false, "exit", 3),
       true,
       {}},
      {"the tool crashes",
       kAudio + 1,
       "kill -9 $$",
       expected("", kAudio + 1, S::Ok, std::nullopt, false, "crash"),
       true,
       {"pre_check_one: ffprobe crash (code=None)" + degrading}},
      {"the tool prints what cannot be read",
       1000,
       "echo 'not json'",
       expected("", 1000, S::Ok, std::nullopt, false, "crash", 0),
       true,
       {"pre_check_one: ffprobe crash (code=Some(0))" + degrading}},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = sparse("f" + std::to_string(++i) + ".mp3", row.size);
    stand_in(row.tool);
    logs_.clear();
    PreCheckResult want = row.want;
    want.path = path;
    EXPECT_EQ(pre_check_one(path), want);
    EXPECT_EQ(tool_ran(), row.probed);
    EXPECT_EQ(warnings(), row.warnings);
    const auto infos = logs_.messages_from(kLog, logging::Level::Info);
    EXPECT_EQ(infos.size(), want.status == S::Ok && !want.probe_fail_reason ? 1u : 0u);
  }
}

TEST_F(PreCheck, ProbeThatRunsPastItsLimitPassesTheFile) {
  const std::string path = sparse("slow.mp3", 1000);
  stand_in("exec sleep 1000");
  // A short limit stands in for the 60 s; the tool would not end by itself either way.
  EXPECT_EQ(pre_check_one(path, 50ms),
            expected(path, 1000, PreCheckStatus::Ok, std::nullopt, false, "timeout"));
  EXPECT_EQ(warnings(), std::vector<std::string>{"pre_check_one: ffprobe timeout (code=None) — "
                                                 "degrading, will let server validate"});
}

TEST_F(PreCheck, ProbeThatCouldNotRunRejectsTheFile) {
  const std::string path = sparse("any.mp3", 1000);
  const std::string missing = picked(files_ / "gone.mp3");
  // No tool file in the tools' folder: its start fails.
  set_tools_dir(tools_.path());
  EXPECT_EQ(order_pre_check({path, missing}),
            (std::vector<PreCheckResult>{
                expected(path, 1000, PreCheckStatus::RejectedProbe, std::nullopt, false, "crash"),
                expected(missing, 0, PreCheckStatus::RejectedProbe)}));
  // A tool file that cannot be executed.
  mk::testing::write_text(tools_ / "ffprobe", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(pre_check_one(path),
            expected(path, 1000, PreCheckStatus::RejectedProbe, std::nullopt, false, "crash"));
  // The tools' folder cannot be derived at all.
  set_tools_dir(fs::path{});
  EXPECT_EQ(pre_check_one(path), expected(path, 1000, PreCheckStatus::RejectedProbe, std::nullopt,
                                          false, "unavailable"));
  EXPECT_EQ(warnings(), std::vector<std::string>{}) << "no degrading: nothing was passed";
}

// What the page sends goes through the dispatcher as the page sends it. A path the user never
// picked is refused before the disk is asked: the page learns neither that the file exists nor
// its size, and the tool is not run. A picked name that is no regular file (a device, a pipe, a
// file of /proc, a link to one) is not probed either.
TEST_F(PreCheck, OnlyPickedRegularFilesAreExaminedAndProbed) {
  stand_in(probe_json("60"));
  rt::ManualClock clock;
  test::ManualExecutor executor(clock);
  auto page_call = [&](const std::vector<std::string>& paths) {
    Dispatcher dispatcher(all_rows(),
                          Injector{.app_state = [](shell::Application*) { return nullptr; },
                                   .call_detector = [](shell::Application*) { return nullptr; }},
                          executor);
    auto answer = std::make_shared<nlohmann::json>();
    EXPECT_TRUE(dispatcher.dispatch(
        "order_pre_check", nlohmann::json{{"paths", paths}}, nullptr,
        shell::Reply::to_function([answer](bool ok, nlohmann::ordered_json value) {
          EXPECT_TRUE(ok);
          *answer = nlohmann::json::parse(value.dump());
        })));
    executor.run_blocking();
    return *answer;
  };
  auto refused = [](const std::string& path) {
    return nlohmann::json{{"path", path},
                          {"size_bytes", 0},
                          {"duration_seconds", nullptr},
                          {"has_video", false},
                          {"status", "rejected_probe"},
                          {"probe_fail_reason", nullptr},
                          {"probe_exit_code", nullptr}};
  };

  const std::vector<std::string> never_picked = {"/etc/shadow", "/etc/passwd", "/dev/zero",
                                                 "/proc/self/environ", sparse("x.mp3", 10)};
  granted_paths::clear();
  nlohmann::json want = nlohmann::json::array();
  for (const auto& p : never_picked) want.push_back(refused(p));
  EXPECT_EQ(page_call(never_picked), want);
  EXPECT_FALSE(tool_ran());
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), never_picked.size());
  // The files are checked side by side, so the lines come in any order.
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "pre_check_one: \"/etc/shadow\" was not picked in this session — refused"),
            seen.end());

  const fs::path fifo = files_ / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", files_ / "zero.mp3");
  const std::vector<std::string> not_files = {picked("/dev/zero"), picked("/proc/self/environ"),
                                              picked(fifo), picked(files_ / "zero.mp3"),
                                              picked(files_.path())};
  want = nlohmann::json::array();
  for (const auto& p : not_files) want.push_back(refused(p));
  logs_.clear();
  EXPECT_EQ(page_call(not_files), want);
  EXPECT_FALSE(tool_ran());
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(PreCheck, ParallelismIsAboutTwiceTheCores) {
  const std::size_t cores = std::thread::hardware_concurrency();
  EXPECT_EQ(pre_check_parallelism(), std::max<std::size_t>(2, 2 * cores));
}

TEST_F(PreCheck, TwoHundredFilesAtOnceKeepTheirOrderAndTheirDescriptors) {
  // A stand-in tool (a real ffprobe costs most of a second of CPU just to start, too much for 200
  // on a loaded machine; bench/precheck runs the real one): file "<i>.mp3" lasts i seconds and has
  // a picture when i is odd, so a verdict in the wrong place shows. Each run notes how many runs
  // were under way when it started.
  const fs::path running = tools_ / "running";
  const fs::path counts = tools_ / "counts";
  fs::create_directories(running);
  stand_in("R='" + running.string() + "'; C='" + counts.string() + "'\n" + R"(
for a; do last=$a; done
b=${last##*/}; b=${b%.mp3}
: > "$R/$$"
set -- "$R"/*; echo $# >> "$C"
sleep 0.02
rm "$R/$$"
if [ $((b % 2)) = 1 ]; then v=',{"codec_type":"video"}'; else v=''; fi
printf '{"streams":[{"codec_type":"audio"}%s],"format":{"duration":"%s"}}' "$v" "$b")");
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back(sparse(std::to_string(i) + ".mp3", 100));

  mk::testing::ProcessPeaks peaks;
  const auto results = mk::testing::watch_peaks(peaks, [&] { return order_pre_check(paths); });

  ASSERT_EQ(results.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(results[i].path, paths[i]);
    EXPECT_EQ(results[i],
              expected(paths[i], 100, PreCheckStatus::Ok, static_cast<double>(i), i % 2 == 1));
  }

  const std::size_t workers = pre_check_parallelism();
  std::size_t runs = 0;
  std::size_t most_at_once = 0;
  std::istringstream lines(mk::testing::read_text(counts));
  for (std::size_t n = 0; lines >> n; ++runs) most_at_once = std::max(most_at_once, n);
  EXPECT_EQ(runs, paths.size());
  EXPECT_LE(most_at_once, workers);
  // Each running probe holds at most its two pipes' ends and a pidfd; the sampler holds its
  // directory handle (and the count includes it).
  EXPECT_LE(peaks.peak_fds, peaks.fds_before + 5 * workers + 2);
  // The sampler, and the workers beside the calling thread.
  EXPECT_LE(peaks.peak_threads, peaks.threads_before + 1 + workers);
  EXPECT_EQ(peaks.fds_after, peaks.fds_before) << "no descriptor leaked";
}

}  // namespace
}  // namespace mk::commands::order

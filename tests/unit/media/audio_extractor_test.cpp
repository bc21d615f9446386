// The audio extraction: the table of output formats; real ffprobe and ffmpeg on small files that
// ffmpeg makes here (every kind of source, odd names, list files, a truncated file); and stand-in
// "ffmpeg" tools for the command line, the watchdog, cancellation and every failing end.
#include "media/audio_extractor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "media/probe.hpp"
#include "media/sidecar.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::media::audio_extractor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Logger name whose warnings `warnings()` reads back through the log capture, so only messages
// from the extractor at Warn level count in the checks below.
constexpr std::string_view kLog = "mirekoda_recorder::media::audio_extractor";

// Runs the real ffmpeg beside the test program with `args`; true when it made its file.
bool ffmpeg(std::vector<std::string> args) {
  // When no ffmpeg can be found, this returns false, so `Sources::ok` stays false and every
  // fixture test stops in `SetUp`.
  auto cmd = sidecar::command_for("ffmpeg");
  if (!cmd) return false;
  // These fixed flags go first and the caller's arguments are appended after them, so the output
  // path a caller passes last stays the last argument.
  cmd->args = {"-nostdin", "-v", "error", "-y"};
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  auto ran = sidecar::run(*cmd, sidecar::RunOptions{});
  // Success means the process started and exited with status 0; the output file itself is not
  // looked at here.
  return ran.ok() && ran.value().exit_code == 0;
}

// The error_code overload makes a missing folder yield an empty list instead of throwing, which
// the tests rely on before the extractor has created `scratch`.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// Readable results in failure messages.
}  // namespace
// Defined outside the anonymous namespace so gtest can find it by argument-dependent lookup; the
// `replace` handler keeps `dump` from throwing on paths whose bytes are not valid UTF-8.
void PrintTo(const ExtractionResult& r, std::ostream* os) {
  *os << json::write_record(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
namespace {

// Accepts exactly 36 characters with hyphens at 8, 13, 18 and 23, a '4' at 14 and lowercase hex
// everywhere else; the variant digit is not checked.
bool is_uuid_v4(const std::string& name) {
  if (name.size() != 36 || name[14] != '4') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = name[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Source files made once for the whole suite.
class Sources {
 public:
  // A function-local static is built on the first call, once for the whole run, and lives until
  // exit, so its temporary folder outlasts every test.
  static const Sources& get() {
    static const Sources sources;
    return sources;
  }
  fs::path operator/(std::string_view name) const { return dir_ / name; }
  const fs::path& dir() const { return dir_; }
  // Becomes true only when every ffmpeg call in the constructor succeeds; `&&` stops at the first
  // failure, so later sources are then never made.
  bool ok = false;

 private:
  Sources() {
    // Each lambda call yields the full path of `name` inside the suite folder, as the string form
    // that ffmpeg receives.
    const auto p = [&](const char* name) { return (dir_ / name).string(); };
    // The two-second duration here is what the real-tools test checks on every output, within 0.2
    // s.
    const std::string video = "testsrc=size=32x24:rate=5:duration=2";
    const std::string tone = "sine=frequency=440:duration=2";
    // Each source covers one path of the output table: mp3 alone, mpeg4 video with aac, aac alone,
    // two aac streams mapped from two inputs, vp8 with opus, 24-bit PCM in mov, alac, and video
    // with no audio.
    ok = ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "libmp3lame", p("Song.MP3")}) &&
         ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-c:v", "mpeg4", "-c:a",
                 "aac", p("clip.mp4")}) &&
         ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "aac", p("talk.mkv")}) &&
         ffmpeg({"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", "sine=frequency=880:duration=2",
                 "-map", "0", "-map", "1", "-c:a", "aac", p("two.mkv")}) &&
         ffmpeg({"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", tone, "-c:v", "libvpx", "-c:a",
                 "libopus", p("film.webm")}) &&
         ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "pcm_s24le", p("take.mov")}) &&
         ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "alac", p("apple.m4a")}) &&
         ffmpeg({"-f", "lavfi", "-i", video, "-c:v", "mpeg4", p("silent.mp4")});
    // The copies below need talk.mkv and clip.mp4, so nothing more is made once any encode has
    // failed.
    if (!ok) return;
    // A copy of talk.mkv under a name of raw bytes; the real-tools table expects its output to be
    // named audio.aac.
    fs::copy_file(dir_ / "talk.mkv", dir_ / "t\xff\xfe.mkv");
    // A file name that ffmpeg would read as an option if it were passed bare on the command line.
    fs::copy_file(dir_ / "talk.mkv", dir_ / "-version");
    // The index of an mp4 comes last, so the first half of the file cannot be read.
    fs::copy_file(dir_ / "clip.mp4", dir_ / "cut.mp4");
    // Halving the size drops the index at the end of the file, so the probe fails on cut.mp4.
    fs::resize_file(dir_ / "cut.mp4", fs::file_size(dir_ / "cut.mp4") / 2);
  }
  // `tmp_` is declared before `dir_`, so it is built first; `dir_`'s initializer reads its path,
  // which depends on that declaration order.
  mk::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

class ExtractTest : public ::testing::Test {
 protected:
  // Stops the test at once when the sources are missing; `real_probe` is resolved before any tools
  // folder is set, so it names the ffprobe that sits beside the test program.
  void SetUp() override {
    ASSERT_TRUE(Sources::get().ok) << "ffmpeg could not make the sources";
    real_probe = sidecar::command_for("ffprobe")->program;
  }
  // Restores the default tool lookup, so the next test's `SetUp` again finds the real ffprobe.
  void TearDown() override { sidecar::set_tools_dir(std::nullopt); }

  // Takes the tools from a folder of their own: the real "ffprobe" and a stand-in "ffmpeg" that
  // runs `body` under /bin/sh with $out set to its last argument (the temporary output); it
  // notes its arguments, one a line, in "args".
  void stand_in_ffmpeg(const std::string& body) {
    // Probing stays real while extraction runs the script; `create_symlink` throws if the link
    // already exists, which is why rows that call this again first remove both tools.
    fs::create_symlink(real_probe, tools / "ffprobe");
    mk::testing::write_text(
        tools / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; out=$a; done > '" +
                              (tools / "args").string() + "'\n" + body + "\n");
    ::chmod((tools / "ffmpeg").c_str(), 0755);
    // The tools folder is switched only after both tools exist in it.
    sidecar::set_tools_dir(tools.path());
  }

  // A fresh token that is never cancelled and default limits, unless a row passes its own limits.
  ExtractionResult run(const fs::path& source, const Limits& limits = {}) {
    return extract(source, scratch, rt::CancellationToken{}, limits);
  }

  std::vector<std::string> warnings() { return logs.messages_from(kLog, logging::Level::Warn); }

  // `scratch` sits inside `data` but is never created here; the extractor must make it, and tests
  // use its absence to show that no bucket was made.
  fs::path real_probe;  // beside the test program
  mk::testing::TempDir tools;
  mk::testing::TempDir data;
  fs::path scratch = data / "upload_extract";
  mk::testing::LogCapture logs;
};

// Each row gives a codec name, the source's extension and its audio stream count, and the expected
// output; for example aac in mkv with one stream becomes .aac in adts, while two streams become
// .m4a in ipod.
TEST(ExtractRules, OutputFormats) {
  struct Row {
    const char* codec;
    const char* extension;
    std::uint32_t streams;
    std::optional<OutputFormat> format;
  };
  // An empty container means the output has no container argument and is left to follow from its
  // extension.
  const auto f = [](const char* ext, std::optional<std::string> container) {
    return OutputFormat{.extension = ext, .container = std::move(container)};
  };
  const Row rows[] = {
      {"mp3", "mp3", 1, f("mp3", {})},
      {"mp3", "mkv", 2, f("m4a", "mov")},
      {"aac", "mp4", 1, f("m4a", "ipod")},
      {"aac", "m4a", 1, f("m4a", "ipod")},
      {"aac", "m4v", 1, f("m4a", "ipod")},
      {"aac", "mov", 1, f("m4a", "ipod")},
      {"aac", "mkv", 2, f("m4a", "ipod")},
      {"aac", "mkv", 1, f("aac", "adts")},
      {"aac", "", 0, f("aac", "adts")},
      {"opus", "webm", 3, f("webm", "webm")},
      {"opus", "mkv", 1, f("opus", "opus")},
      {"opus", "ogg", 2, f("ogg", "ogg")},
      {"flac", "flac", 1, f("flac", {})},
      {"flac", "mka", 2, f("ogg", "ogg")},
      {"vorbis", "webm", 1, f("ogg", "ogg")},
      {"libvorbis", "", 5, f("ogg", "ogg")},
      {"wmav1", "wmv", 1, f("wma", "asf")},
      {"wmav2", "", 1, f("wma", "asf")},
      {"wmapro", "", 1, f("wma", "asf")},
      {"wmavoice", "", 1, f("wma", "asf")},
      {"wmalossless", "", 2, f("wma", "asf")},
      {"pcm_s24le", "mov", 1, f("wav", {})},
      {"pcm_", "", 1, f("wav", {})},
      {"pcm_f32le", "mov", 2, f("m4a", "mov")},
      {"alac", "m4a", 1, std::nullopt},
      {"AAC", "mp4", 1, std::nullopt},  // codec names compare exactly
      {"pcm", "wav", 1, std::nullopt},
      {"", "", 1, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.codec) + " ." + row.extension + " x" +
                 std::to_string(row.streams));
    // Comparing whole optionals means a row that expects no mapping fails if any format is
    // returned.
    EXPECT_EQ(choose_output_extension(row.codec, row.extension, row.streams), row.format);
  }
}

// Fields are written in a fixed order with explicit nulls; a skipped result keeps the source as
// `new_path` and has no size.
TEST(ExtractRules, ResultAsJson) {
  EXPECT_EQ(
      json::write_record(ExtractionResult::skipped("/m/a.mp3", "already_target_format")).dump(),
      R"({"action":"skipped","new_path":"/m/a.mp3","new_size_bytes":null,)"
      R"("reason":"already_target_format"})");
  const ExtractionResult done{.action = ExtractionAction::Extracted,
                              .new_path = "/s/b/a.m4a",
                              .new_size_bytes = 42,
                              .reason = std::nullopt};
  EXPECT_EQ(json::write_record(done).dump(),
            R"({"action":"extracted","new_path":"/s/b/a.m4a","new_size_bytes":42,"reason":null})");
}

TEST_F(ExtractTest, RealSourcesWithTheRealTools) {
  const auto& src = Sources::get();
  struct Row {
    const char* source;
    ExtractionAction action;
    std::optional<std::string> reason;
    const char* output;  // extracted: the output's file name
    std::optional<std::string> output_codec;
    std::uint32_t output_streams;
  };
  using A = ExtractionAction;
  // Extractions expect a re-encode where the table says so: 24-bit PCM from take.mov comes out as
  // pcm_s16le in wav, and two.mkv keeps both streams in one m4a.
  const Row rows[] = {
      {"Song.MP3", A::Skipped, "already_target_format", nullptr, {}, 0},
      {"clip.mp4", A::Extracted, {}, "clip.m4a", "aac", 1},
      {"talk.mkv", A::Extracted, {}, "talk.aac", "aac", 1},
      {"two.mkv", A::Extracted, {}, "two.m4a", "aac", 2},
      {"film.webm", A::Extracted, {}, "film.webm", "opus", 1},
      {"take.mov", A::Extracted, {}, "take.wav", "pcm_s16le", 1},
      {"t\xff\xfe.mkv", A::Extracted, {}, "audio.aac", "aac", 1},
      {"apple.m4a", A::Skipped, "no_mapping_for_codec", nullptr, {}, 0},
      {"silent.mp4", A::Failed, "no_audio_stream", nullptr, {}, 0},
      {"missing.mp3", A::Failed, "ffprobe_failed", nullptr, {}, 0},
      {"cut.mp4", A::Failed, "ffprobe_failed", nullptr, {}, 0},
  };
  std::vector<fs::path> buckets;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    const fs::path source = src / row.source;
    // A snapshot of the scratch folder, so that results other than extraction can be shown to
    // leave no new bucket behind.
    const auto before = entries(scratch);
    const ExtractionResult r = run(source);
    if (row.action != A::Extracted) {
      EXPECT_EQ(r, (ExtractionResult{.action = row.action,
                                     .new_path = source.string(),
                                     .new_size_bytes = std::nullopt,
                                     .reason = row.reason}));
      EXPECT_EQ(entries(scratch).size(), before.size());  // no bucket before the tool
      continue;
    }
    // On an unexpected action the whole result is printed and the row's file checks are skipped,
    // since `new_path` then names the source.
    if (r.action != A::Extracted) {
      ADD_FAILURE() << ::testing::PrintToString(r);
      continue;
    }
    EXPECT_EQ(r.reason, std::nullopt);
    const fs::path out = r.new_path;
    EXPECT_EQ(out.filename(), row.output);
    // Each output lives at scratch/<bucket>/<name>, where the bucket name must be a lowercase
    // version 4 UUID.
    EXPECT_EQ(out.parent_path().parent_path(), scratch);
    EXPECT_TRUE(is_uuid_v4(out.parent_path().filename().string())) << out;
    // The bucket holds only the output, so the temporary file was renamed into place rather than
    // copied.
    EXPECT_EQ(entries(out.parent_path()), std::vector<fs::path>{out});  // no temporary file left
    ASSERT_TRUE(r.new_size_bytes);
    EXPECT_EQ(*r.new_size_bytes, fs::file_size(out));
    buckets.push_back(out.parent_path());

    // The output is probed again with the real tool to check its codec, its stream count, that it
    // has no video and that it is about two seconds long.
    auto probed = probe::probe(out);
    auto* info = std::get_if<probe::ProbeInfo>(&probed);
    ASSERT_TRUE(info) << std::get<probe::ProbeError>(probed).log_text();
    EXPECT_EQ(info->audio_codec, row.output_codec);
    EXPECT_EQ(info->audio_streams, row.output_streams);
    EXPECT_FALSE(info->has_video);
    ASSERT_TRUE(info->duration_seconds);
    EXPECT_NEAR(*info->duration_seconds, 2.0, 0.2);
  }
  std::sort(buckets.begin(), buckets.end());
  // After sorting, `unique` returns the end only when no two entries are equal, which shows every
  // extraction got its own bucket.
  EXPECT_EQ(std::unique(buckets.begin(), buckets.end()), buckets.end());  // one bucket each
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(ExtractTest, NameThatLooksLikeAnOptionIsAFile) {
  // The working folder is changed so the relative name resolves inside the sources folder, and it
  // is restored before any check runs.
  const auto here = fs::current_path();
  fs::current_path(Sources::get().dir());
  const ExtractionResult r = run("-version");  // relative, from the working folder
  fs::current_path(here);
  EXPECT_EQ(r.action, ExtractionAction::Extracted) << r.reason.value_or("");
  EXPECT_EQ(fs::path(r.new_path).filename(), "-version.aac");
}

// A playlist or list file names another local file; neither tool may read it through the list.
TEST_F(ExtractTest, ListFilesNeverPullInOtherFiles) {
  mk::testing::TempDir lists;
  fs::copy_file(Sources::get() / "Song.MP3", lists / "secret.mp3");
  mk::testing::write_text(lists / "list.m3u8",
                          "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\nsecret.mp3\n"
                          "#EXT-X-ENDLIST\n");
  mk::testing::write_text(lists / "list.ffconcat", "ffconcat version 1.0\nfile secret.mp3\n");
  for (const char* list : {"list.m3u8", "list.ffconcat"}) {
    SCOPED_TRACE(list);
    // The real probe rejects both list formats, so the run ends at the probe and no bucket is
    // made.
    EXPECT_EQ(run(lists / list), ExtractionResult::failed(lists / list, "ffprobe_failed"));
  }

  // Even when the probe is fooled, the extraction tool refuses the list, and the failure shows
  // the end of its error output (the reason), not its banner.
  const auto real_ffmpeg = sidecar::command_for("ffmpeg")->program;
  // This ffprobe script prints one mp3 audio stream and nothing else, so extraction goes on to run
  // the real ffmpeg on the list file.
  mk::testing::write_text(tools / "ffprobe",
                          "#!/bin/sh\necho '{\"streams\":[{\"codec_type\":\"audio\","
                          "\"codec_name\":\"mp3\"}]}'\n");
  ::chmod((tools / "ffprobe").c_str(), 0755);
  fs::create_symlink(real_ffmpeg, tools / "ffmpeg");
  sidecar::set_tools_dir(tools.path());
  for (const char* list : {"list.m3u8", "list.ffconcat"}) {
    SCOPED_TRACE(list);
    logs.clear();
    // Every bucket must be left empty, and exactly one warning must begin with the prefix, include
    // the whitelist error, leave out the version banner and hold at most 500 bytes after the
    // prefix.
    EXPECT_EQ(run(lists / list), ExtractionResult::failed(lists / list, "FFmpegFailed"));
    for (const auto& bucket : entries(scratch)) EXPECT_EQ(entries(bucket), std::vector<fs::path>{});
    const auto seen = warnings();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("ffmpeg extract failed: ", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find("Format not on whitelist"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("ffmpeg version"), std::string::npos) << seen[0];
    EXPECT_LE(seen[0].size(), std::string_view("ffmpeg extract failed: ").size() + 500);
  }
}

TEST_F(ExtractTest, CommandLine) {
  // The script writes a single byte to the temporary output, which is why the row expects a size
  // of 1.
  stand_in_ffmpeg("printf x > \"$out\"");
  const auto& src = Sources::get();
  struct Row {
    const char* source;
    std::vector<std::string> coding;  // the arguments between "0:a" and "-y"
    const char* output;
  };
  const Row rows[] = {
      {"talk.mkv", {"-c", "copy", "-f", "adts"}, "talk.aac"},
      {"take.mov", {"-c:a", "pcm_s16le", "-f", "wav"}, "take.wav"},
      {"Song.MP3", {}, nullptr},  // nothing to do: the tool is not run
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    // The args file is removed before each row, so its absence afterwards shows that the tool was
    // never started.
    fs::remove(tools / "args");
    const ExtractionResult r = run(src / row.source);
    if (!row.output) {
      EXPECT_EQ(r.action, ExtractionAction::Skipped);
      EXPECT_FALSE(fs::exists(tools / "args"));
      continue;
    }
    ASSERT_EQ(r.action, ExtractionAction::Extracted) << r.reason.value_or("");
    EXPECT_EQ(r.new_size_bytes, 1u);
    const fs::path out = r.new_path;
    EXPECT_EQ(out.filename(), row.output);
    // The expected line begins by allowing only file input and the known media formats, then gives
    // the source as a separate argument after `-i` and maps only the audio with video dropped, so
    // a name like "-version" stays a file.
    std::string expected = "-nostdin\n-protocol_whitelist\nfile\n-format_whitelist\n" +
                           std::string(sidecar::kMediaFormats) + "\n-i\n" +
                           (src / row.source).string() + "\n-vn\n-map\n0:a\n";
    for (const auto& a : row.coding) expected += a + "\n";
    // ffmpeg writes to the final name plus ".extract.tmp"; the rename to the final name is what
    // the failure rows test.
    expected += "-y\n" + out.string() + ".extract.tmp\n";
    EXPECT_EQ(mk::testing::read_text(tools / "args"), expected);
  }
}

TEST_F(ExtractTest, EndsOfTheTool) {
  const auto source = Sources::get() / "talk.mkv";
  // A long banner before the reason, as the real tool writes it.
  std::string banner;
  for (int i = 0; i < 40; ++i) banner += "banner line " + std::to_string(i) + " ......\n";
  const std::string errors = banner + "\n  the real reason \n";
  struct Row {
    const char* name;
    std::string body;
    const char* reason;
    std::vector<std::string> bucket_after;  // names left in the bucket
    std::optional<std::string> warning;
  };
  // The folder row creates a folder at the final name so the rename fails, leaving that folder and
  // no temporary file; the killed row writes nothing to stderr, so its warning is the prefix
  // alone.
  const Row rows[] = {
      {"exits 0 without output", "exit 0", "empty_output", {}, {}},
      {"exits 0 with an empty output", ": > \"$out\"; exit 0", "empty_output", {}, {}},
      {"the final name is taken by a folder",
       "mkdir -p \"${out%.extract.tmp}/x\"; printf x > \"$out\"; exit 0",
       "rename_failed",
       {"talk.aac"},
       {}},
      {"fails after a long banner",
       "printf x > \"$out\"; printf '%s' '" + errors + "' >&2; exit 1",
       "FFmpegFailed",
       {},
       // The last 500 bytes, white space trimmed: the reason, not the banner.
       "ffmpeg extract failed: " + errors.substr(errors.size() - 500, 500 - 2)},
      {"killed by a signal", "kill -9 $$", "FFmpegFailed", {}, "ffmpeg extract failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(tools / "ffprobe");
    fs::remove(tools / "ffmpeg");
    // Scratch is cleared so each row's single bucket can be found as the only entry.
    fs::remove_all(scratch);
    logs.clear();
    stand_in_ffmpeg(row.body);
    EXPECT_EQ(run(source), ExtractionResult::failed(source, row.reason));
    const auto buckets = entries(scratch);
    // For these ends the bucket itself stays, unlike the timeout and cancel cases, where it is
    // removed.
    ASSERT_EQ(buckets.size(), 1u);  // the bucket stays
    std::vector<std::string> left;
    for (const auto& e : entries(buckets[0])) left.push_back(e.filename().string());
    EXPECT_EQ(left, row.bucket_after);
    const auto seen = warnings();
    if (!row.warning) {
      EXPECT_EQ(seen, std::vector<std::string>{});
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], *row.warning);
    }
  }
}

TEST_F(ExtractTest, MissingTools) {
  const auto source = Sources::get() / "talk.mkv";
  // No probe tool: the probe cannot start.
  sidecar::set_tools_dir(tools.path());
  EXPECT_EQ(run(source), ExtractionResult::failed(source, "ffprobe_failed"));
  EXPECT_EQ(entries(scratch), std::vector<fs::path>{});
  // The probe tool alone: the extraction tool cannot start, after the bucket was made.
  fs::create_symlink(real_probe, tools / "ffprobe");
  // With the probe present, the bucket is created before ffmpeg fails to start, and it is left
  // empty.
  EXPECT_EQ(run(source), ExtractionResult::failed(source, "OSError"));
  const auto buckets = entries(scratch);
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(entries(buckets[0]), std::vector<fs::path>{});
  // No tools' folder at all.
  sidecar::set_tools_dir(fs::path{});
  EXPECT_EQ(run(source), ExtractionResult::skipped(source, "ffmpeg_unavailable"));
}

TEST_F(ExtractTest, BucketThatCannotBeMade) {
  // A plain file at the scratch path makes creating the bucket fail, which yields "OSError" and
  // exactly one warning.
  mk::testing::write_text(scratch, "a file where the scratch folder should be");
  const auto source = Sources::get() / "talk.mkv";
  EXPECT_EQ(run(source), ExtractionResult::failed(source, "OSError"));
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("Failed to create scratch bucket: ", 0), 0u) << seen[0];
}

TEST_F(ExtractTest, WatchdogStopsAToolThatMakesNoProgress) {
  const auto source = Sources::get() / "talk.mkv";
  struct Row {
    const char* name;
    std::string body;
    Limits limits;
  };
  // Short limits stand in for the 60 s and 30 min; the tools would never end by themselves.
  const Row rows[] = {
      {"writes nothing", "exec sleep 1000", Limits{.stall = 50ms, .total = 1h, .tick = 5ms}},
      {"keeps growing its output past the total",
       "while :; do printf x >> \"$out\"; sleep 0.01; done",
       Limits{.stall = 1h, .total = 100ms, .tick = 5ms}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(tools / "ffprobe");
    fs::remove(tools / "ffmpeg");
    logs.clear();
    stand_in_ffmpeg(row.body);
    EXPECT_EQ(run(source, row.limits), ExtractionResult::failed(source, "TimeoutError"));
    // After a timeout the bucket is removed, not merely emptied.
    EXPECT_EQ(entries(scratch), std::vector<fs::path>{});  // the bucket is removed
    const auto seen = warnings();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("ffmpeg extract stalled after ", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find("s (no progress for "), std::string::npos) << seen[0];
    EXPECT_TRUE(seen[0].ends_with("s) — killed")) << seen[0];
  }
}

TEST_F(ExtractTest, CancelledWhileTheToolRunsKillsItAndRemovesTheBucket) {
  // The stand-in tells its process id once it has begun its output, then waits for ever.
  const auto pid_file = tools / "pid";
  // The pid is written to a .tmp file and then renamed, so the reader never sees a partial number;
  // `exec` keeps that pid for the sleep that follows.
  stand_in_ffmpeg("printf x > \"$out\"; echo $$ > '" + pid_file.string() + ".tmp'; mv '" +
                  pid_file.string() + ".tmp' '" + pid_file.string() + "'; exec sleep 1000");
  const auto source = Sources::get() / "talk.mkv";
  rt::CancellationToken token;
  ExtractionResult result;
  // `done` is atomic because the main thread polls it while the worker sets it; `result` is read
  // only after `join`.
  std::atomic<bool> done = false;
  std::thread worker([&] {
    result = extract(source, scratch, token);
    done = true;
  });
  // Waits for the tool to have started (an event, however long the machine takes).
  while (mk::testing::read_text(pid_file).empty() && !done) std::this_thread::sleep_for(5ms);
  if (done) {
    worker.join();
    FAIL() << "ended before the tool started: " << result.reason.value_or("");
  }
  // While the tool runs, its one bucket exists; cancelling must remove it.
  EXPECT_EQ(entries(scratch).size(), 1u);
  token.cancel();
  worker.join();

  EXPECT_EQ(result, ExtractionResult::failed(source, "cancelled"));
  EXPECT_EQ(entries(scratch), std::vector<fs::path>{});
  const pid_t pid = static_cast<pid_t>(std::stol(mk::testing::read_text(pid_file)));
  int status = 0;
  // `waitpid` failing with ECHILD shows the pid is no longer a child of this process, so the
  // extractor reaped it, and `kill(pid, 0)` failing shows it no longer exists.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // no zombie left: it was reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mk::media::audio_extractor

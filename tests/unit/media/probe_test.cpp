// The media probe against the real ffprobe (on files that ffmpeg makes here), and against stand-in
// tools that answer with chosen output, exit codes and ends, for every failure form.
#include "media/probe.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "media/sidecar.hpp"
#include "support/log_capture.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace mk::media::probe {
namespace {

using namespace std::chrono_literals;
using Kind = ProbeError::Kind;

constexpr std::string_view kLog = "mirekoda_recorder::media::probe";

class ProbeTest : public ::testing::Test {
 protected:
  void TearDown() override { sidecar::set_tools_dir(std::nullopt); }

  // Puts a stand-in "ffprobe" running `body` under /bin/sh in its own folder and takes the tools
  // from there. It writes its arguments, one a line, to "args".
  void stand_in(const std::string& body) {
    const auto tool = tools.path() / "ffprobe";
    std::filesystem::remove(tool);
    mk::testing::write_text(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                      (tools.path() / "args").string() + "'\n" + body + "\n");
    ::chmod(tool.c_str(), 0755);
    sidecar::set_tools_dir(tools.path());
  }

  std::vector<std::string> warnings() { return logs.messages_from(kLog, logging::Level::Warn); }

  mk::testing::TempDir tools;
  mk::testing::TempDir media;
  mk::testing::LogCapture logs;
};

TEST_F(ProbeTest, RealFilesWithTheRealTool) {
  const auto p = [&](const char* name) { return (media / name).string(); };
  ASSERT_TRUE(mk::testing::make_media(
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "libmp3lame", p("tone.mp3")}));
  ASSERT_TRUE(mk::testing::make_media(
      {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", p("cover.png")}));
  ASSERT_TRUE(mk::testing::make_media({"-i", p("tone.mp3"), "-i", p("cover.png"), "-map", "0",
                                       "-map", "1", "-c", "copy", "-disposition:v:0",
                                       "attached_pic", p("covered.mp3")}));
  ASSERT_TRUE(mk::testing::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                       "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "mpeg4",
                                       "-c:a", "aac", p("clip.mp4")}));
  ASSERT_TRUE(mk::testing::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                       "-c:v", "mpeg4", p("silent.mp4")}));
  ASSERT_TRUE(mk::testing::make_media({"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
                                       "sine=frequency=880:duration=1", "-map", "0", "-map", "1",
                                       "-c:a:0", "flac", "-c:a:1", "libopus", p("two.mka")}));

  struct Row {
    const char* file;
    double duration;
    std::optional<std::string> audio_codec;
    std::uint32_t audio_streams;
    bool has_video;
  };
  const Row rows[] = {
      {"tone.mp3", 2.0, "mp3", 1, false},
      {"covered.mp3", 2.0, "mp3", 1, false},  // the cover is not a picture track
      {"clip.mp4", 1.0, "aac", 1, true},
      {"silent.mp4", 1.0, std::nullopt, 0, true},
      {"two.mka", 1.0, "flac", 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto probed = probe(media / row.file);
    auto* info = std::get_if<ProbeInfo>(&probed);
    ASSERT_TRUE(info) << std::get<ProbeError>(probed).log_text();
    ASSERT_TRUE(info->duration_seconds);
    EXPECT_NEAR(*info->duration_seconds, row.duration, 0.1);
    EXPECT_EQ(info->audio_codec, row.audio_codec);
    EXPECT_EQ(info->audio_streams, row.audio_streams);
    EXPECT_EQ(info->has_video, row.has_video);
  }

  // A file that is not media: the tool refuses it.
  mk::testing::write_text(media / "notes.mp3", "these are not the sounds you are looking for\n");
  EXPECT_EQ(probe(media / "notes.mp3"),
            ProbeResult(ProbeError{.kind = Kind::Rejected, .reason = {}, .exit_code = 1}));
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

// A name that looks like an option or is not UTF-8 still names the file; a playlist or list file
// that names another local file is refused, so that file is never read through it.
TEST_F(ProbeTest, OddNamesAndListFilesWithTheRealTool) {
  const auto secret = media / "secret.mp3";
  ASSERT_TRUE(mk::testing::make_media(
      {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", secret.string()}));
  std::filesystem::copy_file(secret, media / "-version");
  std::filesystem::copy_file(secret, media / "s\xff\xfe.mp3");
  mk::testing::write_text(media / "list.m3u8",
                          "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nsecret.mp3\n"
                          "#EXT-X-ENDLIST\n");
  mk::testing::write_text(media / "list.ffconcat", "ffconcat version 1.0\nfile secret.mp3\n");

  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(media.path());
  const auto dashed = probe("-version");  // relative, from the working folder
  std::filesystem::current_path(here);
  const std::pair<const char*, ProbeResult> named[] = {
      {"-version", dashed}, {"s\xff\xfe.mp3", probe(media / "s\xff\xfe.mp3")}};
  for (const auto& [name, probed] : named) {
    SCOPED_TRACE(name);
    auto* info = std::get_if<ProbeInfo>(&probed);
    ASSERT_TRUE(info) << std::get<ProbeError>(probed).log_text();
    EXPECT_EQ(info->audio_codec, "mp3");
    EXPECT_EQ(info->audio_streams, 1u);
  }
  for (const char* list : {"list.m3u8", "list.ffconcat"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(probe(media / list),
              ProbeResult(ProbeError{.kind = Kind::Rejected, .reason = {}, .exit_code = 1}));
  }
}

TEST_F(ProbeTest, CommandLineAndPathText) {
  stand_in("echo '{}'");
  const std::filesystem::path odd = media.path() / "-odd \xff name.mp3";
  EXPECT_EQ(probe(odd), ProbeResult(ProbeInfo{}));
  const std::string args = mk::testing::read_text(tools / "args");
  // The name's bytes reach the tool as they are on disk.
  EXPECT_EQ(args,
            "-v\nerror\n-protocol_whitelist\nfile\n-format_whitelist\n" +
                std::string(sidecar::kMediaFormats) +
                "\n-show_entries\n"
                "stream=codec_type,codec_name:stream_disposition=attached_pic:format=duration\n"
                "-of\njson\n" +
                media.path().string() + "/-odd \xff name.mp3\n");
}

// The extraction probes the file the pre-check has just probed: the tool is started again only
// when the file or the tool changed, and a failure is never reused.
TEST_F(ProbeTest, FindingsAreReusedOnlyForTheSameFileAndTool) {
  const auto runs = tools.path() / "runs";
  auto tool_answering = [&](const std::string& duration) {
    stand_in("echo x >> '" + runs.string() + "'\necho '{\"format\":{\"duration\":\"" + duration +
             "\"}}'");
  };
  auto started = [&] {
    const std::string text = mk::testing::read_text(runs);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  auto lasting = [](double seconds) {
    ProbeInfo info;
    info.duration_seconds = seconds;
    return ProbeResult(info);
  };
  const auto file = media.path() / "a.mp3";
  mk::testing::write_text(file, "one");

  tool_answering("7");
  EXPECT_EQ(probe_reusing(file), lasting(7));
  EXPECT_EQ(probe_reusing(file), lasting(7));
  EXPECT_EQ(started(), 1);
  EXPECT_EQ(probe(file), lasting(7));  // the plain probe always asks the tool
  EXPECT_EQ(started(), 2);

  mk::testing::write_text(file, "changed");
  EXPECT_EQ(probe_reusing(file), lasting(7));
  EXPECT_EQ(started(), 3);

  tool_answering("8");
  EXPECT_EQ(probe_reusing(file), lasting(8));
  EXPECT_EQ(started(), 4);

  const auto broken = media.path() / "b.mp3";
  mk::testing::write_text(broken, "two");
  stand_in("echo x >> '" + runs.string() + "'\nexit 3");
  const ProbeResult rejected(ProbeError{.kind = Kind::Rejected, .reason = {}, .exit_code = 3});
  EXPECT_EQ(probe_reusing(broken), rejected);
  EXPECT_EQ(probe_reusing(broken), rejected);
  EXPECT_EQ(started(), 6);
}

TEST_F(ProbeTest, OutputOfTheTool) {
  struct Row {
    const char* name;
    std::string body;  // the stand-in's script after it noted its arguments
    ProbeResult result;
    std::vector<std::string> warnings;
  };
  const auto crashed0 = ProbeError{.kind = Kind::Crashed, .reason = "crash", .exit_code = 0};
  const Row rows[] = {
      {"an empty object", "echo '{}'", ProbeInfo{}, {}},
      {"streams of every kind",
       R"(echo '{"programs":[],"streams":[{"codec_type":"audio","disposition":{"default":1}},)"
       R"({"codec_name":"x"},{"codec_type":"Audio","codec_name":"y"},)"
       R"({"codec_type":"audio","codec_name":"opus","extra":[1,{"a":null}]},)"
       R"({"codec_type":"video","codec_name":"png","disposition":{"attached_pic":1}},)"
       R"({"codec_type":"data","codec_name":"bin"}],"format":{"duration":"12.5"}}')",
       ProbeInfo{
           .duration_seconds = 12.5, .audio_codec = "opus", .audio_streams = 2, .has_video = false},
       {}},
      {"a real video and a duration that is not a number",
       R"(echo '{"streams":[{"codec_type":"video","codec_name":null}],"format":{"duration":"N/A"}}')",
       ProbeInfo{.has_video = true},
       {}},
      {"no format", R"(echo '{"format":null}')", ProbeInfo{}, {}},
      {"empty output", "exit 0", crashed0, {"ffprobe output unparsable: "}},
      {"a duration given as a number",
       R"(echo '{"format":{"duration":5}}')",
       crashed0,
       {"ffprobe output unparsable: "}},
      {"an attached_pic out of range",
       R"(echo '{"streams":[{"codec_type":"video","disposition":{"attached_pic":300}}]}')",
       crashed0,
       {"ffprobe output unparsable: "}},
      {"a repeated key",
       R"(echo '{"streams":[],"streams":[]}')",
       crashed0,
       {"ffprobe output unparsable: "}},
      {"refused",
       "echo 'no such file' >&2; exit 3",
       ProbeError{.kind = Kind::Rejected, .reason = {}, .exit_code = 3},
       {}},
      {"killed by a signal",
       "printf '  boom \\n' >&2; kill -9 $$",
       ProbeError{.kind = Kind::Crashed, .reason = "crash", .exit_code = std::nullopt},
       {"ffprobe crashed: code=None stderr=boom"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    stand_in(row.body);
    EXPECT_EQ(probe(media / "a.mp3"), row.result);
    const auto seen = warnings();
    ASSERT_EQ(seen.size(), row.warnings.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].rfind(row.warnings[i], 0), 0u) << seen[i];
    }
  }
}

TEST_F(ProbeTest, ToolThatNeverEndsIsKilled) {
  stand_in("exec sleep 1000");
  // A short limit stands in for the 60 s; the tool would not end by itself either way.
  EXPECT_EQ(probe(media / "a.mp3", 50ms),
            ProbeResult(ProbeError{.kind = Kind::Crashed, .reason = "timeout", .exit_code = {}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

// A device, a pipe or a file of /proc is no media: the tool would read it without end or wait
// on it. It is refused as the tool refuses what it cannot read, and the tool never starts.
TEST_F(ProbeTest, OnlyRegularFilesReachTheTool) {
  stand_in("echo '{}'");
  const auto fifo = media.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", media.path() / "zero.mp3");
  const auto rejected = ProbeResult(ProbeError{.kind = Kind::Rejected, .reason = {}});
  for (const std::filesystem::path& p :
       {std::filesystem::path("/dev/zero"), std::filesystem::path("/proc/self/environ"), fifo,
        media.path() / "zero.mp3", media.path()}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(probe(p), rejected);
    EXPECT_EQ(probe_reusing(p), rejected);
  }
  EXPECT_FALSE(std::filesystem::exists(tools / "args")) << "the tool never ran";
  // A missing file is the tool's to report.
  EXPECT_EQ(probe(media / "gone.mp3"), ProbeResult(ProbeInfo{}));
}

TEST_F(ProbeTest, ToolThatCannotBeFoundOrStarted) {
  // The tool file is missing, or not executable: the start fails.
  sidecar::set_tools_dir(tools.path());
  const auto crashed =
      ProbeResult(ProbeError{.kind = Kind::Crashed, .reason = "crash", .not_started = true});
  EXPECT_EQ(probe(media / "a.mp3"), crashed);
  mk::testing::write_text(tools / "ffprobe", "#!/bin/sh\necho '{}'\n");
  EXPECT_EQ(probe(media / "a.mp3"), crashed);
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& line : seen) {
    EXPECT_EQ(line.rfind("ffprobe spawn failed: ", 0), 0u) << line;
  }

  // The tools' folder cannot be derived: no command at all, and no log line.
  logs.clear();
  sidecar::set_tools_dir(std::filesystem::path{});
  EXPECT_EQ(probe(media / "a.mp3"),
            ProbeResult(ProbeError{.kind = Kind::SidecarUnavailable, .reason = {}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST(ProbeRules, DurationText) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, std::optional<double>> rows[] = {
      {"12.5", 12.5}, {"+3", 3.0},         {"-1.5e2", -150.0},     {".5", 0.5}, {"7.", 7.0},
      {"inf", inf},   {"-Infinity", -inf}, {"1e400", inf},         {"", {}},    {"N/A", {}},
      {" 1", {}},     {"1 ", {}},          {"0x10", std::nullopt}, {"+-1", {}}, {"1,5", {}},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::parse_duration(text), expected);
  }
  auto nan = detail::parse_duration("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ProbeRules, ErrorTextKeepsPiecesUntil500Bytes) {
  std::string kept;
  int taken = 0;
  for (int i = 0; i < 100; ++i) {  // 10 kB in pieces of 100 bytes... and the last of 120
    const std::size_t before = kept.size();
    detail::keep_error_piece(kept, std::string(i == 4 ? 120 : 100, 'e'));
    if (kept.size() > before) ++taken;
  }
  EXPECT_EQ(taken, 5);  // 100, 200, 300, 400, then 520: the piece that crossed 500 is kept whole
  EXPECT_EQ(kept.size(), 520u);

  std::string repaired;
  detail::keep_error_piece(repaired, "a\xff");
  EXPECT_EQ(repaired, "a\xEF\xBF\xBD");
}

TEST(ProbeRules, LogForm) {
  EXPECT_EQ(ProbeError{.kind = Kind::SidecarUnavailable}.log_text(), "SidecarUnavailable");
  EXPECT_EQ((ProbeError{.kind = Kind::Rejected, .reason = {}, .exit_code = 1}.log_text()),
            "Rejected { exit_code: Some(1) }");
  EXPECT_EQ((ProbeError{.kind = Kind::Crashed, .reason = "timeout", .exit_code = {}}.log_text()),
            "Crashed { reason: \"timeout\", exit_code: None }");
  EXPECT_EQ((ProbeError{.kind = Kind::Crashed, .reason = "crash", .exit_code = 0}.log_text()),
            "Crashed { reason: \"crash\", exit_code: Some(0) }");
}

}  // namespace
}  // namespace mk::media::probe

// The extraction commands with the real ffprobe and ffmpeg beside the test program: only files the
// user chose are read, the result lands in the scratch folder under a soft busy entry that
// sign-out cancels, and the cleanup removes extracted files only.
#include "commands/order/extract.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/granted_paths.hpp"
#include "core/json.hpp"
#include "media/sidecar.hpp"
#include "rt/busy.hpp"
#include "support/temp_dir.hpp"

namespace mk::commands::order {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::audio_extractor::ExtractionAction;
using media::audio_extractor::ExtractionResult;

// Runs the real ffmpeg beside the test program with `args`; true when it made its file.
bool ffmpeg(std::vector<std::string> args) {
  auto cmd = media::sidecar::command_for("ffmpeg");
  if (!cmd) return false;
  cmd->args = {"-nostdin", "-v", "error", "-y"};
  cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  auto ran = media::sidecar::run(*cmd, media::sidecar::RunOptions{});
  return ran.ok() && ran.value().exit_code == 0;
}

class OrderExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    granted_paths::clear();
    env.busy = busy::BusyRegistry::create();
    env.data_dir = dir / "data";
    talk = dir / "talk.mkv";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", talk.string()}));
  }
  void TearDown() override {
    granted_paths::clear();
    media::sidecar::set_tools_dir(std::nullopt);
  }

  fs::path scratch() const { return env.data_dir / "upload_extract"; }

  mk::testing::TempDir dir;
  Env env;
  fs::path talk;
};

TEST_F(OrderExtractTest, ExtractsAGrantedFileAndCleansUp) {
  granted_paths::grant(talk, granted_paths::Kind::Opened);
  auto r = order_prepare_audio(env, talk.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().action, ExtractionAction::Extracted) << r.value().reason.value_or("");
  const fs::path out = r.value().new_path;
  EXPECT_EQ(out.filename(), "talk.aac");
  EXPECT_EQ(out.parent_path().parent_path(), scratch());
  EXPECT_EQ(r.value().new_size_bytes, fs::file_size(out));
  EXPECT_EQ(env.busy->snapshot(), std::vector<busy::BusySnapshot>{});  // the entry has ended

  // Cleanup of a path outside the scratch folder leaves it; of the output, removes it and its
  // bucket; a second time, does nothing.
  order_cleanup_extract(env, talk.string());
  EXPECT_TRUE(fs::exists(talk));
  order_cleanup_extract(env, out.string());
  EXPECT_FALSE(fs::exists(out.parent_path()));
  EXPECT_TRUE(fs::exists(scratch()));
  order_cleanup_extract(env, out.string());
  order_cleanup_extract(env, (scratch() / ".." / "data").string());
  EXPECT_TRUE(fs::exists(scratch()));
}

TEST_F(OrderExtractTest, RefusesAFileTheUserDidNotChoose) {
  granted_paths::grant(dir / "other.mkv", granted_paths::Kind::Opened);
  granted_paths::grant(talk, granted_paths::Kind::Saved);  // chosen to write, not to read
  for (const std::string& path : {talk.string(), std::string("talk.mkv"), std::string()}) {
    SCOPED_TRACE(path);
    auto r = order_prepare_audio(env, path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_api_code(r.error(), "order.path_not_granted")) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(scratch()));
  EXPECT_EQ(env.busy->snapshot(), std::vector<busy::BusySnapshot>{});
}

TEST_F(OrderExtractTest, NameThatIsNotUtf8) {
  // The page was shown the repaired name; the tools get the real bytes, and a result that points
  // at the source names it as the page does.
  const fs::path odd_video = dir / "t\xff.mkv";
  const fs::path odd_mp3 = dir / "s\xff.mp3";
  fs::copy_file(talk, odd_video);
  ASSERT_TRUE(
      ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", odd_mp3.string()}));
  granted_paths::grant(odd_video, granted_paths::Kind::Opened);
  granted_paths::grant(odd_mp3, granted_paths::Kind::Opened);

  auto video = order_prepare_audio(env, (dir / "t\xEF\xBF\xBD.mkv").string());
  ASSERT_TRUE(video.ok()) << video.error().message();
  EXPECT_EQ(video.value().action, ExtractionAction::Extracted) << video.value().reason.value_or("");
  EXPECT_EQ(fs::path(video.value().new_path).filename(), "audio.aac");

  const std::string shown = (dir / "s\xEF\xBF\xBD.mp3").string();
  auto mp3 = order_prepare_audio(env, shown);
  ASSERT_TRUE(mp3.ok()) << mp3.error().message();
  EXPECT_EQ(mp3.value(), (ExtractionResult{.action = ExtractionAction::Skipped,
                                           .new_path = shown,
                                           .new_size_bytes = std::nullopt,
                                           .reason = "already_target_format"}));
  EXPECT_NO_THROW(json::write_record(mp3.value()).dump());
}

TEST_F(OrderExtractTest, ScratchFolderThatCannotBeMade) {
  granted_paths::grant(talk, granted_paths::Kind::Opened);
  mk::testing::write_text(env.data_dir, "a file where the data folder should be");
  auto r = order_prepare_audio(env, talk.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
  EXPECT_EQ(r.error().text().rfind("Failed to create scratch dir: ", 0), 0u) << r.error().text();
  EXPECT_EQ(env.busy->snapshot(), std::vector<busy::BusySnapshot>{});  // no entry was made
}

TEST_F(OrderExtractTest, SignOutCancelsARunningExtraction) {
  // A stand-in "ffmpeg" that tells it has started and then never ends; the real "ffprobe".
  mk::testing::TempDir tools;
  fs::create_symlink(media::sidecar::command_for("ffprobe")->program, tools / "ffprobe");
  const fs::path started = tools / "started";
  mk::testing::write_text(tools / "ffmpeg",
                          "#!/bin/sh\n: > '" + started.string() + "'\nexec sleep 1000\n");
  ::chmod((tools / "ffmpeg").c_str(), 0755);
  media::sidecar::set_tools_dir(tools.path());
  granted_paths::grant(talk, granted_paths::Kind::Opened);

  Result<ExtractionResult> result = AppError::internal("not run");
  std::atomic<bool> done = false;
  std::thread worker([&] {
    result = order_prepare_audio(env, talk.string());
    done = true;
  });
  while (!fs::exists(started) && !done) std::this_thread::sleep_for(5ms);
  if (done) {
    worker.join();
    FAIL() << "ended before the tool started";
  }
  const auto listed = env.busy->snapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, busy::BusyKind::FileImport);
  EXPECT_TRUE(listed[0].cancellable);
  EXPECT_EQ(env.busy->cancel_soft(), 1u);
  worker.join();

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), ExtractionResult::failed(talk, "cancelled"));
  EXPECT_EQ(env.busy->snapshot(), std::vector<busy::BusySnapshot>{});
  EXPECT_TRUE(fs::is_empty(scratch()));  // the bucket went with the tool
}

}  // namespace
}  // namespace mk::commands::order

// Sending a recording, end to end: the real program under a private Xvfb, D-Bus session, Secret
// Service and PulseAudio daemon, against the backend test server. A recording is stopped with
// "send", its chunks go up, the backend's order is followed until the draft is completed; a
// program killed in the middle of an upload is started again and the upload resumes from the
// chunks the backend holds, without sending one twice.
//
// Everything is waited for through the backend's state, the draft's meta.json and the page, with
// generous overall limits; nothing depends on how fast the machine runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/e2e/recording_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1048576;

// Polls `holds` every 50 ms, at most `timeout`; `poke`, when given, runs every `poke_every`.
bool poll(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
          const std::function<void()>& poke = nullptr,
          std::chrono::milliseconds poke_every = std::chrono::seconds(3)) {
  const auto deadline = SteadyClock::now() + timeout;
  auto next_poke = SteadyClock::now() + poke_every;
  while (!holds()) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    if (poke && now >= next_poke) {
      poke();
      next_poke = now + poke_every;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SendingEndToEnd : public RecordingEndToEnd {
 protected:
  // The draft's meta.json once `holds` accepts it (a discarded value when it never did).
  json wait_meta(const fs::path& dir, const std::function<bool(const json&)>& holds,
                 std::chrono::milliseconds timeout, const std::function<void()>& poke = nullptr) {
    json seen;
    const bool reached = poll(
        [&] {
          seen = read_meta(dir);
          return !seen.is_discarded() && holds(seen);
        },
        timeout, poke);
    return reached ? seen : json(json::value_t::discarded);
  }

  // Every chunk of `identifier` from 1 to `total` arrived exactly once.
  void expect_each_chunk_once(const std::string& identifier, std::uint32_t total) {
    for (std::uint32_t n = 1; n <= total; ++n) {
      EXPECT_EQ(backend_.chunk_receipts(identifier, n), 1) << "chunk " << n << " of " << total;
    }
  }

  static json save_options(const std::string& topic) {
    return {{"topic", topic}, {"language", "auto"}, {"speakers_count", -1}, {"denoiser", 0}};
  }
};

std::string status_of(const json& meta) { return meta.value("status", std::string()); }

// "Стоп и сохранить" sends the recording: every chunk reaches the backend once, the backend
// session of the recording is stopped once, one order is made, and the draft ends completed once
// the backend has processed it.
TEST_F(SendingEndToEnd, StoppedWithSendTheDraftIsSentOnceAndCompleted) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("send-"));
  // A backend recording session is made only for a recording with a target workspace; the
  // pages cannot pick one yet, so the user's own is made the default.
  const json targeted =
      command("recording_set_default_target", {{"orgGuid", "personal-" + std::to_string(demo_)}});
  ASSERT_FALSE(targeted.contains("error")) << targeted.dump();
  const std::string id = start_recording("send-");
  ASSERT_FALSE(id.empty());
  wait_recorded(3000);
  page("click('Стоп и сохранить'); return null;");
  const fs::path dir = draft_dir(id);
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(wait_file(dir / "meta.json"));
  // The finished recording, read before a later step may rename it after its title.
  const std::string file = read_text(dir / "recording.mp3");
  ASSERT_FALSE(file.empty());

  // Up and processed: the page's own follow-up may move the draft on; the settle command is
  // asked now and then as well, so the case does not hang on the page's timers.
  const json done = wait_meta(
      dir, [](const json& m) { return status_of(m) == "completed" || status_of(m) == "failed"; },
      180s, [&] { command("drafts_resolve_processing"); });
  ASSERT_FALSE(done.is_discarded()) << "the draft never settled: " << read_meta(dir).dump(2);
  screenshot("send-done");
  ASSERT_EQ(status_of(done), "completed") << done.dump(2);
  EXPECT_TRUE(done.value("order_code", json()).is_string()) << done.dump(2);

  const auto total = static_cast<std::uint32_t>((file.size() + kChunk - 1) / kChunk);
  EXPECT_EQ(done["upload"].value("total_chunks", 0u), total) << done.dump(2);
  expect_each_chunk_once(id, total);
  const auto held = backend_.assembled(id);
  ASSERT_TRUE(held.has_value()) << "the backend does not hold the whole file";
  EXPECT_TRUE(*held == file) << "the backend holds other bytes than the recording";
  EXPECT_EQ(backend_.orders().size(), 1u);

  // The recording's backend session: started once at the start, stopped once.
  const auto sessions = backend_.sessions_started();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(done.value("recording_session_id", json()), json(sessions.front())) << done.dump(2);
  EXPECT_EQ(backend_.session_stops(sessions.front()), 1);
}

// The program is killed while a draft is going up over a slow link: at the next start the
// interrupted draft is failed as "upload_interrupted", its row in the page's list of local drafts
// says so, and the retry sends only the chunks the backend lacks.
TEST_F(SendingEndToEnd, KilledDuringTheUploadTheRetryResumesWithoutSendingAChunkTwice) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("resume-"));
  const std::string id = start_recording("resume-");
  ASSERT_FALSE(id.empty());
  wait_recorded(2000);
  // Stopped without sending (the "save the audio" way), so the file can be made longer first.
  const json stopped = command(
      "recording_stop", {{"id", id}, {"saveOpts", save_options("Resume")}, {"submit", false}});
  ASSERT_EQ(stopped.value("value", json()), json(id)) << stopped.dump();
  const fs::path dir = draft_dir(id);
  ASSERT_FALSE(dir.empty());
  const json saved = wait_meta(
      dir, [](const json& m) { return status_of(m) == "recorded"; }, 60s);
  ASSERT_FALSE(saved.is_discarded()) << read_meta(dir).dump(2);

  // Four chunks: the recording repeated (still a valid MP3 stream) past three MiB.
  const fs::path recording = saved.value("file_path", std::string());
  const std::string once = read_text(recording);
  ASSERT_FALSE(once.empty());
  std::string longer;
  while (longer.size() <= 3 * kChunk + kChunk / 2) longer += once;
  longer.resize(3 * kChunk + kChunk / 2);
  write_text(recording, longer);
  constexpr std::uint32_t kTotal = 4;

  // A slow link: one chunk takes about four seconds. Killed as soon as the first is held.
  backend_.set_upload_rate(256 * 1024);
  const json submitted =
      command("drafts_submit", {{"id", id}, {"saveOpts", save_options("Resume")}});
  ASSERT_FALSE(submitted.contains("error")) << submitted.dump();
  ASSERT_TRUE(poll([&] { return backend_.chunk_receipts(id, 1) == 1; }, 120s))
      << "the first chunk never arrived";
  program_->kill(SIGKILL);
  ASSERT_TRUE(program_->wait_exit(30s).has_value());
  EXPECT_EQ(status_of(read_meta(dir)), "uploading");
  EXPECT_LT(backend_.chunk_receipts(id, kTotal), 1) << "the upload ended before the kill";
  backend_.set_upload_rate(0);

  // Started again, still signed in. The page's start-up check of the drafts fails the
  // interrupted draft; the local drafts screen shows it so, with its retry.
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(wait_for("present('[data-screen=\"main\"] .mk-sidebar')", 60s));
  const json failed = wait_meta(
      dir, [](const json& m) { return status_of(m) == "failed"; }, 60s);
  ASSERT_FALSE(failed.is_discarded()) << read_meta(dir).dump(2);
  EXPECT_EQ(failed.value("error_code", json()), json("upload_interrupted")) << failed.dump(2);
  run("need('[data-testid=\"nav-local\"]').click(); return null;");
  const std::string row = "[data-testid=\"draft-row\"][data-draft=\"" + id + "\"]";
  ASSERT_TRUE(wait_for("present('[data-scope=\"local\"] " + row + " [data-state=\"failed\"]')"));
  EXPECT_EQ(run("return need('" + row + " [data-state=\"failed\"]').textContent.trim();"),
            json("Загрузка прервана"));
  screenshot("resume-interrupted");

  // The row's retry: only what the backend lacks goes up, and the draft goes on to its order.
  run("[...need('" + row +
      "').querySelectorAll('button')].find((b) => b.textContent.trim() === 'Повторить').click(); "
      "return null;");
  ASSERT_TRUE(poll([&] { return backend_.assembled(id).has_value(); }, 180s))
      << "the retry did not finish the upload: " << read_meta(dir).dump(2);
  const json sent = wait_meta(
      dir,
      [](const json& m) { return status_of(m) == "processing" || status_of(m) == "completed"; },
      120s);
  ASSERT_FALSE(sent.is_discarded()) << read_meta(dir).dump(2);
  expect_each_chunk_once(id, kTotal);
  EXPECT_TRUE(*backend_.assembled(id) == longer) << "the backend holds other bytes";
  EXPECT_EQ(sent["upload"].value("total_chunks", 0u), kTotal);
  EXPECT_EQ(backend_.orders().size(), 1u);
  // The list follows: the row leaves the failure for the processing (or done) state.
  EXPECT_TRUE(wait_for("present('" + row + " [data-state=\"processing\"], " + row +
                       " [data-state=\"done\"]')"));
  screenshot("resume-sent");
}

}  // namespace
}  // namespace mk::testing

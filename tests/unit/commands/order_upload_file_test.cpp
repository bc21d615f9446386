// The import upload against the backend test server: chunk edges, resume, sign-out before a chunk
// and in a back-off pause, the files it refuses, and the scratch cleanup after success.
#include "commands/order/upload_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "core/granted_paths.hpp"
#include "fake_backend/fake_backend.hpp"
#include "media/scratch.hpp"
#include "rt/busy.hpp"
#include "rt/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::commands::order {
namespace {

namespace fs = std::filesystem;
// The chunk size the progress tables assume: a file of kMiB bytes is one chunk, and kMiB + 1 bytes
// is two chunks, the second holding a single byte.
constexpr std::uint64_t kMiB = 1048576;
// The log target whose messages are counted: a clean upload logs nothing here, and only an
// unreadable granted file logs one warning.
constexpr std::string_view kLog = "mirekoda_recorder::commands::order";

// Bytes that differ from chunk to chunk, so a chunk put in the wrong place shows.
std::string file_bytes(std::uint64_t size) {
  // A size of 0 yields an empty string, which the empty-file row uploads.
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) {
    // The low byte of i * 131 changes every byte, and i / kMiB * 7 shifts each chunk. Since
    // 1048576 * 131 is a multiple of 256, byte 0 of chunk 1 is 7 and byte 0 of chunk 2 is 14, so
    // swapped chunks assemble to different bytes.
    bytes[i] = static_cast<char>((i * 131 + i / kMiB * 7) & 0xff);
  }
  return bytes;
}

// A manual clock that runs a hook when a cancellable pause (the network back-off) begins: the
// moment a sign-out lands "during the pause".
class PauseClock final : public rt::Clock {
 public:
  // Every plain clock call forwards to the manual clock, so time moves only when a test advances
  // it; only the cancellable pause is intercepted.
  std::chrono::steady_clock::time_point steady_now() const override { return manual.steady_now(); }
  std::chrono::system_clock::time_point system_now() const override { return manual.system_now(); }
  void sleep_for(std::chrono::steady_clock::duration d) const override { manual.sleep_for(d); }
  bool sleep_for_cancellable(std::chrono::steady_clock::duration d,
                             const rt::CancellationToken& cancel) const override {
    // The hook runs before the pause starts, so a cancel_soft it performs is already set when the
    // manual clock's cancellable sleep checks the token.
    if (on_pause) on_pause();
    return manual.sleep_for_cancellable(d, cancel);
  }

  // Holds the time the tests advance; the busy registry is built on this same clock, so stale
  // entries appear only through manual.advance.
  rt::ManualClock manual;
  // Empty unless a test sets it; tests reset it after the send because the closure captures loop
  // locals by reference.
  std::function<void()> on_pause;
};

// One progress event as emitted: chunks done, total chunks and cumulative bytes sent. The
// defaulted == lets whole sequences be compared with EXPECT_EQ.
struct Progress {
  std::uint32_t n;
  std::uint32_t total;
  std::uint64_t bytes;
  friend bool operator==(const Progress&, const Progress&) = default;
};

class OrderUploadFile : public ::testing::Test {
 protected:
  OrderUploadFile() {
    // Grants live in shared state outside the fixture, so they are cleared on construction and
    // again in the destructor to keep tests from seeing each other's picks.
    granted_paths::clear();
    const auto user = backend_.add_user("anna@example.com", "Anna");
    const auto pair = backend_.issue_tokens(user);
    // The backend's tokens are stored before the client is built, so every command runs as this
    // user.
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
    api::ApiClientOptions options;
    options.base_url = backend_.url();
    options.payment_base_url = backend_.url();
    options.proxy = std::make_shared<api::SystemProxy>(
        [] { return api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
    // The client sleeps through clock_, so a network back-off goes through sleep_for_cancellable
    // and its on_pause hook.
    options.clock = &clock_;
    env_.api = std::make_shared<api::ApiClient>(tokens_, std::move(options));
    env_.busy = busy::BusyRegistry::create(clock_.manual);
    env_.data_dir = data_.path();
    // Each emit must be order_upload_progress for row-1 with exactly these four keys in this
    // order. Because the other values are copied from the payload itself, this check covers only
    // the name, the id and the key order.
    env_.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
      EXPECT_EQ(name, "order_upload_progress");
      EXPECT_EQ(payload.dump(),
                nlohmann::ordered_json({{"id", "row-1"},
                                        {"chunks_uploaded", payload["chunks_uploaded"]},
                                        {"total_chunks", payload["total_chunks"]},
                                        {"bytes_uploaded", payload["bytes_uploaded"]}})
                    .dump());
      const Progress e{payload["chunks_uploaded"].get<std::uint32_t>(),
                       payload["total_chunks"].get<std::uint32_t>(),
                       payload["bytes_uploaded"].get<std::uint64_t>()};
      // The hook is copied under the lock and called after it is released. A hook that calls
      // progress() or on_progress() would otherwise lock the non-recursive mu_ twice.
      std::function<void(const Progress&)> hook;
      {
        std::lock_guard lock(mu_);
        progress_.push_back(e);
        hook = on_progress_;
      }
      if (hook) hook(e);
    };
  }
  ~OrderUploadFile() override { granted_paths::clear(); }

  // A picked file of `size` bytes, granted as the open dialog would.
  fs::path picked(const std::string& name, std::uint64_t size) {
    const fs::path p = files_ / name;
    mk::testing::write_text(p, file_bytes(size));
    // Granting as Opened is what makes the path acceptable; a file that is written but never
    // granted is refused.
    granted_paths::grant(p, granted_paths::Kind::Opened);
    return p;
  }

  Status send(const fs::path& path, const std::string& identifier) {
    // The row id is fixed to row-1 to match the emit check, and the display name is the same for
    // every upload.
    return order_upload_file(env_, "row-1", path.string(), identifier, "talk.mp3");
  }

  std::vector<Progress> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  void clear_progress() {
    std::lock_guard lock(mu_);
    progress_.clear();
  }
  void on_progress(std::function<void(const Progress&)> hook) {
    std::lock_guard lock(mu_);
    on_progress_ = std::move(hook);
  }

  // Counts recorded calls of one method to the chunk endpoint. ChunkEdges expects one GET per
  // chunk, so an empty file makes none.
  std::size_t chunk_requests(const std::string& method) {
    std::size_t count = 0;
    for (const auto& r : backend_.requests()) {
      if (r.method == method && r.path == "/conference_order/upload_file") ++count;
    }
    return count;
  }

  // The id the registry gives its next entry: 1 when no entry was ever made.
  std::uint64_t next_busy_id() {
    // The probe entry is ended at once, so it leaves the registry as it was and only reveals the
    // next id.
    const auto id = env_.busy->insert(busy::BusyKind::Recording, std::chrono::seconds(1));
    env_.busy->end(id);
    return id;
  }

  // The backend is declared first, so it is destroyed last. env_ is declared after clock_ and
  // tokens_, so the client holding &clock_ is destroyed before them.
  mk::testing::FakeBackend backend_;
  mk::testing::LogCapture logs_;
  mk::testing::TempDir files_;
  mk::testing::TempDir data_;
  PauseClock clock_;
  std::shared_ptr<auth::TokenStore> tokens_ = std::make_shared<auth::TokenStore>();
  Env env_;

  std::mutex mu_;
  std::vector<Progress> progress_;                    // guarded by mu_
  std::function<void(const Progress&)> on_progress_;  // guarded by mu_
};

// Sizes at the chunk boundaries: zero bytes gives no events and no requests, and one byte past a
// chunk adds a second event whose byte count is kMiB + 1.
TEST_F(OrderUploadFile, ChunkEdges) {
  struct Row {
    const char* name;
    std::uint64_t size;
    std::vector<Progress> progress;
  };
  // For 3 * kMiB - 5 bytes the total is 3 chunks, and the final event reports 3145723 bytes.
  const Row rows[] = {
      {"empty", 0, {}},
      {"exactly one chunk", kMiB, {{1, 1, kMiB}}},
      {"one byte more", kMiB + 1, {{1, 2, kMiB}, {2, 2, kMiB + 1}}},
      {"three chunks", 3 * kMiB - 5, {{1, 3, kMiB}, {2, 3, 2 * kMiB}, {3, 3, 3 * kMiB - 5}}},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A distinct identifier per row keeps each row's chunks apart on the backend.
    const std::string identifier = "imp-" + std::to_string(++i);
    const fs::path p = picked(identifier + ".mp3", row.size);
    clear_progress();
    // Recorded requests are reset so that chunk_requests counts this row only.
    backend_.reset_observations();
    std::vector<std::vector<busy::BusySnapshot>> during;
    // Snapshots taken at each event show that the upload holds exactly one cancellable FileImport
    // entry while it sends; once the send returns, the registry must be empty.
    on_progress([&](const Progress&) { during.push_back(env_.busy->snapshot()); });

    ASSERT_TRUE(send(p, identifier).ok());
    EXPECT_EQ(progress(), row.progress);
    for (const auto& seen : during) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].kind, busy::BusyKind::FileImport);
      EXPECT_TRUE(seen[0].cancellable);
    }
    EXPECT_TRUE(env_.busy->snapshot().empty());
    EXPECT_EQ(chunk_requests("GET"), row.progress.size());
    // An empty upload produces no assembled file to compare.
    if (row.size > 0) {
      EXPECT_EQ(backend_.assembled(identifier), file_bytes(row.size));
    }
    EXPECT_TRUE(fs::exists(p)) << "a picked file is never deleted";
  }
  EXPECT_TRUE(logs_.messages_from(kLog).empty());
}

// The second send of the same identifier re-sends only the chunk the backend dropped. It still
// emits three events numbered from 1, with cumulative bytes, as if every chunk had been sent.
TEST_F(OrderUploadFile, ResumeSkipsHeldChunksYetReportsEachFromOne) {
  const fs::path p = picked("resume.mp3", 3 * kMiB);
  ASSERT_TRUE(send(p, "imp-resume").ok());
  backend_.drop_chunk("imp-resume", 2);
  clear_progress();

  ASSERT_TRUE(send(p, "imp-resume").ok());
  EXPECT_EQ(progress(), (std::vector<Progress>{{1, 3, kMiB}, {2, 3, 2 * kMiB}, {3, 3, 3 * kMiB}}));
  EXPECT_EQ(backend_.chunk_receipts("imp-resume", 1), 1);
  // Chunk 2 was received twice: once in the first send and once after the drop. Chunks 1 and 3
  // were received only once, so the second send skipped them.
  EXPECT_EQ(backend_.chunk_receipts("imp-resume", 2), 2);
  EXPECT_EQ(backend_.chunk_receipts("imp-resume", 3), 1);
  EXPECT_EQ(backend_.assembled("imp-resume"), file_bytes(3 * kMiB));
}

// Two moments of sign-out. In the first, cancel_soft runs in the event after chunk 2. In the
// second, chunk 3's body is cut and the cancel happens inside the back-off pause before its
// resend. Either way, chunk 3 is never received and chunk 4 is never sent.
TEST_F(OrderUploadFile, SignOutEndsTheUploadWithCancelled) {
  struct Row {
    const char* name;
    bool in_pause;  // else before chunk 3
    int chunk3_receipts;
  };
  const Row rows[] = {
      {"before the next chunk", false, 0},
      // Chunk 3's body is cut, so its resend waits in a network back-off pause.
      {"in a back-off pause", true, 0},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string identifier = "imp-cancel-" + std::to_string(++i);
    const fs::path p = picked(identifier, 4 * kMiB);
    std::size_t soft_cancelled = 0;
    on_progress([&](const Progress& e) {
      // Only the event after chunk 2 acts, so chunks 1 and 2 complete first.
      if (e.n != 2) return;
      if (row.in_pause) {
        backend_.cut_next_chunk_bodies(1);
      } else {
        // cancel_soft returns how many entries it cancelled; the expected 1 is the upload's own
        // entry.
        soft_cancelled = env_.busy->cancel_soft();
      }
    });
    clock_.on_pause = [&] {
      if (row.in_pause) soft_cancelled = env_.busy->cancel_soft();
    };

    const Status sent = send(p, identifier);
    // Both hooks capture this iteration's locals, so they are cleared before the next row and
    // before the assertions.
    on_progress(nullptr);
    clock_.on_pause = nullptr;
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(is_cancelled(sent.error())) << sent.error().message();
    EXPECT_EQ(soft_cancelled, 1u);
    EXPECT_TRUE(env_.busy->snapshot().empty());
    EXPECT_EQ(backend_.chunk_receipts(identifier, 3), row.chunk3_receipts);
    EXPECT_EQ(backend_.chunk_receipts(identifier, 4), 0);
  }
}

TEST_F(OrderUploadFile, TouchesItsBusyEntryBeforeEveryChunk) {
  const fs::path p = picked("slow.mp3", 3 * kMiB);
  std::vector<std::size_t> listed;
  on_progress([&](const Progress& e) {
    // The advance happens inside the first event, before the snapshot, so the first snapshot
    // already lacks the stale entry.
    if (e.n == 1) clock_.manual.advance(std::chrono::seconds(901));
    listed.push_back(env_.busy->snapshot().size());
  });
  ASSERT_TRUE(send(p, "imp-slow").ok());
  // 901 s without a touch make the entry stale; the next chunk's touch brings it back.
  EXPECT_EQ(listed, (std::vector<std::size_t>{0, 1, 1}));
}

// Five refused paths: only a granted path whose file is missing logs a warning. None of them
// creates a busy entry, sends a request or emits progress, and none deletes the unpicked file.
TEST_F(OrderUploadFile, RefusalsBeforeAnyBusyEntry) {
  const fs::path missing = files_ / "gone.mp3";
  // The path is granted, but no file is ever written there.
  granted_paths::grant(missing, granted_paths::Kind::Opened);
  const fs::path not_picked = files_ / "secret.txt";
  mk::testing::write_text(not_picked, "private");
  const fs::path saved_only = files_ / "saved.mp3";
  mk::testing::write_text(saved_only, "bytes");
  granted_paths::grant(saved_only, granted_paths::Kind::Saved);

  struct Row {
    const char* name;
    fs::path path;
    const char* code;
    std::size_t warnings;
  };
  const Row rows[] = {
      {"picked but missing", missing, "order.source_file_unreadable", 1},
      {"never picked", not_picked, "order.path_not_granted", 0},
      {"granted for saving only", saved_only, "order.path_not_granted", 0},
      {"relative text", fs::path("secret.txt"), "order.path_not_granted", 0},
      {"through the scratch folder's parent",
       media::scratch::scratch_dir(data_.path()) / ".." / ".." / not_picked.relative_path(),
       "order.path_not_granted", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Logs are cleared per row, so each row's warning count stands alone.
    logs_.clear();
    const Status sent = send(row.path, "imp-refused");
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(is_api_code(sent.error(), row.code)) << sent.error().message();
    const auto warnings = logs_.messages_from(kLog, logging::Level::Warn);
    ASSERT_EQ(warnings.size(), row.warnings);
    if (row.warnings == 1) {
      EXPECT_EQ(warnings[0],
                "order_upload_file: cannot open source file: No such file or "
                "directory (os error 2)");
    }
  }
  // The next id being 1 shows that none of the refused sends inserted an entry.
  EXPECT_EQ(next_busy_id(), 1u) << "no busy entry was ever made";
  EXPECT_EQ(chunk_requests("GET") + chunk_requests("POST"), 0u);
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(fs::exists(not_picked));
}

TEST_F(OrderUploadFile, ChunkThatCannotBeSentIsTheCommandsError) {
  const fs::path p = picked("refused.mp3", 2 * kMiB);
  // The presence check meets the fault too and the chunk is sent anyway; every post is refused.
  backend_.fail_next(400, 10, "/conference_order/upload_file");
  // The chunk post's failure is returned as an ordinary error, not as a cancellation. No chunk is
  // accepted, so no progress is emitted.
  const Status sent = send(p, "imp-refused");
  ASSERT_FALSE(sent.ok());
  EXPECT_FALSE(is_cancelled(sent.error()));
  EXPECT_TRUE(env_.busy->snapshot().empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(logs_.messages_from(kLog).empty()) << "a failed presence check is silent";
}

// After success, a scratch file inside a bucket folder is removed together with the emptied
// bucket, and a loose scratch file is removed while the scratch folder stays. A picked file
// outside scratch is kept.
TEST_F(OrderUploadFile, ScratchFileIsRemovedAfterItsUpload) {
  const fs::path scratch = media::scratch::scratch_dir(data_.path());
  const fs::path bucket = scratch / "0b6f1c9e-5b7d-4a57-9d3e-1f2a3b4c5d6e";
  fs::create_directories(bucket);
  const fs::path in_bucket = bucket / "audio.m4a";
  const fs::path direct = scratch / "loose.wav";
  const fs::path outside = picked("kept.mp3", kMiB + 7);
  mk::testing::write_text(in_bucket, file_bytes(kMiB + 3));
  // The loose scratch file is empty, so the removal also holds for a zero-byte upload.
  mk::testing::write_text(direct, file_bytes(0));

  // The scratch file was never granted, yet the send succeeds because the path lies inside the
  // scratch folder.
  ASSERT_TRUE(send(in_bucket, "imp-bucket").ok());
  EXPECT_FALSE(fs::exists(in_bucket));
  EXPECT_FALSE(fs::exists(bucket)) << "the emptied bucket goes with its file";
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_EQ(backend_.assembled("imp-bucket"), file_bytes(kMiB + 3));

  ASSERT_TRUE(send(direct, "imp-direct").ok());
  EXPECT_FALSE(fs::exists(direct));
  EXPECT_TRUE(fs::exists(scratch)) << "the scratch folder itself stays";

  ASSERT_TRUE(send(outside, "imp-outside").ok());
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(OrderUploadFile, FailedUploadKeepsTheScratchFile) {
  const fs::path bucket = media::scratch::scratch_dir(data_.path()) / "bucket";
  fs::create_directories(bucket);
  const fs::path extracted = bucket / "audio.wav";
  mk::testing::write_text(extracted, file_bytes(2 * kMiB));
  // The cancel happens on the first event, after chunk 1, so the 2 MiB upload stops before chunk 2
  // and ends cancelled.
  on_progress([&](const Progress&) { env_.busy->cancel_soft(); });
  const Status sent = send(extracted, "imp-kept");
  on_progress(nullptr);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(is_cancelled(sent.error())) << sent.error().message();
  EXPECT_TRUE(fs::exists(extracted)) << "kept, so a new call resumes";
}

TEST_F(OrderUploadFile, PickedFileWithANonUtf8NameIsReadByItsRealBytes) {
  // The name holds a byte that is not valid UTF-8; this real path is the one granted and written.
  const fs::path real = files_ / std::string("caf\xe9.mp3");
  mk::testing::write_text(real, file_bytes(1000));
  granted_paths::grant(real, granted_paths::Kind::Opened);
  // The shown name differs from the real one only where the invalid byte is replaced by U+FFFD's
  // UTF-8 bytes. The command still reads the granted file's real bytes.
  const std::string shown = (files_.path() / "caf\xef\xbf\xbd.mp3").string();
  ASSERT_TRUE(order_upload_file(env_, "row-1", shown, "imp-latin1", "talk.mp3").ok());
  EXPECT_EQ(backend_.assembled("imp-latin1"), file_bytes(1000));
}

}  // namespace
}  // namespace mk::commands::order

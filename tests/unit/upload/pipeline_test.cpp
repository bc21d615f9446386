// The upload pipeline against the backend test server: chunks, resume, faults in the middle of a
// run, sign-out, the limits, and the close of the backend recording session.
#include "upload/pipeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "api/recording_sessions.hpp"
#include "core/inflight.hpp"
#include "upload_rig.hpp"

namespace mk::upload {
namespace {

using testing::Draft;
using testing::DraftStatus;
using testing::Event;
using testing::kMiB;
using testing::recording_bytes;
using testing::UploadRig;

// These tests drive `upload_and_process` for drafts that the rig writes to disk, against the test
// backend. Each test reads the outcome from four places: the draft's metadata on disk, what the
// backend observed (chunk receipts, orders, requests), the events the pipeline emitted, and the
// captured logs. Faults and cancellations are injected from `on_event` hooks, which run on the
// pipeline's thread when a chunk is reported. Table-driven tests wrap each row in `SCOPED_TRACE`
// and clear the hook afterwards, because the hook captures the row by reference.
// `expect_held_once` is the shared check that each chunk arrived once and that the backend's file
// matches what was written.
class UploadPipeline : public UploadRig {
 protected:
  // Every chunk of `id` arrived exactly once and the backend holds the file as it is on disk.
  void expect_held_once(const Draft& d, std::uint32_t total) {
    // Chunk numbers start at 1 and run through `total`, so a draft of 4 chunks is checked for
    // receipts 1 to 4.
    for (std::uint32_t n = 1; n <= total; ++n) {
      EXPECT_EQ(backend_.chunk_receipts(d.id, n), 1) << "chunk " << n;
    }
    // `recording_bytes` is deterministic, so regenerating it from `size_bytes` gives exactly the
    // bytes `add_draft` wrote; a chunk placed at the wrong offset makes this comparison fail.
    EXPECT_EQ(backend_.assembled(d.id), recording_bytes(d.size_bytes));
  }
};

TEST_F(UploadPipeline, WholeDraftIsSentAndItsOrderFollowed) {
  struct Row {
    const char* name;
    int reads_until_processed;
    DraftStatus status;
  };
  const Row rows[] = {
      {"processed at the first read", 1, DraftStatus::Completed},
      {"still processing", 2, DraftStatus::Processing},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first row makes the order report processed on the first status read and expects
    // `Completed`; the second needs two reads and leaves the draft in `Processing`.
    backend_.set_reads_until_processed(row.reads_until_processed);
    clear_events();
    const std::string id = "draft-" + std::to_string(++i);
    // 3 MiB plus half a MiB makes 4 chunks: three full 1 MiB chunks and a last one of 524288
    // bytes. That gives the total of 3670016 bytes checked in the last progress event.
    const Draft d = add_draft(id, 3 * kMiB + kMiB / 2, [](Draft& x) { x.topic = "Weekly sync"; });
    run(id);

    const Draft after = on_disk(d);
    EXPECT_EQ(after.status, row.status) << after.error.value_or("");
    // The backend is not reset between rows, so orders accumulate: row i expects i orders, and
    // this row's order is the last one.
    ASSERT_EQ(backend_.orders().size(), static_cast<std::size_t>(i));
    EXPECT_EQ(after.order_code, backend_.orders().back());
    EXPECT_TRUE(after.conference_id.has_value());
    // The upload identifier is the draft id, all four chunk numbers are recorded, and the total is
    // 4.
    EXPECT_EQ(after.upload, (storage::drafts::UploadState{id, {1, 2, 3, 4}, 4}));
    expect_held_once(d, 4);
    EXPECT_EQ(backend_.process_calls(*after.order_code), 1);
    // The order's filename comes from the topic "Weekly sync", not from the draft's `filename`
    // ("draft-1.mp3"); the empty-recording test shows the filename being used when the topic is
    // empty.
    EXPECT_NE(backend_.create_requests().back().find(R"("filename":"Weekly sync.mp3")"),
              std::string::npos);

    const auto progress = events("upload-progress");
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[3].payload,
              nlohmann::json::parse(R"({"draft_id":")" + id +
                                    R"(","chunks_uploaded":4,"total_chunks":4,)"
                                    R"("bytes_uploaded":3670016})"));
    // The first progress event reports one full 1 MiB chunk, which confirms the chunk size the
    // totals above rely on.
    EXPECT_EQ(progress[0].payload["bytes_uploaded"], kMiB);
    const auto status = events("processing-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload["status"], "processing");
    EXPECT_EQ(status[0].payload["conference_id"], *after.conference_id);
    EXPECT_EQ(status[0].payload["order_code"], *after.order_code);
    // Both the busy registry and the in-flight claim must be released by the end of each run,
    // whatever its outcome.
    EXPECT_TRUE(busy_->snapshot().empty()) << "a busy entry outlived the run";
    EXPECT_FALSE(inflight::is_alive(id));
  }
  // The prefix names draft-1, so this checks one duration line for the first row only;
  // "local=60.0s" is the 60000 ms that `add_draft` sets by default.
  EXPECT_EQ(logs_.count_prefix("Duration diag for draft draft-1: local=60.0s"), 1u);
}

TEST_F(UploadPipeline, SignOutDuringTheLoopThenResumeSendsOnlyWhatIsMissing) {
  const Draft d = add_draft("d-resume", 4 * kMiB);
  on_event([this](const Event& e) {
    // Soft cancel fires right after chunk 2 is confirmed, so chunks 1 and 2 are on the server and
    // chunk 3 must never be posted.
    if (e.name == "upload-progress" && e.payload["chunks_uploaded"] == 2) busy_->cancel_soft();
  });
  run(d.id);

  Draft after = on_disk(d);
  EXPECT_EQ(after.status, DraftStatus::Failed);
  EXPECT_EQ(after.error, "Upload was interrupted");
  EXPECT_EQ(after.error_code, "upload_interrupted");
  EXPECT_EQ(logs_.count_exact("Upload pipeline for draft d-resume cancelled by logout"), 1u);
  EXPECT_TRUE(events("processing-status").empty());
  EXPECT_TRUE(backend_.orders().empty());
  EXPECT_EQ(backend_.chunk_receipts(d.id, 3), 0);
  EXPECT_TRUE(busy_->snapshot().empty());

  // The hook is removed so that the second run is not cancelled again.
  on_event(nullptr);
  clear_events();
  // The resume reads the state left by the first run. It posts only chunks 3 and 4, yet still
  // emits a progress event for each of the four chunks.
  run(d.id);
  after = on_disk(d);
  EXPECT_EQ(after.status, DraftStatus::Processing) << after.error.value_or("");
  EXPECT_EQ(after.upload, (storage::drafts::UploadState{d.id, {1, 2, 3, 4}, 4}));
  expect_held_once(d, 4);
  EXPECT_EQ(events("upload-progress").size(), 4u);
  EXPECT_EQ(
      logs_.count_exact("Upload complete for draft d-resume: sent=2 chunks, already on server=2"),
      1u);
}

TEST_F(UploadPipeline, BusyEntryLivesPerChunkNotPerUpload) {
  const Draft d = add_draft("d-slow", 3 * kMiB);
  std::vector<std::vector<busy::BusySnapshot>> seen;
  on_event([&](const Event& e) {
    if (e.name != "upload-progress") return;
    // The clock jumps while the busy entry is untouched, so the snapshot taken just below, at
    // chunk 1, already sees it as stale.
    if (e.payload["chunks_uploaded"] == 1) clock_.advance(std::chrono::seconds(901));
    seen.push_back(busy_->snapshot());
  });
  run(d.id);
  on_event(nullptr);
  // There is one snapshot per progress event, one for each of the three 1 MiB chunks.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].empty()) << "901 s without a touch make the entry stale";
  ASSERT_EQ(seen[1].size(), 1u) << "the next chunk's touch brought it back";
  EXPECT_EQ(seen[1][0].kind, busy::BusyKind::DraftUpload);
  EXPECT_TRUE(seen[1][0].cancellable);
  // The stale period mid-run does not stop the upload from finishing.
  EXPECT_EQ(on_disk(d).status, DraftStatus::Processing);
}

TEST_F(UploadPipeline, FaultsInTheMiddleAreRidden) {
  struct Row {
    const char* name;
    std::function<void()> fault;  // installed once chunk 2 is confirmed
    // Chunk posts the backend saw, resends included; none where it depends on whether the fault
    // meets a presence check running ahead or the post.
    std::optional<std::size_t> posts;
  };
  // The prefix limits the injected 5xx and 429 failures to chunk posts, so other requests pass
  // through.
  const std::string prefix = "/conference_order/upload_file";
  const std::string busy_body = R"({"detail":[{"key":"overloaded"}]})";
  // The baseline is 4 posts, one per chunk. Each extra post is a resend of chunk 3 after the
  // fault, for example 503 twice then success gives 4 + 2 = 6.
  const Row rows[] = {
      {"chunk body cut mid-way", [this] { backend_.cut_next_chunk_bodies(1); }, 5},
      // Kept with its answer lost: found by a presence check, not sent again.
      {"answer lost", [this] { backend_.lose_next_chunk_answers(1); }, 4},
      // Chunk 3 is posted three times.
      {"5xx", [&] { backend_.fail_next(503, 2, prefix, busy_body, "POST"); }, 6},
      {"429", [&] { backend_.fail_next(429, 2, prefix, "", "POST"); }, 6},
      // A presence check or the post meets the 498 first and refreshes; the rest go with the new
      // token.
      {"498", [this] { backend_.expire_access_token(access_token_); }, std::nullopt},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // 4 MiB minus 1000 bytes still makes 4 chunks; the last one is 1047576 bytes.
    const Draft d = add_draft("fault-" + std::to_string(++i), 4 * kMiB - 1000);
    // The lambda captures `row` by reference, which is why `on_event(nullptr)` clears it before
    // the loop moves to the next row.
    on_event([&](const Event& e) {
      if (e.name == "upload-progress" && e.payload["chunks_uploaded"] == 2) row.fault();
    });
    // Observations are reset so that the post count and the receipts cover only this row's run.
    backend_.reset_observations();
    run(d.id);
    on_event(nullptr);
    std::size_t posts = 0;
    for (const auto& r : backend_.requests()) {
      // Only POSTs to this exact path are counted, so the totals compare directly with the `posts`
      // column.
      if (r.method == "POST" && r.path == "/conference_order/upload_file") ++posts;
    }
    // Rows with no expected count (the 498 row) check only the final state below.
    if (row.posts) {
      EXPECT_EQ(posts, *row.posts);
    }

    const Draft after = on_disk(d);
    // Every fault row must end the same way as a clean run: Processing, all four chunks recorded,
    // and each chunk held once.
    EXPECT_EQ(after.status, DraftStatus::Processing) << after.error.value_or("");
    EXPECT_EQ(after.upload, (storage::drafts::UploadState{d.id, {1, 2, 3, 4}, 4}));
    expect_held_once(d, 4);
  }
}

TEST_F(UploadPipeline, ChunkThatCannotBeSentFailsTheDraftWithTheBackendsKey) {
  const Draft d = add_draft("d-refused", 2 * kMiB);
  // The rejection carries the key "file_rejected", which the draft must keep as its error code.
  backend_.fail_next(400, -1, "/conference_order/upload_file",
                     R"({"detail":[{"key":"file_rejected"}]})");
  run(d.id);
  const Draft after = on_disk(d);
  EXPECT_EQ(after.status, DraftStatus::Failed);
  EXPECT_EQ(after.error_code, "file_rejected");
  EXPECT_TRUE(backend_.orders().empty());
  const auto status = events("processing-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["status"], "failed");
  EXPECT_EQ(status[0].payload["error_code"], "file_rejected");
  // No order was created, so the failure event carries a null order code.
  EXPECT_EQ(status[0].payload["order_code"], nullptr);
  // One warning per run is expected however many presence checks fail.
  EXPECT_EQ(logs_.count_prefix("Chunk presence check failed for draft d-refused (chunk 1)"), 1u)
      << "the presence warning is logged once a run";
  EXPECT_TRUE(busy_->snapshot().empty());
}

TEST_F(UploadPipeline, DurationLimit) {
  struct Row {
    std::uint64_t duration_ms;
    DraftStatus status;
    std::optional<std::string> key;
  };
  const Row rows[] = {
      {18'000'000, DraftStatus::Processing, std::nullopt},
      {18'000'001, DraftStatus::Failed, "max_file_duration_exceeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.duration_ms);
    const std::string id = "long-" + std::to_string(row.duration_ms);
    const Draft d = add_draft(id, 1000, [&](Draft& x) { x.duration_ms = row.duration_ms; });
    backend_.reset_observations();
    run(id);
    const Draft after = on_disk(d);
    EXPECT_EQ(after.status, row.status);
    EXPECT_EQ(after.error_code, row.key);
    if (row.key) {
      // A refused draft is stopped before any chunk request and before any upload state is
      // written.
      EXPECT_EQ(backend_.count("/conference_order/upload_file"), 0u);
      EXPECT_EQ(after.upload, std::nullopt);
      // The log reports the draft's own duration next to the limit.
      EXPECT_EQ(logs_.count_exact("Draft long-18000001 is 18000001 ms long, over the 18000000 ms "
                                  "server limit — not uploading"),
                1u);
    }
  }
}

TEST_F(UploadPipeline, EmptyRecordingGoesStraightToItsOrder) {
  const Draft d = add_draft("d-empty", 0);
  run(d.id);
  const Draft after = on_disk(d);
  // Zero bytes gives zero chunks: an upload state with no chunk numbers and a total of 0, and no
  // progress events.
  EXPECT_EQ(after.upload, (storage::drafts::UploadState{d.id, {}, 0}));
  EXPECT_TRUE(events("upload-progress").empty());
  EXPECT_EQ(backend_.count("/conference_order/upload_file"), 0u);
  ASSERT_EQ(backend_.create_requests().size(), 1u);
  // The topic is empty here, so the order's filename falls back to the draft's filename.
  EXPECT_NE(backend_.create_requests().back().find(R"("filename":"d-empty.mp3")"),
            std::string::npos);
  // The test server, like the backend, has no file under an identifier that got no chunk.
  EXPECT_EQ(after.status, DraftStatus::Failed);
  // The order is still requested, and its failure key "file_not_uploaded" ends up on the draft.
  EXPECT_EQ(after.error_code, "file_not_uploaded");
}

TEST_F(UploadPipeline, DuplicateStartIsIgnored) {
  const Draft d = add_draft("d-1", 1000);
  {
    // Holding the claim in this scope makes the pipeline see the draft as already running.
    auto other = inflight::claim("d-1");
    run("d-1");
    EXPECT_EQ(logs_.count_exact(
                  "Upload pipeline for draft d-1 already running — duplicate start ignored"),
              1u);
    EXPECT_TRUE(inflight::is_alive("d-1")) << "the ignored start let the other claim go";
  }
  // The whole draft on disk must equal the one returned by `add_draft`: the ignored start changes
  // nothing, sends no request and emits no event.
  EXPECT_EQ(on_disk(d), d);
  EXPECT_EQ(backend_.requests().size(), 0u);
  EXPECT_TRUE(events("processing-status").empty());
}

TEST_F(UploadPipeline, UnknownDraftAndVanishingDraft) {
  // With no stored draft, the run only emits a processing-status event carrying the error.
  run("nobody");
  auto status = events("processing-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["error"], "Draft nobody not found");

  // Removed while its chunks go up: the next update fails and ends the run.
  clear_events();
  const Draft d = add_draft("d-gone", 2 * kMiB);
  on_event([this](const Event& e) {
    // The draft is removed at the first progress event. The result is discarded because only the
    // pipeline's reaction matters here.
    if (e.name == "upload-progress") (void)store_->remove("d-gone");
  });
  run(d.id);
  status = events("processing-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["error"], "Draft d-gone not found in cache");
  EXPECT_EQ(status[0].payload["order_code"], nullptr);
  // Exactly one progress event shows the run stopped after the first of the two chunks.
  EXPECT_EQ(events("upload-progress").size(), 1u);
  EXPECT_TRUE(backend_.orders().empty());
}

TEST_F(UploadPipeline, BillingSourceFallback) {
  struct Row {
    const char* name;
    bool with_session;
    const char* session_billing;
    bool fallback;
  };
  const Row rows[] = {
      {"session billed as upload", true, "upload", true},
      {"session billed as session", true, "recording_session", false},
      {"no session (billed as upload)", false, "recording_session", false},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_events();
    backend_.set_session_billing_source(row.session_billing);
    const std::string id = "bill-" + std::to_string(++i);
    const Draft d = add_draft(id, 1000, [&](Draft& x) {
      if (row.with_session) x.recording_session_id = "sess-" + x.id;
    });
    run(id);
    const Draft after = on_disk(d);
    EXPECT_EQ(after.status, DraftStatus::Processing) << after.error.value_or("");
    // With a session, the draft takes the session's billing source from the backend; without one
    // it is "upload".
    EXPECT_EQ(after.billing_source, row.with_session ? row.session_billing : "upload");
    const auto fallback = events("billing-source-fallback");
    // The fallback event fires only when a draft with a session ends up billed as "upload".
    EXPECT_EQ(fallback.size(), row.fallback ? 1u : 0u);
    if (row.fallback) EXPECT_EQ(fallback[0].payload, nlohmann::json({{"draft_id", id}}));
  }
}

TEST_F(UploadPipeline, BackendSessionIsStoppedOncePerRecording) {
  const std::string org = "personal-" + std::to_string(user_);
  // The stop of the recording closed session a already; the pipeline does not stop it again.
  auto started_a = api::recording_session_start(*api_, org, "rec-a");
  ASSERT_TRUE(started_a.ok()) << started_a.error().message();
  const std::string sa = started_a->session_id;
  // The session is closed before the pipeline runs. The stop count of 1 checked below proves the
  // run added no second stop.
  ASSERT_TRUE(close_recording_session_once(*api_, sa).ok());
  auto started_b = api::recording_session_start(*api_, org, "rec-b");
  ASSERT_TRUE(started_b.ok()) << started_b.error().message();
  const std::string sb = started_b->session_id;

  const Draft a = add_draft("rec-a", 1000, [&](Draft& x) { x.recording_session_id = sa; });
  run(a.id);
  EXPECT_EQ(on_disk(a).status, DraftStatus::Processing);
  EXPECT_EQ(backend_.session_stops(sa), 1);
  // The order is created with the session's id, even though the session is already closed.
  EXPECT_NE(backend_.create_requests().back().find(R"("recording_session_id":")" + sa),
            std::string::npos);

  // Two closes at once for session b: the backend hears one stop.
  std::thread other([&] { EXPECT_TRUE(close_recording_session_once(*api_, sb).ok()); });
  EXPECT_TRUE(close_recording_session_once(*api_, sb).ok());
  other.join();
  EXPECT_EQ(backend_.session_stops(sb), 1);
  EXPECT_FALSE(backend_.session_active(sb));
}

TEST_F(UploadPipeline, SessionThatCannotBeClosedFailsBeforeTheOrder) {
  const Draft d = add_draft("d-sess", 1000, [](Draft& x) { x.recording_session_id = "s-stuck"; });
  // Both injected 500s are consumed by the first run's stop and its single retry.
  backend_.fail_next(500, 2, "/recording_session/stop");
  run(d.id);
  const Draft after = on_disk(d);
  EXPECT_EQ(after.status, DraftStatus::Failed);
  // The order is never created, because the session close comes before it.
  EXPECT_TRUE(backend_.orders().empty());
  EXPECT_EQ(backend_.count("/recording_session/stop"), 2u) << "one retry, no more";

  // The close was not recorded as done: the next run stops the session (gone by now) and goes on.
  ASSERT_TRUE(store_->update(d.id, [](Draft& x) { x.status = DraftStatus::Failed; }).ok());
  // The injected failures are used up, so this run's stop goes through and the draft reaches
  // Processing.
  run(d.id);
  EXPECT_EQ(on_disk(d).status, DraftStatus::Processing) << on_disk(d).error.value_or("");
}

TEST_F(UploadPipeline, CloseCountsAGoneSessionAsClosed) {
  struct Row {
    const char* name;
    int status;
    const char* body;
    bool closed;
    std::size_t requests;
  };
  const Row rows[] = {
      {"not active", 400, R"({"detail":[{"key":"recording_session_not_active"}]})", true, 1},
      {"not found", 404, R"({"detail":[{"key":"recording_session_not_found"}]})", true, 1},
      {"404 without key", 404, "not json", true, 1},
      {"already active", 404, R"({"detail":[{"key":"recording_session_already_active"}]})", false,
       2},
      {"server error", 500, "{}", false, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.reset_observations();
    backend_.fail_next(row.status, 2, "/recording_session/stop", row.body);
    // `close_recording_session` is called directly, outside the pipeline, so the row's counts come
    // from this call alone.
    Status closed = close_recording_session(*api_, "s-1");
    EXPECT_EQ(closed.ok(), row.closed);
    EXPECT_EQ(backend_.count("/recording_session/stop"), row.requests);
    // Rows that end after one request leave one of the two injected failures unused; this call,
    // with a count of 0, is made before the next row injects its own.
    backend_.fail_next(200, 0, "/recording_session/stop");
  }
}

}  // namespace
}  // namespace mk::upload

/*
 * Runs a draft's upload from its chunks to its order and closes backend recording sessions at most
 * once per process. `upload_and_process` claims the draft in the in-flight set, and its inner
 * steps then: check the duration; register a cancellable busy entry; mark the draft Uploading;
 * open the file; reset its upload record; and send the chunks with hooks that batch confirmed
 * chunk numbers into the draft. After that the inner steps close the recording session, swap to an
 * order-submit busy entry, then create and attach the order, and hand over to `submit_order`. Any
 * error climbs back to the outer function, which logs it and reports the draft failed, except a
 * cancellation, whose interrupted mark is already written. Session closes share one process-wide
 * book of per-session records under a mutex and a condition variable.
 */
#include "upload/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/orders.hpp"
#include "api/recording_sessions.hpp"
#include "api/upload.hpp"
#include "core/inflight.hpp"
#include "core/logging.hpp"
#include "rt/busy.hpp"
#include "rt/cancel.hpp"
#include "storage/drafts.hpp"
#include "upload/chunks.hpp"
#include "upload/submit.hpp"

namespace mk::upload {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::upload";
// Lifetime of the busy entry held while chunks are sent (900 s, or 15 minutes).
constexpr auto kDraftUploadTtl = std::chrono::seconds(900);
// Lifetime of the busy entry held while the order is created and submitted.
constexpr auto kOrderSubmitTtl = std::chrono::seconds(60);
// Smallest gap between two writes of confirmed chunk numbers into the draft.
constexpr auto kConfirmedWriteEvery = std::chrono::milliseconds(250);

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

// The recording file, opened once; closed on every road out of the run.
Result<ChunkFile> open_recording(const std::string& path) {
  std::error_code ec;
  // `open` fills `ec` on failure, and that error is turned into an internal error carrying the
  // system's text.
  std::optional<ChunkFile> file = ChunkFile::open(path, ec);
  if (!file) {
    return AppError::internal(fmt::format("Failed to open recording file: {}", os_error_text(ec)));
  }
  // `ChunkFile` is move-only, so it is moved out of the optional.
  return std::move(*file);
}

// The interrupted mark of a cancelled run: "cancelled", or the marking's own error.
AppError interrupted(storage::drafts::DraftStore& store, const Draft& start_copy) {
  // If writing the interrupted mark fails, that error replaces "cancelled", so the outer report
  // then marks the draft failed with it.
  Status marked = mark_upload_interrupted(store, start_copy);
  if (!marked.ok()) return std::move(marked).error();
  return AppError::cancelled();
}

// The process-wide record of backend session closes.
struct CloseRecord {
  // True while one thread is inside `close_recording_session` for this id. Other callers wait
  // instead of starting a second stop.
  bool running = false;
  // Set only by a successful close. Once set, it stays set, because no code here erases a record.
  bool closed = false;
  std::uint64_t round = 0;  // closes finished so far
  // The error of the latest finished close when it failed. Waiters return it.
  std::optional<AppError> last_error;
};

struct CloseBook {
  std::mutex mu;
  std::condition_variable cv;
  // Records are created by `operator[]` on first use and are not removed. Because `std::map` nodes
  // are stable, a reference to a record stays valid across unlocks.
  std::map<std::string, CloseRecord, std::less<>> sessions;  // guarded by mu
};

CloseBook& close_book() {
  // A function-local static is built once, on first call, and its initialization is thread-safe.
  static CloseBook book;
  return book;
}

}  // namespace

nlohmann::ordered_json to_json(const UploadProgressPayload& payload) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["draft_id"] = payload.draft_id;
  j["chunks_uploaded"] = payload.chunks_uploaded;
  j["total_chunks"] = payload.total_chunks;
  j["bytes_uploaded"] = payload.bytes_uploaded;
  return j;
}

// Two attempts at most. A success, or an answer that the session is not active or not found, ends
// with success at once. Otherwise the second failure is returned. For example, a first server
// error followed by NotFound gives success.
Status close_recording_session(const api::ApiClient& api, std::string_view session_id) {
  namespace rs = api::recording_sessions;
  std::optional<AppError> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status stopped = api::recording_session_stop(api, session_id);
    if (stopped.ok()) return ok_status();
    const rs::SessionApiError kind = rs::classify_session_error(stopped.error());
    // The backend no longer has an open session under this id: that is what closing wanted.
    if (std::holds_alternative<rs::NotActive>(kind) || std::holds_alternative<rs::NotFound>(kind) ||
        std::holds_alternative<rs::HttpNotFound>(kind)) {
      return ok_status();
    }
    last = std::move(stopped).error();
  }
  // The loop only gets here after two failures, and each one set `last`, so the dereference has a
  // value.
  return std::move(*last);
}

Status close_recording_session_once(const api::ApiClient& api, std::string_view session_id) {
  CloseBook& book = close_book();
  {
    // Checking and claiming the record happen under one lock, so exactly one caller becomes the
    // runner.
    std::unique_lock lock(book.mu);
    CloseRecord& rec = book.sessions[std::string(session_id)];
    if (rec.closed) return ok_status();
    if (rec.running) {
      // The round is noted before waiting. The runner bumps it once it finishes, which wakes
      // waiters that came in on that run and no earlier one.
      const std::uint64_t waited_round = rec.round;
      book.cv.wait(lock, [&] { return rec.round != waited_round; });
      if (rec.closed) return ok_status();
      // A finished run that did not close always stored its error, so a waiter takes the runner's
      // failure and does not retry itself. A later caller, arriving when nothing is running, tries
      // again.
      return *rec.last_error;
    }
    rec.running = true;
  }
  // The network call runs without the lock, so closes of other sessions and readers of the book
  // are not held up.
  Status result = close_recording_session(api, session_id);
  {
    std::lock_guard lock(book.mu);
    CloseRecord& rec = book.sessions[std::string(session_id)];
    rec.running = false;
    // A failed run leaves `closed` false, which lets the next caller retry.
    rec.closed = result.ok();
    rec.last_error = result.ok() ? std::nullopt : std::optional<AppError>(result.error());
    ++rec.round;
  }
  // The notify comes after the lock is released, and it wakes every waiter of every session, each
  // of which checks its own round.
  book.cv.notify_all();
  return result;
}

Status upload_and_process_inner(const api::ApiClient& api, storage::drafts::DraftStore& store,
                                const std::shared_ptr<busy::BusyRegistry>& busy,
                                const std::string& draft_id, const Emit& emit) {
  std::optional<Draft> found = store.get(draft_id);
  if (!found) return AppError::internal(fmt::format("Draft {} not found", draft_id));
  const Draft draft = std::move(*found);

  // Strictly greater, so a draft of exactly 18,000,000 ms (5 hours) is sent. This refusal happens
  // before any status change, and the outer report stores this code as the draft's error key.
  if (draft.duration_ms > kMaxDraftDurationMs) {
    MK_LOG_WARN(kLog, "Draft {} is {} ms long, over the {} ms server limit — not uploading",
                draft_id, draft.duration_ms, kMaxDraftDurationMs);
    return AppError::api(ApiErrorCode("max_file_duration_exceeded"));
  }

  rt::CancellationToken token;
  // The token given to the busy entry is the one `send_chunks` watches, so ending the entry from
  // the registry's side stops the chunk loop.
  std::optional<busy::BusyGuard> entry =
      busy::BusyGuard::begin(busy, busy::BusyKind::DraftUpload, kDraftUploadTtl, token);

  // Uploading is written before the file is opened, so an unreadable file still passes through the
  // failure report.
  MK_TRY_STATUS(store.update(draft_id, [](Draft& d) { d.status = DraftStatus::Uploading; }));

  MK_TRY(ChunkFile file, open_recording(draft.file_path));
  MK_TRY(const std::uint64_t size, file.size());
  const std::uint32_t total = api::chunk_count(size);
  // Every run starts its record afresh; the resume point is what the backend holds.
  MK_TRY_STATUS(store.update(draft_id, [&](Draft& d) {
    // The chunk list starts empty under the identifier `draft_id`, with the total counted from the
    // current file size.
    d.upload = storage::drafts::UploadState{draft_id, {}, total};
  }));

  MK_LOG_INFO(kLog,
              "Upload start for draft {}: size={}B, chunks={}, identifier={}, "
              "local_duration={:.1f}s",
              draft_id, size, total, draft_id, static_cast<double>(draft.duration_ms) / 1000.0);

  // Only the first failed presence check of a run is logged. Later ones are silent.
  bool presence_warned = false;
  ChunkHooks hooks;
  hooks.before_chunk = [&](std::uint32_t) { entry->touch(); };
  hooks.presence_failed = [&](std::uint32_t n, const AppError& error) {
    if (presence_warned) return;
    presence_warned = true;
    MK_LOG_WARN(kLog,
                "Chunk presence check failed for draft {} (chunk {}), treating chunks as "
                "absent — all of them will be re-sent: {}",
                draft_id, n, error.message());
  };
  // Confirmed chunks go into the draft in batches, at most `kConfirmedWriteEvery` apart and at
  // the end: the resume point comes from the backend's presence answers, never from this list,
  // and a meta.json rewrite per chunk costs about as much as sending the chunk.
  std::vector<std::uint32_t> unwritten;
  // Measured from the start of the run, so the first batch waits at most one interval.
  auto last_write = api.clock().steady_now();
  const auto write_confirmed = [&]() -> Status {
    if (unwritten.empty()) return ok_status();
    last_write = api.clock().steady_now();
    // The batch is swapped out before the write, so a failed write drops that batch rather than
    // resending it. Numbers already in the list are skipped. A draft whose upload record is gone
    // is left alone.
    return store.update_unsynced(draft_id, [batch = std::exchange(unwritten, {})](Draft& d) {
      if (!d.upload) return;
      auto& list = d.upload->chunks_uploaded;
      for (const std::uint32_t n : batch) {
        if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
      }
    });
  };
  hooks.after_chunk = [&](std::uint32_t n, std::uint64_t confirmed) -> Status {
    unwritten.push_back(n);
    // The last chunk always forces a write, so a finished upload has a complete list. For example,
    // with 10 chunks and a write at chunk 6, chunks 7 to 10 go in together unless 250 ms pass
    // first.
    if (n == total || api.clock().steady_now() - last_write >= kConfirmedWriteEvery) {
      MK_TRY_STATUS(write_confirmed());
    }
    // `confirmed` counts the bytes of chunks 1 to n, including chunks found on the backend and not
    // sent.
    emit_quietly(emit, "upload-progress",
                 to_json(UploadProgressPayload{draft_id, n, total, confirmed}));
    return ok_status();
  };
  Result<ChunkTally> sent = send_chunks(api, file, size, draft_id, draft.filename, token, hooks);
  if (!sent.ok()) {
    // What was confirmed before the stop is kept; the stop's own error is the one reported.
    (void)write_confirmed();
    // A cancelled send becomes the interrupted mark, based on the draft as first read.
    if (is_cancelled(sent.error())) return interrupted(store, draft);
    return std::move(sent).error();
  }
  const std::uint32_t on_server = sent.value().held;

  MK_LOG_INFO(kLog, "Upload complete for draft {}: sent={} chunks, already on server={}", draft_id,
              total - on_server, on_server);

  if (draft.recording_session_id) {
    // The session is closed before the order exists. A close failure ends the run here, and no
    // order is created.
    MK_TRY_STATUS(close_recording_session_once(api, *draft.recording_session_id));
  }

  // From here on sign-out cannot stop the run.
  entry.reset();
  busy::BusyGuard submit_entry =
      busy::BusyGuard::begin(busy, busy::BusyKind::OrderSubmit, kOrderSubmitTtl);

  // A draft with a topic names its order after it. For example, topic "Weekly" gives "Weekly.mp3",
  // and a draft with an empty topic keeps its local filename.
  const std::string order_filename =
      draft.topic.empty() ? draft.filename : fmt::format("{}.mp3", draft.topic);
  MK_LOG_INFO(kLog, "Creating order for draft {}: order_filename={}, local_file={}, identifier={}",
              draft_id, debug_quote(order_filename), debug_quote(draft.filename),
              debug_quote(draft_id));

  api::models::OrderFile order_file;
  order_file.language = draft.language;
  order_file.speakers_count = draft.speakers_count;
  order_file.denoiser = draft.denoiser;
  order_file.filename = order_filename;
  order_file.identifier = draft_id;
  order_file.recording_session_id = draft.recording_session_id;
  MK_TRY(std::string order_code,
         api::create_order(api, api::models::CreateOrderRequest{{std::move(order_file)}}));

  // The order code is stored before attaching, so if a later step fails, the draft still holds the
  // order for reprocessing.
  MK_TRY_STATUS(store.update(draft_id, [&](Draft& d) {
    d.order_code = order_code;
    d.status = DraftStatus::Processing;
  }));

  MK_TRY(std::optional<std::string> billing_source, api::attach_order(api, order_code));
  MK_TRY_STATUS(store.update(draft_id, [&](Draft& d) { d.billing_source = billing_source; }));
  // The event is sent only when the draft has a recording session and the backend answered with
  // the source "upload". A missing source compares unequal and sends nothing.
  if (draft.recording_session_id && billing_source == "upload") {
    emit_quietly(emit, "billing-source-fallback", nlohmann::ordered_json{{"draft_id", draft_id}});
  }

  return submit_order(draft_id, draft, order_code, api, store, emit);
}

void upload_and_process(std::shared_ptr<api::ApiClient> api,
                        std::shared_ptr<storage::drafts::DraftStore> store,
                        std::shared_ptr<busy::BusyRegistry> busy, const std::string& draft_id,
                        const Emit& emit) {
  Status result = ok_status();
  {
    // The claim lives only inside this block, so it is released before the failure report below. A
    // duplicate start returns without reporting anything.
    std::optional<inflight::InflightGuard> claim = inflight::claim(draft_id);
    if (!claim) {
      MK_LOG_WARN(kLog, "Upload pipeline for draft {} already running — duplicate start ignored",
                  draft_id);
      return;
    }
    result = upload_and_process_inner(*api, *store, busy, draft_id, emit);
  }
  if (result.ok()) return;
  // A cancellation already wrote the interrupted mark in the inner run, so it is only logged here.
  if (is_cancelled(result.error())) {
    MK_LOG_INFO(kLog, "Upload pipeline for draft {} cancelled by logout", draft_id);
    return;
  }
  MK_LOG_ERROR(kLog, "Upload pipeline failed for draft {}: {}", draft_id, result.error().message());
  report_failure(*store, emit, draft_id, result.error());
}

}  // namespace mk::upload

/*
 * Uploads a file in resumable chunks to one endpoint. `chunk_count` gives the number of parts.
 * `check_chunk` asks the backend whether a part is already held, and `upload_chunk` sends one part
 * as a multipart form. `upload_chunk` runs its own loop of retries instead of the shared send.
 * Network failures retry with growing pauses until about two minutes have passed, after first
 * asking whether the chunk arrived anyway. A 498 refreshes the token up to twice, a 2xx ends the
 * loop, and any other status gets at most two resends.
 */
#include "api/upload.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "api/ids.hpp"
#include "auth/token_store.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"
#include "rt/clock.hpp"

namespace mk::api {
namespace {

// Logging target of this file's lines.
constexpr std::string_view kLog = "mirekoda_recorder::api::upload";
// Both the presence question and the chunk upload use this one path, told apart by method and
// query.
constexpr std::string_view kUploadPath = "/conference_order/upload_file";

// Network failures are retried until this much time has passed since the chunk's first send.
constexpr auto kNetworkGiveUp = std::chrono::seconds(119);
// A third 498 in one call ends it as unauthorized.
constexpr int kMaxRefreshes = 2;
// A third failing status ends the call with that status's error.
constexpr int kMaxStatusRetries = 2;

// `digits` lowercase hex digits, four bits of a 64-bit draw each, so 32 digits take two draws; the
// generator is seeded once per thread.
std::string random_hex(std::size_t digits) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  // The inner loop stops mid-draw once enough digits are in, so any count, odd ones included,
  // comes out exact.
  while (out.size() < digits) {
    std::uint64_t v = rng();
    for (int i = 0; i < 16 && out.size() < digits; ++i, v >>= 4) out += kHex[v & 0xF];
  }
  return out;
}

// The part header's quoted file name: a quote or a line break would end the header early, so
// they are escaped as browsers do; everything else goes as it is.
std::string quoted_filename(std::string_view name) {
  // Only these three bytes change; a name of plain text comes out equal to the input.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// The chunk presence question: the answer when it is 200, 404 or another 2xx.
Result<bool> presence(const ApiClient& client, const std::string& path) {
  // Goes through `send_with_refresh`, so a 498 here is refreshed like any shared send.
  auto response = client.send_with_refresh([&path](const ApiClient& c) { return c.get(path); });
  // Any 2xx answers; only 200 counts as held, so a 204 reads as not held.
  if (response.ok()) return response->status == 200;
  const AppError& e = response.error();
  // A 404 reaches here as an "api.http_error" whose "status" param is "404", and means the chunk
  // is not held.
  if (is_api_code(e, "api.http_error")) {
    const auto& params = e.api_code().params();
    const auto status = params.find("status");
    if (status != params.end() && status->second == "404") return false;
  }
  // Every other error is returned unchanged.
  return std::move(response).error();
}

// The chunk number and identifier go into the query; callers pass an identifier already through
// `id_segment`.
std::string presence_path(std::uint32_t chunk_number, const std::string& identifier) {
  return fmt::format("{}?resumableChunkNumber={}&resumableIdentifier={}", kUploadPath, chunk_number,
                     identifier);
}

}  // namespace

// Ceiling division: a size one byte past a multiple of `kChunkSize` needs one more chunk, and size
// 0 gives 0 chunks.
std::uint32_t chunk_count(std::uint64_t size) {
  return static_cast<std::uint32_t>((size + kChunkSize - 1) / kChunkSize);
}

Result<bool> check_chunk(const ApiClient& client, std::uint32_t chunk_number,
                         std::string_view identifier) {
  // A refused identifier ends the call before any request.
  MK_TRY(std::string id, id_segment(identifier));
  return presence(client, presence_path(chunk_number, id));
}

// Returns only the frame around the bytes, so the caller can send them from their own buffer
// without copying.
ChunkFrame chunk_form_frame(std::string_view bytes, std::string_view filename) {
  std::string boundary;
  do {
    // Redrawn until the boundary does not occur in the data, since the data may not contain the
    // boundary.
    boundary = "mk-chunk-" + random_hex(32);
  } while (bytes.find(boundary) != std::string_view::npos);
  ChunkFrame frame;
  frame.head =
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n\r\n",
                  boundary, quoted_filename(filename));
  frame.tail = fmt::format("\r\n--{}--\r\n", boundary);
  frame.content_type = "multipart/form-data; boundary=" + boundary;
  return frame;
}

// Joins head, bytes and tail into one buffer, reserved at once to the final size.
ChunkForm build_chunk_form(std::string_view bytes, std::string_view filename) {
  ChunkFrame frame = chunk_form_frame(bytes, filename);
  ChunkForm form;
  form.content_type = std::move(frame.content_type);
  form.body.reserve(frame.head.size() + bytes.size() + frame.tail.size());
  form.body.append(frame.head).append(bytes).append(frame.tail);
  return form;
}

Result<models::ChunkResponse> upload_chunk(const ApiClient& client, std::string bytes,
                                           std::uint32_t chunk_number, std::uint32_t total_chunks,
                                           std::string_view identifier, std::string_view filename,
                                           const rt::CancellationToken& cancel) {
  // The identifier is checked once, before the retry loop.
  MK_TRY(std::string id, id_segment(identifier));
  const std::string path = fmt::format(
      "{}?resumableTotalChunks={}&resumableChunkNumber={}&resumableIdentifier={}"
      "&resumableFilename={}",
      kUploadPath, total_chunks, chunk_number, id, percent::encode(filename));
  // The steady clock from the client times the network give-up; `started` marks the first send.
  const rt::Clock& clock = client.clock();
  const auto started = clock.steady_now();
  int status_retries = 0;
  int network_attempts = 0;
  // The three counters are separate: refreshes, network failures and bad statuses do not use up
  // each other's budget.
  int refreshes = 0;

  for (;;) {
    // The chunk goes out from its buffer between the form's head and tail: no copy per attempt.
    ChunkFrame frame = chunk_form_frame(bytes, filename);
    // The token as it stood before this send is kept, so a 498 can be matched to it by
    // `refresh_token_after`.
    const std::optional<std::string> sent_token = client.token_store()->get_access_token();
    auto request = client.post(path)
                       .body_pieces(std::move(frame.content_type), {frame.head, bytes, frame.tail})
                       .timeout(std::chrono::milliseconds(0))
                       .stall_timeout(client.chunk_stall_timeout());
    // Sent with `send_timed` on this client, not through `send_with_refresh`, so the status
    // handling below is all this loop's own.
    HttpResult result = client.send_timed(request);

    // Failures with no reply at all land here; failing statuses are handled below.
    if (!result.ok()) {
      const std::string error_text = result.error().chain();
      // The chunk may have arrived with only its answer lost: sending it again would store it
      // twice, so the backend is asked first.
      if (auto held = presence(client, presence_path(chunk_number, id)); held.ok() && *held) {
        // A presence question that fails, or says not held, counts as a network failure and leads
        // to a resend.
        MK_LOG_INFO(kLog, "chunk {}/{}: held by the backend after a lost answer", chunk_number,
                    total_chunks);
        return models::ChunkResponse{static_cast<std::int32_t>(chunk_number),
                                     static_cast<std::int32_t>(total_chunks)};
      }
      // Counted only after the presence check, so a chunk found held ends the call before the
      // count grows.
      ++network_attempts;
      const auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - started);
      // Whole seconds are compared, so it gives up only once 120 seconds have passed: 119.9
      // truncates to 119.
      if (waited > kNetworkGiveUp) {
        MK_LOG_WARN(kLog, "chunk {}/{}: network still down after {} attempts — giving up: {}",
                    chunk_number, total_chunks, network_attempts, error_text);
        return AppError::network(NetworkErrorKind::Other);
      }
      // The pause doubles from 2 seconds and stops at 15: attempt 1 waits 2s, 2 waits 4s, 3 waits
      // 8s, 4 and later wait 15s.
      const int pause_secs = std::min(1 << std::min(network_attempts, 10), 15);
      MK_LOG_WARN(kLog, "chunk {}/{}: network error (attempt {}), retry in {}s: {}", chunk_number,
                  total_chunks, network_attempts, pause_secs, error_text);
      // The pause ends early when `cancel` fires, and the call returns cancelled.
      if (!rt::sleep_for(clock, std::chrono::seconds(pause_secs), cancel)) {
        return AppError::cancelled();
      }
      continue;
    }

    // From here a reply with a status is in hand.
    HttpResponse response = std::move(result).response();
    const long status = response.status;
    // The refresh does not count against the network or status budgets, and the chunk is sent
    // again.
    if (status == 498) {
      if (refreshes >= kMaxRefreshes) return AppError::unauthorized();
      ++refreshes;
      MK_LOG_INFO(kLog, "chunk {}/{}: access token expired, refreshing", chunk_number,
                  total_chunks);
      // A failed refresh ends the upload with that error.
      MK_TRY_STATUS(client.refresh_token_after(sent_token));
      continue;
    }
    // Only a 2xx body is read as the chunk answer.
    if (status >= 200 && status <= 299) {
      auto reply = json::read_value<models::ChunkResponse>(response.body);
      // The parse error text is prefixed with "Parse error: ".
      if (!reply.ok()) return AppError::internal("Parse error: " + reply.error().text());
      return std::move(reply).value();
    }
    // Any other status, 429 included (its Retry-After is not read), is resent after a pause.
    AppError error =
        status == 401 ? AppError::unauthorized()
                      : AppError::api(ApiErrorCode("api.http_error")
                                          .with_param("status", std::to_string(status))
                                          .with_param("body", utf8::decode_lossy(response.body)));
    // The first bad status waits 1s (500ms × 2) and the second 2s (500ms × 4); the third returns
    // its error.
    ++status_retries;
    if (status_retries > kMaxStatusRetries) return error;
    // `clock.sleep_for` takes no cancellation token, so `cancel` is not watched during these
    // pauses.
    clock.sleep_for(std::chrono::milliseconds(500) * (1 << status_retries));
  }
}

}  // namespace mk::api

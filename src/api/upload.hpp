// api/upload.hpp: the resumable chunk upload on "/conference_order/upload_file".
//
// A file goes up in numbered chunks of `kChunkSize` bytes under an identifier the caller picks
// (a draft's id, or the page's value for an import). Callers walk the chunks in order, ask
// `check_chunk` first and send what the backend lacks:
//
//   for (std::uint32_t n = 1; n <= total; ++n) {
//     auto held = api::check_chunk(client, n, id);
//     if (held.ok() && *held) continue;
//     MK_TRY(auto reply, api::upload_chunk(client, read_chunk(n), n, total, id, name, token));
//   }
//
// Block their thread (the blocking pool). Pauses run on the client's clock, so tests move them
// with a manual clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/models/orders.hpp"
#include "core/error.hpp"
#include "rt/cancel.hpp"

namespace mk::api {

inline constexpr std::uint64_t kChunkSize = 1048576;

// (size + kChunkSize - 1) / kChunkSize; 0 for an empty file.
std::uint32_t chunk_count(std::uint64_t size);

// GET "/conference_order/upload_file?resumableChunkNumber={}&resumableIdentifier={}".
// True only for 200 (the backend holds the chunk); false for 404 and for any other 2xx (a 204
// does not prove the chunk is there); every other failure is the error.
Result<bool> check_chunk(const ApiClient& client, std::uint32_t chunk_number,
                         std::string_view identifier);

// A multipart/form-data body with one part "file" (the bytes, `filename` unencoded): the
// content type with its boundary, and the body.
struct ChunkForm {
  std::string content_type;
  std::string body;
};
ChunkForm build_chunk_form(std::string_view bytes, std::string_view filename);

// The same form without its bytes: what goes before and after them, with a boundary found in
// none of `bytes`. The body is `head`, the bytes, `tail`.
struct ChunkFrame {
  std::string content_type;
  std::string head;
  std::string tail;
};
ChunkFrame chunk_form_frame(std::string_view bytes, std::string_view filename);

// POST of one chunk with the retries of the protocol: network failures are retried after 2, 4,
// 8, 15, 15 ... s until 120 s have passed since the first send (the pause ends early with
// "cancelled" when `cancel` fires); 498 refreshes the token at most twice; any other error
// status is retried after 1 s and 2 s. A request fails only when no byte moved for 60 s.
Result<models::ChunkResponse> upload_chunk(const ApiClient& client, std::string bytes,
                                           std::uint32_t chunk_number, std::uint32_t total_chunks,
                                           std::string_view identifier, std::string_view filename,
                                           const rt::CancellationToken& cancel);

}  // namespace mk::api

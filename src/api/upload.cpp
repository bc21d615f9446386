#include "api/upload.hpp"

namespace mk::api {

std::uint32_t chunk_count(std::uint64_t size) {
  return static_cast<std::uint32_t>((size + kChunkSize - 1) / kChunkSize);
}

Result<bool> check_chunk(const ApiClient&, std::uint32_t, std::string_view) {
  return AppError::internal("chunk check is not built yet");
}

ChunkForm build_chunk_form(std::string_view, std::string_view) { return {}; }

Result<models::ChunkResponse> upload_chunk(const ApiClient&, std::string, std::uint32_t,
                                           std::uint32_t, std::string_view, std::string_view,
                                           const rt::CancellationToken&) {
  return AppError::internal("chunk upload is not built yet");
}

}  // namespace mk::api

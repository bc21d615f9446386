// commands/order/upload_file.hpp: one imported file sent to the backend in resumable chunks under
// the identifier the page chose, with "order_upload_progress" after every chunk.
//
// Blocks its thread (the blocking pool).
#pragma once

#include <cstdint>
#include <string>

#include "commands/order/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::commands::order {

struct UploadProgressPayload {
  std::string id;
  std::uint32_t chunks_uploaded = 0;  // the number of the chunk just handled, from 1
  std::uint32_t total_chunks = 0;
  std::uint64_t bytes_uploaded = 0;  // chunks 1..n

  friend bool operator==(const UploadProgressPayload&, const UploadProgressPayload&) = default;
};
MK_RECORD(UploadProgressPayload, MK_FIELD(id), MK_FIELD(chunks_uploaded), MK_FIELD(total_chunks),
          MK_FIELD(bytes_uploaded))

// Sends `path` (a file the user picked or dropped in this session, or one in the scratch folder)
// and removes it afterwards when it lies in the scratch folder.
Status order_upload_file(const Env& env, const std::string& id, const std::string& path,
                         const std::string& identifier, const std::string& filename);

}  // namespace mk::commands::order

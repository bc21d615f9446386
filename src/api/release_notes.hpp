// api/release_notes.hpp: the program's release notes, one page per call.
//
// Sent once, without the refresh on 498 and without the shared status mapping: every status
// outside 2xx is an Internal error naming it. Blocks its thread (the blocking pool).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/models/release_notes.hpp"
#include "core/error.hpp"

namespace mk::api {

// GET "/desktop/v1/release-notes?locale=..&skip=..&limit=..", the locale percent-encoded. Fails
// with Network (kind Other) for a transport failure before a 2xx head, Internal "release-notes
// HTTP 404 Not Found" for a status outside 2xx, Internal "parse release-notes: ..." for a body
// that fails after a 2xx head or is not a list of entries.
Result<std::vector<models::ReleaseNote>> release_notes(const ApiClient& client,
                                                       std::string_view locale, std::uint32_t skip,
                                                       std::uint32_t limit);

}  // namespace mk::api

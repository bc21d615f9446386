// The backend test server's routes of the recordings library (transcripts).
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> transcript_routes() { return {}; }

}  // namespace mk::testing

// The backend test server's routes of the recordings library (llm).
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> llm_routes() { return {}; }

}  // namespace mk::testing

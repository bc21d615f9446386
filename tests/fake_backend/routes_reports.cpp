// The backend test server's routes of the recordings library (reports).
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> report_routes() { return {}; }

}  // namespace mk::testing

// The backend test server's routes of the recordings library (library).
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> library_routes() { return {}; }

}  // namespace mk::testing

// The backend test server's routes of the cloud MCP access.
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> integration_routes() { return {}; }

}  // namespace mk::testing

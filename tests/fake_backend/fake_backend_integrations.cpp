// The backend test server's state of the cloud MCP access.
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {}  // namespace mk::testing

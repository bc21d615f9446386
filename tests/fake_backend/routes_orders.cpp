// The route rows of the chunk upload, the recording sessions, the orders, the workspaces and the
// recordings.
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> order_routes() { return {}; }

}  // namespace mk::testing

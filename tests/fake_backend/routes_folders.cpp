// The backend test server's routes of a workspace's folders and of moving recordings between them.
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> folder_routes() { return {}; }

}  // namespace mk::testing

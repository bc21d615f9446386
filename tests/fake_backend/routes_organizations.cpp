// The backend test server's routes of team workspaces: creation, renaming, invitations, members
// and usage. The list and the lookup of one stay with the order routes (routes_orders.cpp).
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> organization_routes() { return {}; }

}  // namespace mk::testing

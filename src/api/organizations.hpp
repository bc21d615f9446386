// api/organizations.hpp: the signed-in user's workspaces, as far as the drafts need them.
//
// Blocks its thread (the blocking pool); goes through the send-with-refresh pattern.
#pragma once

#include <vector>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "core/error.hpp"

namespace mk::api {

// GET "/organizations/my", in the backend's order. Internal "Parse error: {}".
Result<std::vector<models::Organization>> get_organizations(const ApiClient& client);

}  // namespace mk::api

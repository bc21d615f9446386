// api/organizations.hpp: the signed-in user's workspaces: the list and the lookup of one.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern. Nothing is
// cached: every call asks the backend anew.
#pragma once

#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "core/error.hpp"

namespace mk::api {

// GET "/organizations/my", in the backend's order; the body is logged at debug level, cut to 500
// bytes. Errors of the send unchanged (no business keys mapped); Internal "Parse /organizations/my
// error: {}" with the reader's description when any workspace in it does not read.
Result<std::vector<models::Organization>> get_organizations(const ApiClient& client);

// GET "/organizations/{guid}", the guid percent-encoded as one path segment (a UUID comes out
// unchanged). Errors of the send unchanged, an unknown workspace included ("api.http_error");
// Internal "Parse organization: error decoding response body" for a body that does not read.
Result<models::Organization> get_organization(const ApiClient& client, std::string_view guid);

// The log form of a reply body: at most `limit` bytes, cut back to the last whole UTF-8
// character.
std::string_view log_prefix(std::string_view text, std::size_t limit = 500);

}  // namespace mk::api

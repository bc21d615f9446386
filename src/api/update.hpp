// api/update.hpp: the backend's version policy (which version is the latest, which the least
// still allowed).
//
// Blocks its thread (the blocking pool). Sent once: no token refresh, no status mapping by the
// shared client and no request log line, so the update check stays quiet and fails open upstream.
#pragma once

#include <optional>
#include <string_view>

#include "api/client.hpp"
#include "api/models/update.hpp"
#include "core/error.hpp"

namespace mk::api {

// GET "/desktop/v1/version-policy?platform={}&version={}" (both percent-encoded). 404: nothing.
// A transport failure: Network(Other), but a body that fails after a 2xx head is Internal
// "read body: {}". Other statuses: Internal "version-policy HTTP {status} {reason}". A body that
// does not parse: Internal "parse version-policy: {}".
Result<std::optional<models::VersionPolicyResponse>> get_version_policy(const ApiClient& client,
                                                                        std::string_view platform,
                                                                        std::string_view version);

}  // namespace mk::api

/*
 * Reads the backend's version policy for a platform and version. The request is built by the
 * client but run straight on its pool, once. A 404 comes back as an empty optional, a 2xx body is
 * parsed as the policy, and every other outcome becomes an error.
 */
#include "api/update.hpp"

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"
#include "core/percent.hpp"
#include "core/utf8.hpp"

namespace mk::api {

Result<std::optional<models::VersionPolicyResponse>> get_version_policy(const ApiClient& client,
                                                                        std::string_view platform,
                                                                        std::string_view version) {
  // Encoded: a value is never read as more of the query.
  RequestBuilder builder =
      client.get(fmt::format("/desktop/v1/version-policy?platform={}&version={}",
                             percent::encode(platform), percent::encode(version)));
  // Straight to the pool: once, unlogged, without the shared mapping of statuses.
  HttpResult answer = client.api_pool()->execute(builder.request());
  // The pool's failure is turned into an error by `pool_failure` with "read body" as its context.
  if (!answer.ok()) return pool_failure(answer.error(), "read body");
  const HttpResponse& response = answer.response();
  // A 404 is not an error here: the caller gets no policy.
  if (response.status == 404) return std::optional<models::VersionPolicyResponse>();
  if (response.status < 200 || response.status > 299) {
    return AppError::internal(
        fmt::format("version-policy HTTP {}", auth::status_text(response.status)));
  }
  // The body is decoded lossily into text before the JSON read, so bytes that are not valid UTF-8
  // do not stop the read by themselves.
  auto policy = json::read_value<models::VersionPolicyResponse>(utf8::decode_lossy(response.body));
  if (!policy.ok()) {
    return AppError::internal(fmt::format("parse version-policy: {}", policy.error().text()));
  }
  return std::optional<models::VersionPolicyResponse>(std::move(policy).value());
}

}  // namespace mk::api

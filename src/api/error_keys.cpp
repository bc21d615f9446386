/*
 * Rewrites a backend business refusal into an area's own error code. Only an Api error coded
 * "api.http_error" with a "body" parameter is looked at, and the first table row whose key equals
 * the body's first business key wins.
 */
#include "api/error_keys.hpp"

#include <string>
#include <utility>

#include "api/client.hpp"

namespace mk::api {

AppError map_business_key(AppError error, std::span<const BusinessKeyRow> table) {
  if (error.kind() != AppError::Kind::Api) return error;
  const ApiErrorCode& code = error.api_code();
  if (code.code() != "api.http_error") return error;
  const auto body = code.params().find("body");
  if (body == code.params().end()) return error;
  const auto key = first_business_key(body->second);
  if (!key) return error;
  for (const BusinessKeyRow& row : table) {
    if (*key == row.key) return AppError::api(ApiErrorCode(std::string(row.code)));
  }
  return error;
}

}  // namespace mk::api

// api/error_keys.hpp: the backend's business error keys turned into the system's error codes.
//
// Each area has a table of key -> code; only an Api "api.http_error" that carries the failed
// reply's "body" is looked at, so transport, status, refresh and reading errors pass unchanged.
//
//   constexpr BusinessKeyRow kFolderKeys[] = {{"item_not_found", "folder_not_found"}};
//   return map_business_key(std::move(error), kFolderKeys);
#pragma once

#include <span>
#include <string_view>

#include "core/error.hpp"

namespace mk::api {

struct BusinessKeyRow {
  std::string_view key;   // the backend's key, compared whole and case-sensitively
  std::string_view code;  // the error code given instead, without parameters
};

// The first row whose key is the body's business key (`first_business_key`) gives a new Api error
// with the row's code and no parameters ("status" and "body" dropped); otherwise `error` as it was.
AppError map_business_key(AppError error, std::span<const BusinessKeyRow> table);

}  // namespace mk::api

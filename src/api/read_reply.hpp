// api/read_reply.hpp: a successful reply read into a record, as the page's commands report it.
//
// A reply that does not read is Internal "<what>: error decoding response body": the JSON
// reader's own detail stays out of the page's error.
//
//   MK_TRY(auto folder, read_reply<models::OrganizationFolder>(*response, "Parse created folder"));
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/http.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::api {

inline constexpr std::string_view kDecodeFailure = "error decoding response body";

// The body read as one `T` (white space around the value allowed, nothing after it).
template <class T>
Result<T> read_reply(const HttpResponse& response, std::string_view what) {
  auto read = json::read_value<T>(response.body);
  if (!read.ok()) {
    std::string text(what);
    text += ": ";
    text += kDecodeFailure;
    return AppError::internal(std::move(text));
  }
  return std::move(read).value();
}

}  // namespace mk::api

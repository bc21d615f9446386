// error_cases.hpp: the backend's failures as the tests of the error mappers write them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace mk::api::error_cases {

// "api.http_error" with its "status" and "body".
inline AppError http(std::string status, std::string body) {
  return AppError::api(ApiErrorCode("api.http_error")
                           .with_param("status", std::move(status))
                           .with_param("body", std::move(body)));
}

inline AppError code(const char* c) { return AppError::api(ApiErrorCode(c)); }

// {"detail":[{"key": k}]}
inline std::string key(std::string_view k) {
  return R"({"detail":[{"key":")" + std::string(k) + R"("}]})";
}

// The outcome of a call: "ok" or the error's diagnostic form.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().debug();
}

}  // namespace mk::api::error_cases

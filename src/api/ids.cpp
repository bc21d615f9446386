#include "api/ids.hpp"

#include "core/percent.hpp"

namespace mk::api {

Status check_identifier(std::string_view value) {
  bool refused = value.empty() || value == "." || value == "..";
  for (unsigned char c : value) refused = refused || c < 0x20 || c == 0x7F;
  if (refused) return AppError::api(ApiErrorCode("api.invalid_identifier"));
  return ok_status();
}

Result<std::string> id_segment(std::string_view value) {
  MK_TRY_STATUS(check_identifier(value));
  return percent::encode(value);
}

Result<std::string> id_query_value(std::string_view value) {
  if (value.empty()) return std::string();
  if (value == "." || value == "..") return std::string(value);
  return id_segment(value);
}

}  // namespace mk::api

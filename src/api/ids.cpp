#include "api/ids.hpp"

#include "core/percent.hpp"

namespace mk::api {

Status check_identifier(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      return AppError::api(ApiErrorCode("api.invalid_identifier"));
    }
  }
  return ok_status();
}

Result<std::string> id_segment(std::string_view value) {
  MK_TRY_STATUS(check_identifier(value));
  return percent::encode(value);
}

}  // namespace mk::api

/*
 * Checks identifiers from outside before they reach a request, and percent-encodes those that
 * pass. `id_query_value` also lets the empty and dot ids through, since in a query they lead
 * nowhere else.
 */
#include "api/ids.hpp"

#include "core/percent.hpp"

namespace mk::api {

Status check_identifier(std::string_view value) {
  bool refused =
      value.empty() || value == "." || value == ".." || value.size() > kMaxIdentifierBytes;
  // The loop stops at the first refused byte. Bytes 0x80 and above pass, so UTF-8 text is judged
  // only on its ASCII control bytes.
  for (std::size_t i = 0; i < value.size() && !refused; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    refused = c < 0x20 || c == 0x7F;
  }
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

#include "api/release_notes.hpp"

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"
#include "core/percent.hpp"

namespace mk::api {

Result<std::vector<models::ReleaseNote>> release_notes(const ApiClient& client,
                                                       std::string_view locale, std::uint32_t skip,
                                                       std::uint32_t limit) {
  // The locale comes from the page: encoded, it cannot add parameters or change the path.
  const std::string path = fmt::format("/desktop/v1/release-notes?locale={}&skip={}&limit={}",
                                       percent::encode(locale), skip, limit);
  const RequestBuilder request = client.get(path);
  // Once, unlogged: the notes are not worth a token refresh.
  HttpResult result = client.api_pool()->execute(request.request());
  if (!result.ok()) return pool_failure(result.error(), "parse release-notes");
  const HttpResponse& response = result.response();
  if (response.status < 200 || response.status > 299) {
    return AppError::internal(
        fmt::format("release-notes HTTP {}", auth::status_text(response.status)));
  }
  auto notes = json::read_value<std::vector<models::ReleaseNote>>(response.body);
  if (!notes.ok()) {
    return AppError::internal(fmt::format("parse release-notes: {}", notes.error().text()));
  }
  return std::move(notes).value();
}

}  // namespace mk::api

#include "api/conferences.hpp"

#include <fmt/format.h>

#include "api/ids.hpp"
#include "core/json.hpp"
#include "core/percent.hpp"

namespace mk::api {

Result<models::ConferencesPage> get_conferences(const ApiClient& client, std::string_view org_guid,
                                                const ConferencesQuery& query) {
  MK_TRY(std::string org, id_segment(org_guid));
  std::string path = fmt::format("/organizations/{}/transcripts?page={}&page_size={}", org,
                                 query.page, query.page_size);
  if (query.search) path += "&search=" + percent::encode(*query.search);
  if (query.folder_guid) {
    MK_TRY(std::string folder, id_segment(*query.folder_guid));
    path += "&folder_guid=" + folder;
  }
  if (query.root_only) path += "&root_only=true";
  auto response = client.send_with_refresh([&path](const ApiClient& c) { return c.get(path); });
  if (!response.ok()) return std::move(response).error();
  auto reply = json::read_value<models::ConferencesPage>(response->body);
  if (!reply.ok()) return AppError::internal("Parse error: " + reply.error().text());
  return std::move(reply).value();
}

Result<models::ConferenceFull> get_conference(const ApiClient& client,
                                              std::string_view conference_guid) {
  MK_TRY(std::string id, id_segment(conference_guid));
  auto response = client.send_with_refresh(
      [&id](const ApiClient& c) { return c.get("/get-conference?conference_id=" + id); });
  if (!response.ok()) return std::move(response).error();
  auto reply = json::read_value<models::ConferenceFull>(response->body);
  if (!reply.ok()) return AppError::internal("Parse error: " + reply.error().text());
  return std::move(reply).value();
}

}  // namespace mk::api

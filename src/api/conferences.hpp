// api/conferences.hpp: the recordings on the service, as far as the drafts need them.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "core/error.hpp"

namespace mk::api {

struct ConferencesQuery {
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  std::optional<std::string> search;
  std::optional<std::string> folder_guid;
  bool root_only = false;
};

// GET "/organizations/{org}/transcripts?page={}&page_size={}" with "&search=", "&folder_guid="
// and "&root_only=true" only when given. Internal "Parse error: {}" for an unreadable body.
Result<models::ConferencesPage> get_conferences(const ApiClient& client, std::string_view org_guid,
                                                const ConferencesQuery& query);

// GET "/get-conference?conference_id={}". Internal "Parse error: {}".
Result<models::ConferenceFull> get_conference(const ApiClient& client,
                                              std::string_view conference_guid);

}  // namespace mk::api

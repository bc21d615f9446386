// api/conferences.hpp: the user's recordings on the service: a page of a workspace's list, one
// recording in full, and the edits of one recording (topic, deletion, audio address, public link).
//
// The drafts reconciliation and the stale-draft check list and read recordings through the same
// calls as the page. Every call blocks its thread (the blocking pool) and goes through the
// send-with-refresh pattern. Identifiers from outside are percent-encoded (api/ids.hpp) wherever
// they enter a path or a query, so "&", "#" or "/" in one can never change what is asked.
//
//   ConferencesQuery q{.page = 1, .page_size = 20, .search = "weekly"};
//   MK_TRY(models::ConferencesPage page, api::get_conferences(client, org_guid, q));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "api/models/organizations.hpp"
#include "core/error.hpp"

namespace mk::api {

struct ConferencesQuery {
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  std::optional<std::string> search;       // an empty text is still a search
  std::optional<std::string> folder_guid;  // wins over root_only
  bool root_only = false;
};

// GET "/organizations/{org}/transcripts?page={}&page_size={}", then "&search=" (percent-encoded),
// then "&folder_guid=" or else "&root_only=true" when asked. Internal "Parse transcripts error: {}"
// for a reply that is not a page. Logs the reply's excerpt (debug), the counts (info) and the
// first five items (debug).
Result<models::ConferencesPage> get_conferences(const ApiClient& client, std::string_view org_guid,
                                                const ConferencesQuery& query);

// GET "/organizations/{org}/transcripts/search?search={}&page={}&page_size={}": the backend's
// full-text search over titles and transcripts, the workspace and the query percent-encoded (an
// empty query is still sent). Internal "Parse search: error decoding response body" for a reply
// that is not a page.
Result<models::ConferencesPage> search_conferences(const ApiClient& client,
                                                   std::string_view org_guid,
                                                   std::string_view query, std::uint32_t page,
                                                   std::uint32_t page_size);

// GET "/get-conference?conference_id={}". Internal "Parse error: error decoding response body".
Result<models::ConferenceFull> get_conference(const ApiClient& client,
                                              std::string_view conference_guid);

// POST "/conference/change_topic" with the query "conference_id" and "new_topic"; no body. The
// reply's body is not read.
Status edit_topic(const ApiClient& client, std::string_view conference_id, std::string_view topic);

// DELETE "/conference/delete?conference_id={}". The reply's body is not read.
Status delete_conference(const ApiClient& client, std::string_view conference_id);

// GET "/conference/{}/link": the "download_url" of the reply. Internal "Parse error: error
// decoding response body".
Result<std::string> get_audio_url(const ApiClient& client, std::string_view conference_id);

// POST "/conference/public-link" with the query "conference_id" and "regenerate" ("true" or
// "false"); no body. Errors of the send pass through `map_public_link_error`; a reply that is not
// a link is Internal "Parse public link: error decoding response body" (unmapped).
Result<models::PublicLink> enable_public_link(const ApiClient& client,
                                              std::string_view conference_id, bool regenerate);

// DELETE "/conference/public-link" with the query "conference_id"; errors through
// `map_public_link_error`. The reply's body is not read.
Status revoke_public_link(const ApiClient& client, std::string_view conference_id);

// The public links' refusals: an Api "api.http_error" whose body's first business key is
// "public_link_not_allowed", "item_not_found" or "not_enough_access_rights" becomes
// "public_link.not_allowed", "conference.not_found" or "not_enough_access_rights" (no
// parameters); every other error comes back unchanged.
AppError map_public_link_error(AppError error);

// GET "/organizations/{guid}/members" (the guid one encoded path segment), in the backend's
// order. Errors of the send unchanged: no business keys are mapped here. Internal "Parse
// organization members: error decoding response body" when any member does not read.
Result<std::vector<models::OrganizationMember>> get_organization_members(const ApiClient& client,
                                                                         std::string_view org_guid);

// `text` in the debug form of an optional text: None, or Some("...") with quotes, backslashes and
// control characters escaped. For the list's per-item log lines.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace mk::api

// api/folders.hpp: a workspace's folders: the list, the icon names, creation, changes, deletion
// and the bulk move of recordings, with the folder area's error mapper.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern. Guids are
// percent-encoded path segments (a UUID comes out unchanged; an empty guid, "." or "..", or one
// with a control character is refused as "api.invalid_identifier" before anything is sent);
// nothing is cached and nothing else is checked before sending: the backend decides. Every error
// of the send passes `map_folder_error`; a reply that does not read is Internal "<Parse text>:
// error decoding response body" ("error reading response body" when it broke off) and is not
// mapped.
//
//   MK_TRY(std::vector<models::OrganizationFolder> tree, api::folders::list_folders(client, org));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/models/folders.hpp"
#include "core/error.hpp"

namespace mk::api::folders {

// The folder area's refusals: an Api "api.http_error" whose body's first business key is in the
// table becomes that code, without parameters; every other error comes back unchanged. The HTTP
// status takes no part.
//   "folder_depth_exceeded", "folder_subtree_too_large", "folder_contains_processing_conferences",
//   "not_enough_access_rights"   -> the same text
//   "seat_required"              -> "subscription.seat_required"
//   "item_not_found"             -> "folder_not_found"
AppError map_folder_error(AppError error);

// GET "/organizations/{org}/folders": the flat list in the backend's order. "Parse folders: {}".
Result<std::vector<models::OrganizationFolder>> list_folders(const ApiClient& client,
                                                             std::string_view org_guid);

// GET "/organizations/folders/icons": the icon names in the backend's order. "Parse folder icons:
// {}".
Result<std::vector<std::string>> folder_icons(const ApiClient& client);

// POST "/organizations/{org}/folders" with the request as its body: the new folder. "Parse created
// folder: {}".
Result<models::OrganizationFolder> create_folder(const ApiClient& client, std::string_view org_guid,
                                                 const models::FolderCreateRequest& request);

// PATCH "/organizations/{org}/folders/{folder}" with the request as its body (the empty object
// when nothing is set): the folder as changed. "Parse updated folder: {}".
Result<models::OrganizationFolder> update_folder(const ApiClient& client, std::string_view org_guid,
                                                 std::string_view folder_guid,
                                                 const models::FolderPatchRequest& request);

// DELETE "/organizations/{org}/folders/{folder}?recursive=true|false" (the query always present).
// Any 2xx is success; the reply's body is not read.
Status delete_folder(const ApiClient& client, std::string_view org_guid,
                     std::string_view folder_guid, bool recursive);

// PATCH "/organizations/{org}/transcripts/folder" with {"conference_guids", "folder_guid"} (none:
// the top level, sent as null; an empty list is still sent). "Parse move result: {}".
Result<models::MoveResult> move_transcripts(const ApiClient& client, std::string_view org_guid,
                                            std::vector<std::string> conference_guids,
                                            std::optional<std::string> folder_guid);

}  // namespace mk::api::folders

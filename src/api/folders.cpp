/*
 * Builds each folder request's path from percent-encoded guid segments and sends it through the
 * refreshing send. The reply is then read whole as a model or, for deletion, ignored. Errors of
 * the send pass through the folder key table in `map_folder_error`, while a reply that fails to
 * decode comes back as the decoder's error, unmapped. Each request body is serialised once before
 * sending, so the resend after a token refresh carries the same bytes.
 */
#include "api/folders.hpp"

#include <functional>
#include <utility>

#include "api/error_keys.hpp"
#include "api/ids.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"

namespace mk::api::folders {
namespace {

// The keys are distinct, so row order does not change the result; the codes carry no parameters,
// so the original "status" and "body" are dropped.
constexpr BusinessKeyRow kFolderKeys[] = {
    {"folder_depth_exceeded", "folder_depth_exceeded"},
    {"folder_subtree_too_large", "folder_subtree_too_large"},
    {"folder_contains_processing_conferences", "folder_contains_processing_conferences"},
    {"not_enough_access_rights", "not_enough_access_rights"},
    {"seat_required", "subscription.seat_required"},
    {"item_not_found", "folder_not_found"},
};

// "/organizations/{org}/folders", the guid as one encoded segment.
Result<std::string> folders_path(std::string_view org_guid) {
  // A refused guid returns here, before anything is sent.
  MK_TRY(std::string org, id_segment(org_guid));
  return "/organizations/" + org + "/folders";
}

Result<std::string> folder_path(std::string_view org_guid, std::string_view folder_guid) {
  MK_TRY(std::string base, folders_path(org_guid));
  MK_TRY(std::string folder, id_segment(folder_guid));
  // Example: org "o1" and folder "f1" give "/organizations/o1/folders/f1".
  return base + "/" + folder;
}

// Sends the request `build` makes and reads its reply as one `T`; errors of the sending through
// the folder mapping, a reply that does not read as Internal "<what>: ...", unmapped.
template <class T>
Result<T> read_mapped(const ApiClient& client,
                      const std::function<RequestBuilder(const ApiClient&)>& build,
                      std::string_view what) {
  // `build` may run twice (the resend after a refresh), so the callers' lambdas capture only
  // values that stay alive and unchanged for the whole call.
  auto reply = send_read_whole(client, build);
  if (!reply.ok()) return map_folder_error(std::move(reply).error());
  // A decoding failure is returned as it is and never passes the folder mapping.
  return decode_reply<T>(*reply, what);
}

}  // namespace

AppError map_folder_error(AppError error) {
  return map_business_key(std::move(error), kFolderKeys);
}

Result<std::vector<models::OrganizationFolder>> list_folders(const ApiClient& client,
                                                             std::string_view org_guid) {
  MK_TRY(std::string path, folders_path(org_guid));
  return read_mapped<std::vector<models::OrganizationFolder>>(
      client, [&path](const ApiClient& c) { return c.get(path); }, "Parse folders");
}

Result<std::vector<std::string>> folder_icons(const ApiClient& client) {
  // Takes no guid, so this call cannot fail before sending.
  return read_mapped<std::vector<std::string>>(
      client, [](const ApiClient& c) { return c.get("/organizations/folders/icons"); },
      "Parse folder icons");
}

Result<models::OrganizationFolder> create_folder(const ApiClient& client, std::string_view org_guid,
                                                 const models::FolderCreateRequest& request) {
  MK_TRY(std::string path, folders_path(org_guid));
  // Serialised before the send so both sends carry the same text.
  const std::string body = json::to_json_text(request);
  return read_mapped<models::OrganizationFolder>(
      client,
      [&path, &body](const ApiClient& c) { return std::move(c.post(path).json_text(body)); },
      "Parse created folder");
}

Result<models::OrganizationFolder> update_folder(const ApiClient& client, std::string_view org_guid,
                                                 std::string_view folder_guid,
                                                 const models::FolderPatchRequest& request) {
  MK_TRY(std::string path, folder_path(org_guid, folder_guid));
  const std::string body = json::to_json_text(request);
  return read_mapped<models::OrganizationFolder>(
      client,
      [&path, &body](const ApiClient& c) { return std::move(c.patch(path).json_text(body)); },
      "Parse updated folder");
}

Status delete_folder(const ApiClient& client, std::string_view org_guid,
                     std::string_view folder_guid, bool recursive) {
  MK_TRY(std::string path, folder_path(org_guid, folder_guid));
  // The query is always present, with the flag spelled out as true or false.
  path += recursive ? "?recursive=true" : "?recursive=false";
  // The reply's body stays unread; any 2xx is success.
  auto response = send_unread(client, [&path](const ApiClient& c) { return c.delete_(path); });
  if (!response.ok()) return map_folder_error(std::move(response).error());
  return {};
}

Result<models::MoveResult> move_transcripts(const ApiClient& client, std::string_view org_guid,
                                            std::vector<std::string> conference_guids,
                                            std::optional<std::string> folder_guid) {
  MK_TRY(std::string org, id_segment(org_guid));
  // Only the workspace guid goes into the path; the recording guids and the target folder travel
  // in the body.
  const std::string path = "/organizations/" + org + "/transcripts/folder";
  // An empty list and a missing folder guid are both sent as they are, not refused here.
  const models::TranscriptsMoveRequest request{.conference_guids = std::move(conference_guids),
                                               .folder_guid = std::move(folder_guid)};
  const std::string body = json::to_json_text(request);
  return read_mapped<models::MoveResult>(
      client,
      [&path, &body](const ApiClient& c) { return std::move(c.patch(path).json_text(body)); },
      "Parse move result");
}

}  // namespace mk::api::folders

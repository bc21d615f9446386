/*
 * Calls the backend's workspace endpoints and reads their replies into model records. Workspace
 * guids become one encoded path segment, through org_path or id_segment, before anything is sent.
 * The list and single lookups return send errors unchanged. Every other call routes them through
 * send_mapped or send_unread_mapped into map_org_error, which swaps the table's business keys for
 * workspace codes. Calls with a reply record decode it under their label, and calls without one
 * succeed on any send that succeeds.
 */
#include "api/organizations.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "api/error_keys.hpp"
#include "api/ids.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::organizations";

// The workspace area's business keys and the codes that replace them.
constexpr BusinessKeyRow kOrgErrors[] = {
    {"organization_invitation_limit_exceeded", "org.invite_limit"},
    {"organization_creation_limit_exceeded", "org.create_limit"},
    {"item_not_found", "org.not_found"},
    {"invalid_input_data", "org.invalid_input"},
    {"not_enough_access_rights", "not_enough_access_rights"},
};

// "/organizations/{guid}" followed by `rest`, the guid as one encoded path segment.
Result<std::string> org_path(std::string_view guid, std::string_view rest = {}) {
  MK_TRY(std::string segment, id_segment(guid));
  return "/organizations/" + segment + std::string(rest);
}

// Sends the request `build` makes; errors of the sending through the workspace mapping.
Result<WholeReply> send_mapped(const ApiClient& client,
                               const std::function<RequestBuilder(const ApiClient&)>& build) {
  // Only the error branch is mapped. A successful reply is moved out untouched, so decoding
  // failures found later stay unmapped.
  auto reply = send_read_whole(client, build);
  if (!reply.ok()) return organizations::map_org_error(std::move(reply).error());
  return std::move(reply).value();
}

// A request without a reply record: any 2xx answer, done at its head; errors through the
// workspace mapping.
Status send_unread_mapped(const ApiClient& client,
                          const std::function<RequestBuilder(const ApiClient&)>& build) {
  // The response is checked only for success, and its body is dropped.
  auto response = send_unread(client, build);
  if (!response.ok()) return organizations::map_org_error(std::move(response).error());
  return {};
}

}  // namespace

// Bytes of the form 10xxxxxx continue a UTF-8 character, so stepping back over them lands on the
// start of the character that crosses the limit, which is then left out. Example: limit 500, with
// a two-byte character at bytes 499 and 500, gives end 499 and a 499-byte prefix. A text made only
// of continuation bytes comes back empty.
std::string_view log_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Errors here are not mapped: a failed send returns as is, and a broken body becomes the Internal
// read error. Only the debug log sees the body, shortened by log_prefix.
Result<std::vector<models::Organization>> get_organizations(const ApiClient& client) {
  MK_TRY(WholeReply reply,
         send_read_whole(client, [](const ApiClient& c) { return c.get("/organizations/my"); }));
  MK_TRY(const std::string text, reply_text(reply, "Read body error"));
  MK_LOG_DEBUG(kLog, "GET /organizations/my response: {}", log_prefix(text));
  auto list = json::read_value<std::vector<models::Organization>>(text);
  if (!list.ok()) {
    return AppError::internal("Parse /organizations/my error: " + list.error().text());
  }
  return std::move(list).value();
}

Result<models::Organization> get_organization(const ApiClient& client, std::string_view guid) {
  // Guids come from the page: encoded so that "/", "?" or "#" cannot name another path.
  MK_TRY(std::string segment, id_segment(guid));
  MK_TRY(WholeReply reply, send_read_whole(client, [&segment](const ApiClient& c) {
           return c.get("/organizations/" + segment);
         }));
  // A body that does not decode fails with the label "Parse organization" and never passes through
  // map_org_error.
  return decode_reply<models::Organization>(reply, "Parse organization");
}

// The name travels in a JSON body, so any text, an empty one included, is sent as given. The body
// outlives the builder lambda that reads it.
Result<models::Organization> organization_create(const ApiClient& client, std::string_view name) {
  const nlohmann::json body = {{"name", std::string(name)}};
  MK_TRY(WholeReply response, send_mapped(client, [&body](const ApiClient& c) {
           return c.post("/organizations").json(body);
         }));
  return organizations::parse_json<models::Organization>(response, "create");
}

// The new name goes form-encoded in the query of the PATCH, not in a body.
Result<models::Organization> organization_rename(const ApiClient& client, std::string_view guid,
                                                 std::string_view new_name) {
  MK_TRY(std::string path, org_path(guid, "/name"));
  MK_TRY(WholeReply response, send_mapped(client, [&](const ApiClient& c) {
           return c.patch(path).form_query("new_name", new_name);
         }));
  return organizations::parse_json<models::Organization>(response, "rename");
}

// Success means only that the backend accepted the request; nothing in the reply is read.
Status organization_invite(const ApiClient& client, std::string_view guid, std::string_view email) {
  MK_TRY(std::string path, org_path(guid, "/invitations"));
  return send_unread_mapped(
      client, [&](const ApiClient& c) { return c.post(path).form_query("email", email); });
}

// Takes no guid because the backend answers for the signed-in user, so nothing can fail before the
// send.
Result<std::vector<models::OrganizationInvitation>> organization_invitations(
    const ApiClient& client) {
  MK_TRY(WholeReply response, send_mapped(client, [](const ApiClient& c) {
           return c.get("/organizations/invitations");
         }));
  return organizations::parse_json<std::vector<models::OrganizationInvitation>>(response,
                                                                                "invitations");
}

// Accept and decline differ only in the path suffix, and both send a POST with no body.
Status organization_invitation_accept(const ApiClient& client, std::string_view guid) {
  MK_TRY(std::string path, org_path(guid, "/invitations/accept"));
  return send_unread_mapped(client, [&](const ApiClient& c) { return c.post(path); });
}

Status organization_invitation_decline(const ApiClient& client, std::string_view guid) {
  MK_TRY(std::string path, org_path(guid, "/invitations/decline"));
  return send_unread_mapped(client, [&](const ApiClient& c) { return c.post(path); });
}

// Same path as organization_invite, read with GET instead of POST.
Result<std::vector<models::OutgoingInvitation>> organization_outgoing_invitations(
    const ApiClient& client, std::string_view guid) {
  MK_TRY(std::string path, org_path(guid, "/invitations"));
  MK_TRY(WholeReply response, send_mapped(client, [&](const ApiClient& c) { return c.get(path); }));
  return organizations::parse_json<std::vector<models::OutgoingInvitation>>(response,
                                                                            "outgoing invitations");
}

// Same path once more, with DELETE; the e-mail picks which invitation goes.
Status organization_invitation_revoke(const ApiClient& client, std::string_view guid,
                                      std::string_view email) {
  MK_TRY(std::string path, org_path(guid, "/invitations"));
  return send_unread_mapped(
      client, [&](const ApiClient& c) { return c.delete_(path).form_query("email", email); });
}

// The user id becomes decimal digits appended after the encoded guid, e.g. 42 gives
// ".../members/42". Digits need no encoding.
Status organization_member_remove(const ApiClient& client, std::string_view guid,
                                  std::uint64_t user_id) {
  MK_TRY(std::string path, org_path(guid, "/members/" + std::to_string(user_id)));
  return send_unread_mapped(client, [&](const ApiClient& c) { return c.delete_(path); });
}

Result<models::UsageMetrics> organization_usage_last_month(const ApiClient& client,
                                                           std::string_view guid) {
  MK_TRY(std::string path, org_path(guid, "/metrics/usage/last-month"));
  MK_TRY(WholeReply response, send_mapped(client, [&](const ApiClient& c) { return c.get(path); }));
  return organizations::parse_json<models::UsageMetrics>(response, "usage");
}

namespace organizations {

// kOrgErrors is read only here, handed to map_business_key together with the error.
AppError map_org_error(AppError error) { return map_business_key(std::move(error), kOrgErrors); }

}  // namespace organizations

}  // namespace mk::api

// api/organizations.hpp: the signed-in user's workspaces: the list and the lookup of one, the
// creation and renaming of team workspaces, their invitations, the removal of a member and last
// month's usage.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern. Nothing is
// cached: every call asks the backend anew. Workspace guids are percent-encoded as one path
// segment each (a UUID comes out unchanged; an empty guid, "." or "..", or one with a control
// character is Api "api.invalid_identifier" and nothing is sent); e-mail addresses and names travel
// form-encoded in the query.
//
//   MK_TRY(models::Organization team, api::organization_create(client, "Sales"));
//   MK_TRY_STATUS(api::organization_invite(client, team.guid, "bob+work@example.com"));
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/models/library.hpp"
#include "api/models/organizations.hpp"
#include "api/read_reply.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::api {

// GET "/organizations/my", in the backend's order; the body is logged at debug level, cut to 500
// bytes. Errors of the send unchanged (no business keys mapped); Internal "Read body error: {}"
// when the body broke off, "Parse /organizations/my error: {}" with the reader's description when
// any workspace in it does not read.
Result<std::vector<models::Organization>> get_organizations(const ApiClient& client);

// GET "/organizations/{guid}", the guid percent-encoded as one path segment (a UUID comes out
// unchanged). Errors of the send unchanged, an unknown workspace included ("api.http_error");
// Internal "Parse organization: error decoding response body" for a body that does not read.
Result<models::Organization> get_organization(const ApiClient& client, std::string_view guid);

// The log form of a reply body: at most `limit` bytes, cut back to the last whole UTF-8
// character.
std::string_view log_prefix(std::string_view text, std::size_t limit = 500);

// The calls below map every error of the send through `organizations::map_org_error`; a reply
// that does not read is Internal "Parse organization <label>: error decoding response body",
// never mapped. Those without a reply record take any 2xx answer as success and never read it.

// POST "/organizations" with the body {"name": name} (an empty name too). Label "create".
Result<models::Organization> organization_create(const ApiClient& client, std::string_view name);

// PATCH "/organizations/{guid}/name?new_name=". Label "rename".
Result<models::Organization> organization_rename(const ApiClient& client, std::string_view guid,
                                                 std::string_view new_name);

// POST "/organizations/{guid}/invitations?email=".
Status organization_invite(const ApiClient& client, std::string_view guid, std::string_view email);

// GET "/organizations/invitations": what the signed-in user received. Label "invitations".
Result<std::vector<models::OrganizationInvitation>> organization_invitations(
    const ApiClient& client);

// POST "/organizations/{guid}/invitations/accept" and ".../decline"; `guid` is the inviting
// workspace's.
Status organization_invitation_accept(const ApiClient& client, std::string_view guid);
Status organization_invitation_decline(const ApiClient& client, std::string_view guid);

// GET "/organizations/{guid}/invitations": what the workspace sent. Label "outgoing invitations".
Result<std::vector<models::OutgoingInvitation>> organization_outgoing_invitations(
    const ApiClient& client, std::string_view guid);

// DELETE "/organizations/{guid}/invitations?email=".
Status organization_invitation_revoke(const ApiClient& client, std::string_view guid,
                                      std::string_view email);

// DELETE "/organizations/{guid}/members/{user_id}".
Status organization_member_remove(const ApiClient& client, std::string_view guid,
                                  std::uint64_t user_id);

// GET "/organizations/{guid}/metrics/usage/last-month". Label "usage".
Result<models::UsageMetrics> organization_usage_last_month(const ApiClient& client,
                                                           std::string_view guid);

namespace organizations {

// A successful reply read as one `T`: white space around the value allowed, nothing after it.
// Internal "Parse organization {label}: error decoding response body" (or "... error reading
// response body" for a body that broke off) otherwise. Logs nothing.
template <class T>
Result<T> parse_json(const WholeReply& reply, std::string_view label) {
  return decode_reply<T>(reply, fmt::format("Parse organization {}", label));
}

// The workspace refusals: an Api "api.http_error" whose body's first business key is one of
// "organization_invitation_limit_exceeded", "organization_creation_limit_exceeded",
// "item_not_found", "invalid_input_data" or "not_enough_access_rights" (exact, case-sensitive)
// becomes "org.invite_limit", "org.create_limit", "org.not_found", "org.invalid_input" or
// "not_enough_access_rights", without parameters, whatever the status; every other error comes
// back unchanged.
AppError map_org_error(AppError error);

}  // namespace organizations

}  // namespace mk::api

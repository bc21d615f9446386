// The page's commands over team workspaces: creation, renaming, invitations, members and usage.
// The member list stays with the workspace list (conferences.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "api/organizations.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

// Each handler follows one pattern: call.state() gives the application state, or an error that
// MK_TRY returns to the page at once; the backend call then goes through the shared api_client and
// its result becomes the answer. Here the answer is the workspace record the backend returns, with
// the name sent unchanged.
Returns<api::models::Organization> organization_create(Call& call, std::string name) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Organization org, api::organization_create(*state->api_client, name));
  return answer_record(org);
}

// The workspace is addressed by the guid the page sends; the answer is the record the backend
// returns after the rename, not one built locally.
Returns<api::models::Organization> organization_rename(Call& call, std::string org_guid,
                                                       std::string new_name) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Organization org,
         api::organization_rename(*state->api_client, org_guid, new_name));
  return answer_record(org);
}

// Commands with nothing to report answer null; a failing backend call leaves earlier through
// MK_TRY_STATUS and the page gets its error instead.
Answer organization_invite(Call& call, std::string org_guid, std::string email) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invite(*state->api_client, org_guid, email));
  return nullptr;
}

// Takes no workspace guid: the backend call is given only the client, so the list is whatever the
// backend returns for it.
Returns<std::vector<api::models::OrganizationInvitation>> organization_invitations(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::OrganizationInvitation> list,
         api::organization_invitations(*state->api_client));
  return answer_record(list);
}

Answer organization_invitation_accept(Call& call, std::string org_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invitation_accept(*state->api_client, org_guid));
  return nullptr;
}

Answer organization_invitation_decline(Call& call, std::string org_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invitation_decline(*state->api_client, org_guid));
  return nullptr;
}

Answer organization_invitation_revoke(Call& call, std::string org_guid, std::string email) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invitation_revoke(*state->api_client, org_guid, email));
  return nullptr;
}

// Outgoing invitations are listed for one workspace, unlike the received invitations above, which
// take none.
Returns<std::vector<api::models::OutgoingInvitation>> organization_outgoing_invitations(
    Call& call, std::string org_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::OutgoingInvitation> list,
         api::organization_outgoing_invitations(*state->api_client, org_guid));
  return answer_record(list);
}

// The member is named by a numeric user id, while the workspace is named by its guid string.
Answer organization_member_remove(Call& call, std::string org_guid, std::uint64_t user_id) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_member_remove(*state->api_client, org_guid, user_id));
  return nullptr;
}

Returns<api::models::UsageMetrics> organization_usage_last_month(Call& call, std::string org_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::UsageMetrics usage,
         api::organization_usage_last_month(*state->api_client, org_guid));
  return answer_record(usage);
}

// Each row's name is what the page invokes; bind maps the named JSON arguments, in order, onto the
// handler's parameters after Call, so "orgGuid" fills org_guid and "newName" fills new_name. Every
// row runs as Mode::Task.
const CommandRow kOrganizationRows[] = {
    {.name = "organization_create",
     .mode = Mode::Task,
     .handler = bind<organization_create, "name">},
    {.name = "organization_rename",
     .mode = Mode::Task,
     .handler = bind<organization_rename, "orgGuid", "newName">},
    {.name = "organization_invite",
     .mode = Mode::Task,
     .handler = bind<organization_invite, "orgGuid", "email">},
    {.name = "organization_invitations",
     .mode = Mode::Task,
     .handler = bind<organization_invitations>},
    {.name = "organization_invitation_accept",
     .mode = Mode::Task,
     .handler = bind<organization_invitation_accept, "orgGuid">},
    {.name = "organization_invitation_decline",
     .mode = Mode::Task,
     .handler = bind<organization_invitation_decline, "orgGuid">},
    {.name = "organization_invitation_revoke",
     .mode = Mode::Task,
     .handler = bind<organization_invitation_revoke, "orgGuid", "email">},
    {.name = "organization_outgoing_invitations",
     .mode = Mode::Task,
     .handler = bind<organization_outgoing_invitations, "orgGuid">},
    {.name = "organization_member_remove",
     .mode = Mode::Task,
     .handler = bind<organization_member_remove, "orgGuid", "userId">},
    {.name = "organization_usage_last_month",
     .mode = Mode::Task,
     .handler = bind<organization_usage_last_month, "orgGuid">},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const CommandRow> organization_rows() { return kOrganizationRows; }

}  // namespace mk::commands

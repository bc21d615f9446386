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

Answer organization_create(Call& call) {
  MK_TRY(auto name, call.arg<std::string>("name"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Organization org, api::organization_create(*state->api_client, name));
  return answer_record(org);
}

Answer organization_rename(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto new_name, call.arg<std::string>("newName"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Organization org,
         api::organization_rename(*state->api_client, org_guid, new_name));
  return answer_record(org);
}

Answer organization_invite(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto email, call.arg<std::string>("email"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invite(*state->api_client, org_guid, email));
  return nullptr;
}

Answer organization_invitations(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::OrganizationInvitation> list,
         api::organization_invitations(*state->api_client));
  return answer_record(list);
}

Answer organization_invitation_accept(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invitation_accept(*state->api_client, org_guid));
  return nullptr;
}

Answer organization_invitation_decline(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invitation_decline(*state->api_client, org_guid));
  return nullptr;
}

Answer organization_invitation_revoke(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto email, call.arg<std::string>("email"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_invitation_revoke(*state->api_client, org_guid, email));
  return nullptr;
}

Answer organization_outgoing_invitations(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::OutgoingInvitation> list,
         api::organization_outgoing_invitations(*state->api_client, org_guid));
  return answer_record(list);
}

Answer organization_member_remove(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto user_id, call.arg<std::uint64_t>("userId"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::organization_member_remove(*state->api_client, org_guid, user_id));
  return nullptr;
}

Answer organization_usage_last_month(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::UsageMetrics usage,
         api::organization_usage_last_month(*state->api_client, org_guid));
  return answer_record(usage);
}

const CommandRow kOrganizationRows[] = {
    {.name = "organization_create", .mode = Mode::Task, .handler = organization_create},
    {.name = "organization_rename", .mode = Mode::Task, .handler = organization_rename},
    {.name = "organization_invite", .mode = Mode::Task, .handler = organization_invite},
    {.name = "organization_invitations", .mode = Mode::Task, .handler = organization_invitations},
    {.name = "organization_invitation_accept",
     .mode = Mode::Task,
     .handler = organization_invitation_accept},
    {.name = "organization_invitation_decline",
     .mode = Mode::Task,
     .handler = organization_invitation_decline},
    {.name = "organization_invitation_revoke",
     .mode = Mode::Task,
     .handler = organization_invitation_revoke},
    {.name = "organization_outgoing_invitations",
     .mode = Mode::Task,
     .handler = organization_outgoing_invitations},
    {.name = "organization_member_remove",
     .mode = Mode::Task,
     .handler = organization_member_remove},
    {.name = "organization_usage_last_month",
     .mode = Mode::Task,
     .handler = organization_usage_last_month},
};

}  // namespace

std::span<const CommandRow> organization_rows() { return kOrganizationRows; }

}  // namespace mk::commands

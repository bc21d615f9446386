// The page's commands over the workspaces: the list and the lookup of one.
#include <string>
#include <utility>
#include <vector>

#include "api/organizations.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

Answer organizations_list(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::Organization> list, api::get_organizations(*state->api_client));
  return json::write_record(list);
}

Answer organization_get(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Organization org, api::get_organization(*state->api_client, org_guid));
  return json::write_record(org);
}

const CommandRow kConferenceRows[] = {
    {.name = "organizations_list", .mode = Mode::Task, .handler = organizations_list},
    {.name = "organization_get", .mode = Mode::Task, .handler = organization_get},
};

}  // namespace

std::span<const CommandRow> conference_rows() { return kConferenceRows; }

}  // namespace mk::commands

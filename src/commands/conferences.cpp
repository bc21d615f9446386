// The page's commands over the workspaces (the list, the lookup of one and its members) and over
// the recordings of one: the list page, one recording in full, its topic, deletion, audio address
// and public link.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/conferences.hpp"
#include "api/organizations.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

Answer organizations_list(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::Organization> list, api::get_organizations(*state->api_client));
  state->note_workspaces(list);
  return answer_record(list);
}

Answer organization_get(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Organization org, api::get_organization(*state->api_client, org_guid));
  return answer_record(org);
}

Answer organization_members(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::OrganizationMember> members,
         api::get_organization_members(*state->api_client, org_guid));
  return answer_record(members);
}

Answer conferences_list(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto page, call.arg<std::uint32_t>("page"));
  MK_TRY(auto page_size, call.arg<std::uint32_t>("pageSize"));
  MK_TRY(auto search, call.arg<std::optional<std::string>>("search"));
  MK_TRY(auto folder_guid, call.arg<std::optional<std::string>>("folderGuid"));
  MK_TRY(auto root_only, call.arg<std::optional<bool>>("rootOnly"));
  MK_TRY(auto state, call.state());
  const api::ConferencesQuery query{.page = page,
                                    .page_size = page_size,
                                    .search = std::move(search),
                                    .folder_guid = std::move(folder_guid),
                                    .root_only = root_only.value_or(false)};
  MK_TRY(api::models::ConferencesPage list,
         api::get_conferences(*state->api_client, org_guid, query));
  return answer_record(list);
}

Answer conference_get(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::ConferenceFull full, api::get_conference(*state->api_client, id));
  return answer_record(full);
}

Answer conference_edit_topic(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto topic, call.arg<std::string>("topic"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::edit_topic(*state->api_client, id, topic));
  return nullptr;
}

Answer conference_delete(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_conference(*state->api_client, id));
  return nullptr;
}

Answer conference_audio_url(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  MK_TRY(std::string url, api::get_audio_url(*state->api_client, id));
  return nlohmann::ordered_json(std::move(url));
}

Answer conference_public_link_enable(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto regenerate, call.arg<bool>("regenerate"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::PublicLink link, api::enable_public_link(*state->api_client, id, regenerate));
  return answer_record(link);
}

Answer conference_public_link_revoke(Call& call) {
  MK_TRY(auto id, call.arg<std::string>("id"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::revoke_public_link(*state->api_client, id));
  return nullptr;
}

const CommandRow kConferenceRows[] = {
    {.name = "organizations_list", .mode = Mode::Task, .handler = organizations_list},
    {.name = "organization_get", .mode = Mode::Task, .handler = organization_get},
    {.name = "organization_members", .mode = Mode::Task, .handler = organization_members},
    {.name = "conferences_list", .mode = Mode::Task, .handler = conferences_list},
    {.name = "conference_get", .mode = Mode::Task, .handler = conference_get},
    {.name = "conference_edit_topic", .mode = Mode::Task, .handler = conference_edit_topic},
    {.name = "conference_delete", .mode = Mode::Task, .handler = conference_delete},
    {.name = "conference_audio_url", .mode = Mode::Task, .handler = conference_audio_url},
    {.name = "conference_public_link_enable",
     .mode = Mode::Task,
     .handler = conference_public_link_enable},
    {.name = "conference_public_link_revoke",
     .mode = Mode::Task,
     .handler = conference_public_link_revoke},
};

}  // namespace

std::span<const CommandRow> conference_rows() { return kConferenceRows; }

}  // namespace mk::commands

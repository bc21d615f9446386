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

// Fetches the workspaces and hands the list to the state's note_workspaces before answering. When
// the request fails, MK_TRY answers its error and note_workspaces is not reached.
Returns<std::vector<api::models::Organization>> organizations_list(Call& call) {
  // Every handler here takes the application state first; when it cannot be had, MK_TRY ends the
  // handler with that error and no request is made.
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::Organization> list, api::get_organizations(*state->api_client));
  state->note_workspaces(list);
  return answer_record(list);
}

// The page's "orgGuid" goes to the API unchanged; an unknown or empty guid is left for
// get_organization to answer.
Returns<api::models::Organization> organization_get(Call& call, std::string org_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::Organization org, api::get_organization(*state->api_client, org_guid));
  return answer_record(org);
}

// Members of one workspace, answered as a list of records.
Returns<std::vector<api::models::OrganizationMember>> organization_members(Call& call,
                                                                           std::string org_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<api::models::OrganizationMember> members,
         api::get_organization_members(*state->api_client, org_guid));
  return answer_record(members);
}

// Builds one query from the page's arguments: page and pageSize go through as given, and an absent
// search or folderGuid stays empty. For example, {orgGuid:"g", page:1, pageSize:20} asks for page
// 1 of 20 with no search, no folder and root_only false.
Returns<api::models::ConferencesPage> conferences_list(Call& call, std::string org_guid,
                                                       std::uint32_t page, std::uint32_t page_size,
                                                       std::optional<std::string> search,
                                                       std::optional<std::string> folder_guid,
                                                       std::optional<bool> root_only) {
  MK_TRY(auto state, call.state());
  // value_or(false) turns a missing rootOnly into false, so leaving it out and sending false build
  // the same query.
  const api::ConferencesQuery query{.page = page,
                                    .page_size = page_size,
                                    .search = std::move(search),
                                    .folder_guid = std::move(folder_guid),
                                    .root_only = root_only.value_or(false)};
  MK_TRY(api::models::ConferencesPage list,
         api::get_conferences(*state->api_client, org_guid, query));
  return answer_record(list);
}

Returns<api::models::ConferenceFull> conference_get(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::ConferenceFull full, api::get_conference(*state->api_client, id));
  return answer_record(full);
}

// MK_TRY_STATUS carries the request's failure out as the answer; on success the page gets null,
// not the edited record.
Answer conference_edit_topic(Call& call, std::string id, std::string topic) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::edit_topic(*state->api_client, id, topic));
  return nullptr;
}

Answer conference_delete(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_conference(*state->api_client, id));
  return nullptr;
}

// The address is answered as a bare JSON string rather than as a record.
Answer conference_audio_url(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::string url, api::get_audio_url(*state->api_client, id));
  return nlohmann::ordered_json(std::move(url));
}

// regenerate goes to enable_public_link as given, and the link it returns is answered as a record.
Returns<api::models::PublicLink> conference_public_link_enable(Call& call, std::string id,
                                                               bool regenerate) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::PublicLink link, api::enable_public_link(*state->api_client, id, regenerate));
  return answer_record(link);
}

Answer conference_public_link_revoke(Call& call, std::string id) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::revoke_public_link(*state->api_client, id));
  return nullptr;
}

// Each row's quoted keys are the page's argument names, listed in the order of the handler's
// parameters after Call. Every row is Task, so each one runs on the blocking pool.
const CommandRow kConferenceRows[] = {
    {.name = "organizations_list", .mode = Mode::Task, .handler = bind<organizations_list>},
    {.name = "organization_get", .mode = Mode::Task, .handler = bind<organization_get, "orgGuid">},
    {.name = "organization_members",
     .mode = Mode::Task,
     .handler = bind<organization_members, "orgGuid">},
    {.name = "conferences_list",
     .mode = Mode::Task,
     .handler =
         bind<conferences_list, "orgGuid", "page", "pageSize", "search", "folderGuid", "rootOnly">},
    {.name = "conference_get", .mode = Mode::Task, .handler = bind<conference_get, "id">},
    {.name = "conference_edit_topic",
     .mode = Mode::Task,
     .handler = bind<conference_edit_topic, "id", "topic">},
    {.name = "conference_delete", .mode = Mode::Task, .handler = bind<conference_delete, "id">},
    {.name = "conference_audio_url",
     .mode = Mode::Task,
     .handler = bind<conference_audio_url, "id">},
    {.name = "conference_public_link_enable",
     .mode = Mode::Task,
     .handler = bind<conference_public_link_enable, "id", "regenerate">},
    {.name = "conference_public_link_revoke",
     .mode = Mode::Task,
     .handler = bind<conference_public_link_revoke, "id">},
};

}  // namespace

// A view over the static table, valid for the whole program, since the dispatcher's rows must
// outlive it.
std::span<const CommandRow> conference_rows() { return kConferenceRows; }

}  // namespace mk::commands

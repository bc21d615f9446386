// The page's commands over a workspace's folders: the list, the icons, changes and moving
// recordings. Each decodes its arguments, calls the backend once and hands the record back; the
// backend checks the rights and the values.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/folders.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

namespace folders = api::folders;
using api::models::FolderCreateRequest;
using api::models::FolderPatchRequest;
using api::models::OrganizationFolder;
using api::models::text_change;

// Passes the backend's folder list for `org_guid` straight back as the record; a missing state or
// a failed request returns its error through `MK_TRY` before anything else runs.
Returns<std::vector<OrganizationFolder>> folders_list(Call& call, std::string org_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<OrganizationFolder> list, folders::list_folders(*state->api_client, org_guid));
  return answer_record(list);
}

// Takes no arguments from the page and returns whatever list of icon names the backend reports.
Returns<std::vector<std::string>> folder_icons(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<std::string> icons, folders::folder_icons(*state->api_client));
  return answer_record(icons);
}

// The three optional fields are moved into the request as they arrived, so a field the page left
// out stays empty in the request rather than becoming an empty string.
Returns<OrganizationFolder> folder_create(Call& call, std::string org_guid, std::string name,
                                          std::optional<std::string> description,
                                          std::optional<std::string> icon,
                                          std::optional<std::string> parent_guid) {
  MK_TRY(auto state, call.state());
  const FolderCreateRequest request{.name = std::move(name),
                                    .description = std::move(description),
                                    .icon = std::move(icon),
                                    .parent_guid = std::move(parent_guid)};
  MK_TRY(OrganizationFolder folder, folders::create_folder(*state->api_client, org_guid, request));
  return answer_record(folder);
}

Returns<OrganizationFolder> folder_update(Call& call, std::string org_guid, std::string folder_guid,
                                          std::optional<std::string> name,
                                          std::optional<std::string> description,
                                          bool set_description, std::optional<std::string> icon,
                                          bool set_icon, std::optional<std::string> parent_guid,
                                          bool move_parent) {
  MK_TRY(auto state, call.state());
  // Each `set_*` flag goes to `text_change` together with its value, so whether a field is changed
  // follows from the flag and not only from whether a value came. `name` has no flag and goes in
  // as it is.
  const FolderPatchRequest request{
      .name = std::move(name),
      .description = text_change(set_description, std::move(description)),
      .icon = text_change(set_icon, std::move(icon)),
      .parent_guid = text_change(move_parent, std::move(parent_guid))};
  MK_TRY(OrganizationFolder folder,
         folders::update_folder(*state->api_client, org_guid, folder_guid, request));
  return answer_record(folder);
}

// `recursive` is handed to the backend unchanged. Success answers null, because the backend's
// reply carries no record to return.
Answer folder_delete(Call& call, std::string org_guid, std::string folder_guid, bool recursive) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(folders::delete_folder(*state->api_client, org_guid, folder_guid, recursive));
  return nullptr;
}

// `guids` and the optional target folder are moved into the request as they are; the returned
// `MoveResult` is the backend's own account of the move.
Returns<api::models::MoveResult> transcripts_move(Call& call, std::string org_guid,
                                                  std::vector<std::string> guids,
                                                  std::optional<std::string> folder_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::MoveResult moved,
         folders::move_transcripts(*state->api_client, org_guid, std::move(guids),
                                   std::move(folder_guid)));
  return answer_record(moved);
}

// The key strings follow the handler's parameters after `Call` in order. For `folder_update`, the
// nine keys "orgGuid" … "moveParent" land on `org_guid` … `move_parent`, so reordering either side
// mismatches the arguments.
const CommandRow kFolderRows[] = {
    {.name = "folders_list", .mode = Mode::Task, .handler = bind<folders_list, "orgGuid">},
    {.name = "folder_icons", .mode = Mode::Task, .handler = bind<folder_icons>},
    {.name = "folder_create",
     .mode = Mode::Task,
     .handler = bind<folder_create, "orgGuid", "name", "description", "icon", "parentGuid">},
    {.name = "folder_update",
     .mode = Mode::Task,
     .handler = bind<folder_update, "orgGuid", "folderGuid", "name", "description",
                     "setDescription", "icon", "setIcon", "parentGuid", "moveParent">},
    {.name = "folder_delete",
     .mode = Mode::Task,
     .handler = bind<folder_delete, "orgGuid", "folderGuid", "recursive">},
    {.name = "transcripts_move",
     .mode = Mode::Task,
     .handler = bind<transcripts_move, "orgGuid", "guids", "folderGuid">},
};

}  // namespace

// The span views a namespace-scope array with static storage, so it stays valid for the whole run.
std::span<const CommandRow> folder_rows() { return kFolderRows; }

}  // namespace mk::commands

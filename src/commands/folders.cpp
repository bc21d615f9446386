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

Answer folders_list(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<OrganizationFolder> list, folders::list_folders(*state->api_client, org_guid));
  return answer_record(list);
}

Answer folder_icons(Call& call) {
  MK_TRY(auto state, call.state());
  MK_TRY(std::vector<std::string> icons, folders::folder_icons(*state->api_client));
  return answer_record(icons);
}

Answer folder_create(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto name, call.arg<std::string>("name"));
  MK_TRY(auto description, call.arg<std::optional<std::string>>("description"));
  MK_TRY(auto icon, call.arg<std::optional<std::string>>("icon"));
  MK_TRY(auto parent_guid, call.arg<std::optional<std::string>>("parentGuid"));
  MK_TRY(auto state, call.state());
  const FolderCreateRequest request{.name = std::move(name),
                                    .description = std::move(description),
                                    .icon = std::move(icon),
                                    .parent_guid = std::move(parent_guid)};
  MK_TRY(OrganizationFolder folder, folders::create_folder(*state->api_client, org_guid, request));
  return answer_record(folder);
}

Answer folder_update(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto folder_guid, call.arg<std::string>("folderGuid"));
  MK_TRY(auto name, call.arg<std::optional<std::string>>("name"));
  MK_TRY(auto description, call.arg<std::optional<std::string>>("description"));
  MK_TRY(auto set_description, call.arg<bool>("setDescription"));
  MK_TRY(auto icon, call.arg<std::optional<std::string>>("icon"));
  MK_TRY(auto set_icon, call.arg<bool>("setIcon"));
  MK_TRY(auto parent_guid, call.arg<std::optional<std::string>>("parentGuid"));
  MK_TRY(auto move_parent, call.arg<bool>("moveParent"));
  MK_TRY(auto state, call.state());
  const FolderPatchRequest request{
      .name = std::move(name),
      .description = text_change(set_description, std::move(description)),
      .icon = text_change(set_icon, std::move(icon)),
      .parent_guid = text_change(move_parent, std::move(parent_guid))};
  MK_TRY(OrganizationFolder folder,
         folders::update_folder(*state->api_client, org_guid, folder_guid, request));
  return answer_record(folder);
}

Answer folder_delete(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto folder_guid, call.arg<std::string>("folderGuid"));
  MK_TRY(auto recursive, call.arg<bool>("recursive"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(folders::delete_folder(*state->api_client, org_guid, folder_guid, recursive));
  return nullptr;
}

Answer transcripts_move(Call& call) {
  MK_TRY(auto org_guid, call.arg<std::string>("orgGuid"));
  MK_TRY(auto guids, call.arg<std::vector<std::string>>("guids"));
  MK_TRY(auto folder_guid, call.arg<std::optional<std::string>>("folderGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::MoveResult moved,
         folders::move_transcripts(*state->api_client, org_guid, std::move(guids),
                                   std::move(folder_guid)));
  return answer_record(moved);
}

const CommandRow kFolderRows[] = {
    {.name = "folders_list", .mode = Mode::Task, .handler = folders_list},
    {.name = "folder_icons", .mode = Mode::Task, .handler = folder_icons},
    {.name = "folder_create", .mode = Mode::Task, .handler = folder_create},
    {.name = "folder_update", .mode = Mode::Task, .handler = folder_update},
    {.name = "folder_delete", .mode = Mode::Task, .handler = folder_delete},
    {.name = "transcripts_move", .mode = Mode::Task, .handler = transcripts_move},
};

}  // namespace

std::span<const CommandRow> folder_rows() { return kFolderRows; }

}  // namespace mk::commands

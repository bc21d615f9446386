#include "mcp/render.hpp"

namespace mk::mcp::tools {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string date_part(std::string_view timestamp) { return std::string(timestamp); }
std::uint32_t page_or_default(std::optional<std::uint32_t> page) { return page.value_or(1); }
std::uint32_t page_size_or_default(std::optional<std::uint32_t> size) { return size.value_or(20); }
nlohmann::json recording_json(const api::models::ConferenceListItem&) { return {}; }
nlohmann::json recordings_page_json(const api::models::ConferencesPage&, std::uint32_t,
                                    std::uint32_t) {
  return {};
}
nlohmann::json recording_details_json(const api::models::ConferenceFull&,
                                      const std::vector<std::string>&, bool) {
  return {};
}
nlohmann::json draft_json(const storage::drafts::Draft&) { return {}; }
nlohmann::json workspaces_json(const std::vector<api::models::Organization>&, std::int64_t,
                               const std::optional<std::string>&) {
  return nlohmann::json::array();
}
nlohmann::json folder_tree_json(const std::vector<api::models::OrganizationFolder>&) {
  return nlohmann::json::array();
}
nlohmann::json report_list_json(const api::models::ReportsResponse&) {
  return nlohmann::json::array();
}
std::string report_markdown(const api::models::Report&) { return {}; }

}  // namespace mk::mcp::tools

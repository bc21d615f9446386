// mcp/render.hpp: the JSON and Markdown texts that the tools return.
//
// Objects are written compact with their keys in byte order, characters beyond ASCII as they
// are (`compact`). Dates are the first 10 bytes of the backend's text (`date_part`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/models/auth.hpp"
#include "api/models/folders.hpp"
#include "api/models/library.hpp"
#include "api/models/reports.hpp"
#include "api/models/transcript.hpp"
#include "storage/draft.hpp"

namespace mk::mcp::tools {

// Compact JSON, keys sorted, non-ASCII kept, invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);

// The first 10 bytes, or the whole text when it is not longer or the cut would split a character.
std::string date_part(std::string_view timestamp);

// Page 1 when absent or 0; size 20 when absent, then clamped to 1..100.
std::uint32_t page_or_default(std::optional<std::uint32_t> page);
std::uint32_t page_size_or_default(std::optional<std::uint32_t> page_size);

nlohmann::json recording_json(const api::models::ConferenceListItem& item);
// {"items", "page", "page_size", "total"}.
nlohmann::json recordings_page_json(const api::models::ConferencesPage& page, std::uint32_t number,
                                    std::uint32_t size);
// The details of `get_recording`; "speakers" is empty for a locked recording, whatever `speakers`
// holds.
nlohmann::json recording_details_json(const api::models::ConferenceFull& conference,
                                      const std::vector<std::string>& speakers, bool local_file);
nlohmann::json draft_json(const storage::drafts::Draft& draft);

// {"id", "is_active", "is_personal", "name"} per workspace, in the backend's order.
nlohmann::json workspaces_json(const std::vector<api::models::Organization>& workspaces,
                               std::int64_t user_id, const std::optional<std::string>& active);
// The folder tree {"children", "count", "id", "name"}, each level in the list's order; a folder on
// a `parent_guid` cycle, or whose parent is not listed, is left out, and no folder appears twice.
nlohmann::json folder_tree_json(const std::vector<api::models::OrganizationFolder>& folders);

// [{"created_at", "id", "status", "type"}] of a recording's reports.
nlohmann::json report_list_json(const api::models::ReportsResponse& reports);
// "# {type}\n\n{body}".
std::string report_markdown(const api::models::Report& report);

}  // namespace mk::mcp::tools

/*
 * Turns backend and local models into the JSON and Markdown text that the MCP tools hand back, and
 * normalises paging arguments. A tool builds a value with one of the *_json functions and
 * serialises it with compact. Missing optional fields become JSON null rather than being dropped,
 * so every object of one kind carries the same keys. Timestamps are cut to their date by
 * date_part, and folder_tree_json nests a flat, parent-linked folder list without recursion.
 */
#include "mcp/render.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "api/models/record_text.hpp"

namespace mk::mcp::tools {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kDateBytes = 10;
constexpr std::uint32_t kDefaultPageSize = 20;
constexpr std::uint32_t kMaxPageSize = 100;

Json optional_date(const std::optional<std::string>& timestamp) {
  return timestamp ? Json(date_part(*timestamp)) : Json(nullptr);
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Seconds as a JSON float (60.0 stays a float); not finite as null.
Json seconds(double duration) { return std::isfinite(duration) ? Json(duration) : Json(nullptr); }

}  // namespace

std::string compact(const nlohmann::json& value) {
  // Indent -1 gives a single line, ensure_ascii false keeps non-ASCII characters as UTF-8, and the
  // replace handler swaps invalid UTF-8 for U+FFFD instead of throwing. Keys come out sorted
  // because the default nlohmann object type is a std::map.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string date_part(std::string_view timestamp) {
  // Text of 10 bytes or fewer is returned whole, so a bare date passes through unchanged.
  if (timestamp.size() <= kDateBytes) return std::string(timestamp);
  // A UTF-8 continuation byte at the cut means the cut would split a character.
  const auto next = static_cast<unsigned char>(timestamp[kDateBytes]);
  // A byte 10 of the form 10xxxxxx continues a character that started earlier. For example, a
  // two-byte character at bytes 9 and 10 would be halved by the cut, so the whole text is kept.
  if ((next & 0xC0) == 0x80) return std::string(timestamp);
  return std::string(timestamp.substr(0, kDateBytes));
}

std::uint32_t page_or_default(std::optional<std::uint32_t> page) {
  // Absent and 0 both give page 1; any other value is used as given, so 7 stays 7.
  return page.value_or(1) == 0 ? 1 : page.value_or(1);
}

std::uint32_t page_size_or_default(std::optional<std::uint32_t> page_size) {
  // Absent gives 20, then the clamp turns 0 into 1 and 250 into 100.
  return std::clamp<std::uint32_t>(page_size.value_or(kDefaultPageSize), 1, kMaxPageSize);
}

nlohmann::json recording_json(const api::models::ConferenceListItem& item) {
  const auto& conference = item.conference;
  // The list item's own topic wins over the conference's, and a title missing from both becomes an
  // empty string.
  Json out = {
      {"access_until", optional_date(item.access_until)},
      {"date", date_part(conference.create_datetime)},
      {"duration_sec", seconds(conference.duration)},
      {"folder",
       item.folder ? Json{{"id", item.folder->guid}, {"name", item.folder->name}} : Json(nullptr)},
      {"id", conference.guid},
      {"is_access_locked", item.is_access_locked},
      {"is_processed", conference.is_processed},
      {"speakers_count", optional_value(item.speakers_count)},
      {"status_code", item.status},
      {"title", item.topic ? *item.topic : conference.topic.value_or("")},
  };
  // Only search results carry a highlight, so "match" appears in search output and not in plain
  // listings.
  if (item.search_highlight) {
    out["match"] = {{"snippet", optional_value(item.search_highlight->matched_substring)},
                    {"type", item.search_highlight->match_type}};
  }
  return out;
}

nlohmann::json recordings_page_json(const api::models::ConferencesPage& page, std::uint32_t number,
                                    std::uint32_t size) {
  Json items = Json::array();
  for (const auto& item : page.items) items.push_back(recording_json(item));
  // "page" and "page_size" echo the normalised values the caller passed, while "total" is the
  // backend's count across all pages.
  return {{"items", std::move(items)},
          {"page", number},
          {"page_size", size},
          {"total", page.total_count}};
}

nlohmann::json recording_details_json(const api::models::ConferenceFull& conference,
                                      const std::vector<std::string>& speakers, bool local_file) {
  // A locked recording names no speakers, whatever the caller passed.
  const Json speaker_names = conference.is_access_locked ? Json::array() : Json(speakers);
  return {
      {"access_until", optional_date(conference.access_until)},
      {"date", date_part(conference.create_datetime)},
      {"duration_sec", seconds(conference.duration)},
      {"id", conference.guid},
      {"is_access_locked", conference.is_access_locked},
      {"is_processed", conference.is_processed},
      {"language", optional_value(conference.language)},
      {"local_file", local_file},
      {"processed_at", optional_date(conference.processed_datetime)},
      {"speakers", speaker_names},
      {"speakers_count", optional_value(conference.speakers_count)},
      {"title", conference.topic.value_or("")},
  };
}

nlohmann::json draft_json(const storage::drafts::Draft& draft) {
  // "created_at" is passed through as stored, without date_part, and the millisecond duration is
  // divided by 1000.
  return {
      {"created_at", draft.created_at},
      {"duration_sec", draft.duration_ms / 1000},
      {"id", draft.id},
      {"recording_id", optional_value(draft.conference_id)},
      {"size_bytes", draft.size_bytes},
      {"status", storage::drafts::status_text(draft.status)},
      {"title", draft.topic},
  };
}

nlohmann::json workspaces_json(const std::vector<api::models::Organization>& workspaces,
                               std::int64_t user_id, const std::optional<std::string>& active) {
  Json out = Json::array();
  for (const auto& workspace : workspaces) {
    // A workspace is marked personal only when its type is "personal" and owned_by accepts the
    // signed-in user's id.
    const bool personal = workspace.type == "personal" && api::models::owned_by(workspace, user_id);
    out.push_back({{"id", workspace.guid},
                   {"is_active", active && *active == workspace.guid},
                   {"is_personal", personal},
                   {"name", workspace.name}});
  }
  return out;
}

// Built without recursion, each listed folder at most once: a `parent_guid` cycle (or a guid given
// twice) can neither loop nor repeat a subtree. A cycle has no top-level folder, so its folders are
// never reached and are left out, like orphans.
nlohmann::json folder_tree_json(const std::vector<api::models::OrganizationFolder>& folders) {
  // Child lists are keyed by views of the parents' guids, which stay valid because folders
  // outlives the call. The indices keep each list in input order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> children_of;
  std::vector<std::size_t> top;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].parent_guid) {
      children_of[*folders[i].parent_guid].push_back(i);
    } else {
      top.push_back(i);
    }
  }
  const auto node = [&](std::size_t i) {
    return Json{{"children", Json::array()},
                {"count", folders[i].transcripts_count},
                {"id", folders[i].guid},
                {"name", folders[i].name}};
  };

  // There is one frame per folder on the current path, holding its object under construction, its
  // children's indices and how many of them have been tried.
  struct Frame {
    Json node;
    const std::vector<std::size_t>* children = nullptr;
    std::size_t next = 0;
  };
  // Folders without children point at this shared empty list, so children is never null.
  static const std::vector<std::size_t> kNone;
  // When two listed folders share a guid, both open the same child list. The second one finds
  // those children already placed and skips them.
  std::vector<bool> placed(folders.size(), false);
  Json roots = Json::array();
  for (const std::size_t root : top) {
    placed[root] = true;
    std::vector<Frame> path;
    const auto open = [&](std::size_t i) {
      const auto found = children_of.find(folders[i].guid);
      path.push_back({node(i), found != children_of.end() ? &found->second : &kNone, 0});
    };
    open(root);
    while (!path.empty()) {
      // frame refers into path, and open may grow path and move its frames. That is why the branch
      // that opens a child continues at once without touching frame again.
      Frame& frame = path.back();
      if (frame.next < frame.children->size()) {
        const std::size_t child = (*frame.children)[frame.next++];
        if (placed[child]) continue;
        placed[child] = true;
        open(child);
        continue;
      }
      // The node is moved out before pop_back destroys its frame. It is then attached to its
      // parent's children or, when the path is empty, added as a root. For example, A at the top,
      // B under A and C under B give one root A, holding B, which holds C.
      Json done = std::move(frame.node);
      path.pop_back();
      if (path.empty()) {
        roots.push_back(std::move(done));
      } else {
        path.back().node["children"].push_back(std::move(done));
      }
    }
  }
  return roots;
}

nlohmann::json report_list_json(const api::models::ReportsResponse& reports) {
  Json out = Json::array();
  for (const auto& report : reports.reports) {
    out.push_back({{"created_at", optional_date(report.created_at)},
                   {"id", report.guid},
                   {"status", report.status},
                   {"type", report.report_template_name}});
  }
  return out;
}

std::string report_markdown(const api::models::Report& report) {
  // The template name becomes the heading and report_text of the payload the body, with a blank
  // line between them.
  return fmt::format("# {}\n\n{}", report.report_template_name,
                     api::models::report_text(report.output_payload));
}

}  // namespace mk::mcp::tools

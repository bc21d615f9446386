// The backend test server's folders: each workspace's tree and the recordings filed in it.
#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// The deepest level a folder may sit at through the routes: top-level folders are 0.
constexpr int kMaxDepth = 1;

// These are the only icon names that folder create and update accept; `folder_icon_names` exposes
// the same list.
constexpr std::array<std::string_view, 10> kIcons = {"folder",  "team",     "interview", "research",
                                                     "sales",   "support",  "product",   "legal",
                                                     "finance", "marketing"};

// A refusal without a business key, as the backend's validation answers.
std::string validation_body(std::string_view field) {
  return json{{"detail", json::array({json{{"type", "value_error"}, {"loc", {"body", field}}}})}}
      .dump();
}

// True for empty text and for text of only space, tab, newline, vertical tab, form feed or
// carriage return, so "" and " \n" both count as blank names.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// Created on first use through `folders_locked`. Every guid in `folders` also appears in its
// workspace's `order`; create, add and delete keep the two in step.
struct FakeBackend::FoldersState {
  struct Folder {
    std::string org_guid;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::optional<std::string> parent_guid;
    std::string created_at;
    std::string updated_at;
  };
  std::map<std::string, Folder> folders;                  // by guid
  // Lists are written in this creation order, not by name.
  std::map<std::string, std::vector<std::string>> order;  // by workspace: guids, oldest first
  std::uint64_t next_guid = 1;

  // A folder of another workspace answers nullptr, so its guid behaves as if missing.
  const Folder* find(const std::string& org_guid, const std::string& guid) const {
    const auto it = folders.find(guid);
    return it != folders.end() && it->second.org_guid == org_guid ? &it->second : nullptr;
  }
  // Counts parent links up to the top: a top-level folder A is 0, and B under A is 1.
  int depth(const std::string& guid) const {
    int d = 0;
    for (auto p = folders.at(guid).parent_guid; p; p = folders.at(*p).parent_guid) ++d;
    return d;
  }
  // `guid` and every folder below it.
  std::set<std::string> subtree(const std::string& guid) const {
    std::set<std::string> out = {guid};
    const auto& list = order.at(folders.at(guid).org_guid);
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& g : list) {
        const auto& parent = folders.at(g).parent_guid;
        if (parent && out.contains(*parent) && out.insert(g).second) grew = true;
      }
    }
    return out;
  }
  // Levels below `guid` (0 for a folder without subfolders).
  int height(const std::string& guid) const {
    int h = 0;
    const int base = depth(guid);
    for (const auto& g : subtree(guid)) h = std::max(h, depth(g) - base);
    return h;
  }
  // Subfolders per folder of workspace `org_guid`.
  std::map<std::string, std::int64_t> children(const std::string& org_guid) const {
    std::map<std::string, std::int64_t> out;
    if (const auto it = order.find(org_guid); it != order.end()) {
      for (const auto& g : it->second) {
        if (const auto& parent = folders.at(g).parent_guid) ++out[*parent];
      }
    }
    return out;
  }
  // One folder as the list writes it for a user whose rights `manage` says; `counts` are the
  // recordings per folder (library_counts_locked).
  ordered json_of(const std::string& guid, bool manage,
                  const std::map<std::string, std::int64_t>& counts,
                  const std::map<std::string, std::int64_t>& subfolder_counts) const {
    const auto& f = folders.at(guid);
    const auto sub = subfolder_counts.find(guid);
    const std::int64_t subfolders = sub != subfolder_counts.end() ? sub->second : 0;
    const auto count = counts.find(guid);
    auto text = [](const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(); };
    return ordered{
        {"guid", guid},
        {"name", f.name},
        {"description", text(f.description)},
        {"icon", text(f.icon)},
        {"parent_guid", text(f.parent_guid)},
        {"depth", depth(guid)},
        {"transcripts_count", count != counts.end() ? count->second : 0},
        {"subfolders_count", subfolders},
        {"created_at", f.created_at},
        {"updated_at", f.updated_at},
        {"policy",
         {{"rename", manage}, {"move", manage}, {"delete", manage}, {"delete_recursive", manage}}}};
  }
};

// Creates the state lazily even from const members; the caller must hold `mu_`.
FakeBackend::FoldersState& FakeBackend::folders_locked() const {
  if (!folders_) folders_ = std::make_shared<FoldersState>();
  return *folders_;
}

namespace {

// Owners and admins manage the tree; editors only read it.
bool manages(const std::optional<std::string>& role) {
  // A missing role means no membership; callers answer that with 404 before asking about rights.
  return role && (*role == "owner" || *role == "admin");
}

}  // namespace

std::span<const std::string_view> FakeBackend::folder_icon_names() { return kIcons; }

// A test setup path: unlike `folder_create`, nothing is validated here. Workspace, parent, depth
// and icon are taken as given, and no description is set.
std::string FakeBackend::add_folder(const std::string& org_guid, std::string name,
                                    std::optional<std::string> parent_guid,
                                    std::optional<std::string> icon) {
  std::lock_guard lock(mu_);
  auto& st = folders_locked();
  // Guids read "fld-<port>-<n>", with n counting up per server, so two servers on different ports
  // never share a guid.
  const std::string guid = fmt::format("fld-{}-{}", port_, st.next_guid++);
  const std::string now = iso_now();
  st.folders[guid] = FoldersState::Folder{.org_guid = org_guid,
                                          .name = std::move(name),
                                          .icon = std::move(icon),
                                          .parent_guid = std::move(parent_guid),
                                          .created_at = now,
                                          .updated_at = now};
  st.order[org_guid].push_back(guid);
  return guid;
}

// Reads without creating the state, answering nullopt before any folder exists. It ignores which
// workspace the folder belongs to.
std::optional<FakeBackend::FolderRef> FakeBackend::folder_ref_locked(
    const std::string& guid) const {
  if (!folders_) return std::nullopt;
  const auto it = folders_->folders.find(guid);
  if (it == folders_->folders.end()) return std::nullopt;
  return FolderRef{it->second.name, it->second.icon};
}

std::optional<std::string> FakeBackend::folder(const std::string& guid) const {
  std::lock_guard lock(mu_);
  const auto& st = folders_locked();
  const auto it = st.folders.find(guid);
  if (it == st.folders.end()) return std::nullopt;
  // Always written with managing rights, whatever user asks.
  return st
      .json_of(guid, true, library_counts_locked(it->second.org_guid),
               st.children(it->second.org_guid))
      .dump();
}

std::pair<int, std::string> FakeBackend::folders_of(std::int64_t user_id,
                                                    const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  // A non-member gets 404 rather than an empty list.
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return {404, key_body("organization_not_found")};
  const auto& st = folders_locked();
  const auto counts = library_counts_locked(org_guid);
  const auto subfolders = st.children(org_guid);
  ordered list = ordered::array();
  if (const auto it = st.order.find(org_guid); it != st.order.end()) {
    for (const auto& guid : it->second)
      list.push_back(st.json_of(guid, manages(role), counts, subfolders));
  }
  return {200, list.dump()};
}

std::pair<int, std::string> FakeBackend::folder_create(std::int64_t user_id,
                                                       const std::string& org_guid,
                                                       const std::string& body) {
  // Parsing happens before the lock and does not throw; the result is checked only after
  // membership and rights.
  const auto given = json::parse(body, nullptr, false);
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return {404, key_body("organization_not_found")};
  // Checks run in the order membership (404), rights (403), then body (422), so an editor is
  // refused with 403 even when the body is malformed.
  if (!manages(role)) return {403, key_body("not_enough_access_rights")};
  if (given.is_discarded() || !given.is_object()) return {422, validation_body("body")};
  auto text = [&given](const char* key) -> std::optional<std::string> {
    const auto it = given.find(key);
    if (it == given.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A name that is missing or not a string is refused as if blank.
  const auto name = text("name");
  if (!name || blank(*name)) return {422, validation_body("name")};
  const auto icon = text("icon");
  // An unknown icon is a business refusal, not a field one; an icon that is not a string is
  // dropped without complaint.
  if (icon && std::find(kIcons.begin(), kIcons.end(), *icon) == kIcons.end()) {
    return {422, key_body("invalid_input_data")};
  }
  auto& st = folders_locked();
  const auto parent = text("parent_guid");
  if (parent) {
    if (st.find(org_guid, *parent) == nullptr) return {404, key_body("item_not_found")};
    // With `kMaxDepth` 1, only a top-level parent works: a parent at depth 0 gives 0 + 1 = 1,
    // which is allowed, while a parent at depth 1 gives 2 and is refused.
    if (st.depth(*parent) + 1 > kMaxDepth) return {400, key_body("folder_depth_exceeded")};
  }
  const std::string guid = fmt::format("fld-{}-{}", port_, st.next_guid++);
  const std::string now = iso_now();
  st.folders[guid] = FoldersState::Folder{.org_guid = org_guid,
                                          .name = *name,
                                          .description = text("description"),
                                          .icon = icon,
                                          .parent_guid = parent,
                                          .created_at = now,
                                          .updated_at = now};
  st.order[org_guid].push_back(guid);
  return {201,
          st.json_of(guid, true, library_counts_locked(org_guid), st.children(org_guid)).dump()};
}

std::pair<int, std::string> FakeBackend::folder_update(std::int64_t user_id,
                                                       const std::string& org_guid,
                                                       const std::string& folder_guid,
                                                       const std::string& body) {
  const auto given = json::parse(body, nullptr, false);
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return {404, key_body("organization_not_found")};
  auto& st = folders_locked();
  // Existence is checked before rights, so an editor gets 404 for a missing folder and 403 for an
  // existing one.
  if (st.find(org_guid, folder_guid) == nullptr) return {404, key_body("item_not_found")};
  if (!manages(role)) return {403, key_body("not_enough_access_rights")};
  if (given.is_discarded() || !given.is_object()) return {422, validation_body("body")};
  // Each key: absent leaves the field, null clears it, a text sets it; any other value is refused.
  for (const char* key : {"name", "description", "icon", "parent_guid"}) {
    const auto it = given.find(key);
    // The name may be a text or absent, but not null; the other three keys may also be null.
    if (it != given.end() && !it->is_string() && !(it->is_null() && key != std::string("name"))) {
      return {422, validation_body(key)};
    }
  }
  // The outer nullopt means the key is absent and leaves the field alone; an inner nullopt means
  // the field is cleared.
  auto change = [&given](const char* key) -> std::optional<std::optional<std::string>> {
    const auto it = given.find(key);
    if (it == given.end()) return std::nullopt;
    if (it->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(it->get<std::string>());
  };
  const auto name = change("name");
  const auto description = change("description");
  const auto icon = change("icon");
  const auto parent = change("parent_guid");
  // A name present here is always a text, because null was refused above.
  if (name && blank(**name)) return {422, validation_body("name")};
  if (icon && *icon && std::find(kIcons.begin(), kIcons.end(), **icon) == kIcons.end()) {
    return {422, key_body("invalid_input_data")};
  }
  // A null parent moves the folder to the top level without a depth check, since that never makes
  // the tree deeper.
  if (parent && *parent) {
    if (st.find(org_guid, **parent) == nullptr) return {404, key_body("item_not_found")};
    // Under itself or one of its own subfolders: a loop.
    if (st.subtree(folder_guid).contains(**parent)) return {400, key_body("invalid_input_data")};
    // Adds the moved folder's own levels: a top-level A with child B has height 1, so moving A
    // under a top-level C gives 0 + 1 + 1 = 2 > 1 and is refused.
    if (st.depth(**parent) + 1 + st.height(folder_guid) > kMaxDepth) {
      return {400, key_body("folder_depth_exceeded")};
    }
  }
  // Changes are written only after every check has passed, so a refused update leaves the folder
  // untouched.
  auto& f = st.folders[folder_guid];
  if (name) f.name = **name;
  if (description) f.description = *description;
  if (icon) f.icon = *icon;
  if (parent) f.parent_guid = *parent;
  // `updated_at` moves even when the body `{}` changes no field.
  f.updated_at = iso_now();
  return {
      200,
      st.json_of(folder_guid, true, library_counts_locked(org_guid), st.children(org_guid)).dump()};
}

std::pair<int, std::string> FakeBackend::folder_delete(std::int64_t user_id,
                                                       const std::string& org_guid,
                                                       const std::string& folder_guid,
                                                       bool recursive) {
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return {404, key_body("organization_not_found")};
  auto& st = folders_locked();
  if (st.find(org_guid, folder_guid) == nullptr) return {404, key_body("item_not_found")};
  if (!manages(role)) return {403, key_body("not_enough_access_rights")};
  // Without `recursive`, only the folder itself goes; the loop below lifts its children to the top
  // level.
  const std::set<std::string> gone =
      recursive ? st.subtree(folder_guid) : std::set<std::string>{folder_guid};
  // Refused before anything changes if a recording in any removed folder is still processing.
  if (library_processing_in_locked(org_guid, gone)) {
    return {400, key_body("folder_contains_processing_conferences")};
  }
  library_unfile_locked(org_guid, gone, recursive);
  // Only survivors whose parent is removed are lifted, which happens only in a non-recursive
  // delete.
  for (const auto& guid : st.order[org_guid]) {
    auto& parent = st.folders[guid].parent_guid;
    if (parent && gone.contains(*parent) && !gone.contains(guid)) parent.reset();
  }
  // Removes the folders from `order` and then from `folders`, keeping both in step.
  std::erase_if(st.order[org_guid], [&gone](const std::string& g) { return gone.contains(g); });
  for (const auto& guid : gone) st.folders.erase(guid);
  return {204, ""};
}

std::pair<int, std::string> FakeBackend::transcripts_move(std::int64_t user_id,
                                                          const std::string& org_guid,
                                                          const std::string& body) {
  // There is no rights check for the whole call; `manages(role)` goes to `library_refile_locked`
  // for each recording.
  const auto given = json::parse(body, nullptr, false);
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return {404, key_body("organization_not_found")};
  if (given.is_discarded() || !given.is_object()) return {422, validation_body("body")};
  const auto guids = given.find("conference_guids");
  if (guids == given.end() || !guids->is_array() ||
      !std::all_of(guids->begin(), guids->end(), [](const json& g) { return g.is_string(); })) {
    return {422, validation_body("conference_guids")};
  }
  const auto target = given.find("folder_guid");
  // `folder_guid` is required; null files the recordings out of every folder.
  if (target == given.end() || !(target->is_null() || target->is_string())) {
    return {422, validation_body("folder_guid")};
  }
  std::optional<std::string> folder;
  if (target->is_string()) {
    folder = target->get<std::string>();
    // The target must belong to this workspace, otherwise the whole call is refused with 404
    // before any recording moves.
    if (folders_locked().find(org_guid, *folder) == nullptr) {
      return {404, key_body("item_not_found")};
    }
  }
  ordered moved = ordered::array();
  ordered skipped = ordered::array();
  for (const auto& g : *guids) {
    const auto guid = g.get<std::string>();
    // A returned reason skips only that recording while the others still move, so a partial move
    // still answers 200 with both lists.
    if (auto reason = library_refile_locked(user_id, manages(role), org_guid, guid, folder)) {
      skipped.push_back(ordered{{"guid", guid}, {"reason", *reason}});
    } else {
      moved.push_back(guid);
    }
  }
  return {200, ordered{{"moved", std::move(moved)}, {"skipped", std::move(skipped)}}.dump()};
}

}  // namespace mk::testing

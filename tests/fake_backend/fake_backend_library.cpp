// The backend test server's recordings library: recordings held in full, their list items, the
// list's search and folder filters, topic edits, deletion, audio links and public links.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Builds the error body for a refusal key.
std::string refusal(std::string_view key) { return key_body(key); }

// Lowers text byte by byte for case-insensitive search. The cast through unsigned char keeps bytes
// above 127 from reaching tolower as negative values.
std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Library state, created lazily and touched only under mu_. Recordings are keyed by guid.
struct FakeBackend::LibraryState {
  struct Recording {
    // Workspace the recording belongs to. It decides the owner lookup and which workspace's folder
    // counts include the recording.
    std::string org_guid;
    ordered full;  // every key of the detail record, in its order
    // Empty means the recording sits at the workspace root.
    std::optional<std::string> folder_guid;
    // Soft delete. The entry stays, so later detail reads answer 404 and list pages skip it.
    bool deleted = false;
    // While set, the detail, audio and public-link routes answer 403 conference_access_expired
    // carrying until and days.
    bool locked = false;
    std::string until;
    int days = 0;
    // When false, enabling a public link answers 403 public_link_not_allowed.
    bool link_allowed = true;
    // Bumped on every new link for this recording, so each regenerated token differs from the one
    // before.
    std::uint64_t link_generation = 0;
  };
  // A setter or operator[] may create an entry with a null full record for an unseen guid. Every
  // reader checks full.is_null() and treats such an entry as unknown.
  std::map<std::string, Recording> recordings;
  // next_guid numbers generated recording guids. next_token is shared by all recordings' public
  // links.
  std::uint64_t next_guid = 1;
  std::uint64_t next_token = 1;
};

// Caller must hold mu_.
FakeBackend::LibraryState& FakeBackend::library_locked() const {
  if (!library_) library_ = std::make_shared<LibraryState>();
  return *library_;
}

namespace {

// The detail record's keys in their order, with the defaults of a processed recording.
ordered full_defaults(const std::string& guid, std::int64_t owner) {
  // The key order here is the order the detail record is sent in, because ordered_json dumps keys
  // in insertion order. A caller key overwrites its default in place and keeps that position.
  return ordered{{"id", guid},
                 {"guid", guid},
                 {"user_id", owner},
                 {"topic", nullptr},
                 {"duration", 3600.0},
                 {"create_datetime", "2026-12-01T10:00:00"},
                 {"processed_datetime", "2026-12-01T11:05:00"},
                 {"is_processed", true},
                 {"share_mode", "private"},
                 {"language", "ru"},
                 {"speakers_count", 2},
                 {"reports",
                  {{"report_status", "completed"},
                   {"reports", ordered::array()},
                   {"should_poll", false},
                   {"retry_after_ms", nullptr}}},
                 {"policy", {{"share", true}}},
                 {"has_public_link", false},
                 {"public_link", nullptr},
                 {"access_until", nullptr},
                 {"is_access_locked", false},
                 {"access_channel", nullptr}};
}

}  // namespace

std::string FakeBackend::add_library_recording(const std::string& org_guid, std::string full_json,
                                               std::optional<std::string> folder_guid) {
  // Parsed before locking. Invalid JSON throws before any state changes.
  const auto given = ordered::parse(full_json);
  std::string guid;
  {
    std::lock_guard lock(mu_);
    auto& lib = library_locked();
    // A generated guid includes port_, so two backends in one test hand out different guids.
    guid = given.contains("guid") && given["guid"].is_string()
               ? given["guid"].get<std::string>()
               : fmt::format("rec-{}-{}", port_, lib.next_guid++);
    // The workspace owner becomes the default author. The author is 0 when no owner is found.
    ordered full = full_defaults(guid, workspace_owner_locked(org_guid, std::nullopt).value_or(0));
    // Keys the defaults lack are appended after them.
    for (const auto& [key, value] : given.items()) full[key] = value;
    // id follows the guid unless the caller set one.
    if (!given.contains("id")) full["id"] = guid;
    auto& rec = lib.recordings[guid];
    // Reset so that re-adding a guid clears any lock, deletion, folder or link state left from an
    // earlier entry.
    rec = LibraryState::Recording{};
    rec.org_guid = org_guid;
    rec.full = std::move(full);
    rec.folder_guid = std::move(folder_guid);
  }
  // The list holds a stub that names the recording; its item is written out on every read.
  add_conference(org_guid, json{{"conference", {{"guid", guid}}}}.dump());
  return guid;
}

// For a guid not yet added, this creates an entry whose full record is null. Readers ignore that
// entry until the recording is added, and the add then resets it.
void FakeBackend::set_access_locked(const std::string& guid, bool locked, std::string until,
                                    int days) {
  std::lock_guard lock(mu_);
  auto& rec = library_locked().recordings[guid];
  rec.locked = locked;
  rec.until = std::move(until);
  rec.days = days;
}

void FakeBackend::set_public_link_allowed(const std::string& guid, bool allowed) {
  std::lock_guard lock(mu_);
  library_locked().recordings[guid].link_allowed = allowed;
}

// Caller must hold mu_. An empty result means the library does not hold the guid, and the caller
// answers some other way. Unreachable or deleted recordings answer 404 before a lock is
// considered.
std::optional<std::pair<int, std::string>> FakeBackend::library_conference_locked(
    std::int64_t viewer, const std::string& guid) const {
  auto& lib = library_locked();
  auto it = lib.recordings.find(guid);
  if (it == lib.recordings.end() || it->second.full.is_null()) return std::nullopt;
  const auto& rec = it->second;
  // An empty owner is answered with 404, the same as an unknown recording.
  const auto owner = workspace_owner_locked(rec.org_guid, viewer);
  if (rec.deleted || !owner) return std::pair{404, refusal("item_not_found")};
  if (rec.locked) {
    return std::pair{403, detail_body("conference_access_expired",
                                      json{{"until", rec.until}, {"days", rec.days}}.dump())};
  }
  ordered full = rec.full;
  // The copy gets share set for the workspace owner or the recording's author only. The stored
  // policy is left unchanged.
  full["policy"]["share"] = viewer == *owner || viewer == rec.full.value("user_id", 0);
  return std::pair{200, full.dump()};
}

// Test observer. It takes no viewer and ignores the lock, but hides deleted recordings.
std::optional<std::string> FakeBackend::library_recording(const std::string& guid) const {
  std::lock_guard lock(mu_);
  auto& lib = library_locked();
  auto it = lib.recordings.find(guid);
  if (it == lib.recordings.end() || it->second.deleted || it->second.full.is_null()) {
    return std::nullopt;
  }
  return it->second.full.dump();
}

// Caller must hold mu_. items are the workspace list's stubs in list order. query.page counts from
// 1.
std::pair<int, std::string> FakeBackend::library_page_locked(std::int64_t viewer,
                                                             const std::string& org_guid,
                                                             const std::vector<json>& items,
                                                             const ListQuery& query) const {
  auto& lib = library_locked();
  const auto org_owner = workspace_owner_locked(org_guid, viewer);
  // The needle is lowered once here; each candidate topic is lowered as it is compared.
  const std::string needle = query.search ? lower_ascii(*query.search) : std::string();
  // Filtered first on what each item's filters need; only the page's items are written out.
  struct Match {
    // Points into items and lib.recordings. Both stay unchanged for the whole call, so the
    // pointers remain valid.
    const json* stub = nullptr;
    const LibraryState::Recording* rec = nullptr;
    std::optional<ordered> highlight;
  };
  std::vector<Match> matched;
  // The text member `key` of `object`, or null; read in place (a page walks every item).
  const auto text_in = [](const json& object, const char* key) -> const std::string* {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // Compared in place of a missing guid, so both the lookup and the folder comparison can take a
  // reference.
  static const std::string kNoGuid;
  for (const json& item : items) {
    const auto c = item.find("conference");
    const std::string* guid = c != item.end() ? text_in(*c, "guid") : nullptr;
    const LibraryState::Recording* held = nullptr;
    // A stub whose guid names a held recording is described by that recording. Any other stub is
    // read from its own keys.
    if (auto rec = lib.recordings.find(guid != nullptr ? *guid : kNoGuid);
        rec != lib.recordings.end() && !rec->second.full.is_null()) {
      held = &rec->second;
      // Deleted recordings leave the list entirely and are not counted in total_count.
      if (held->deleted) continue;
    }
    const std::string* folder_guid = nullptr;
    bool in_folder = false;
    // For a held recording, its own folder decides, and the stub's folder key is not read.
    if (held != nullptr) {
      in_folder = held->folder_guid.has_value();
      if (in_folder) folder_guid = &*held->folder_guid;
    } else if (const auto folder = item.find("folder");
               folder != item.end() && folder->is_object()) {
      in_folder = true;
      folder_guid = text_in(*folder, "guid");
    }
    // A folder wins over root_only.
    if (query.folder_guid) {
      if (!in_folder || (folder_guid != nullptr ? *folder_guid : kNoGuid) != *query.folder_guid) {
        continue;
      }
    } else if (query.root_only && in_folder) {
      continue;
    }
    Match m{.stub = &item, .rec = held};
    // A topic match scores 1.0. A transcript match is tried only with in_transcripts set and
    // scores 0.8. An item with neither is dropped.
    if (query.search) {
      std::string topic;
      if (held != nullptr) {
        if (held->full["topic"].is_string()) topic = held->full["topic"].get<std::string>();
      } else if (const auto* t = text_in(item, "topic")) {
        topic = *t;
      }
      // Lowering keeps every byte in place, so at also indexes the original topic. The matched
      // substring therefore keeps the original case. An empty needle matches at 0 with an empty
      // substring.
      const auto at = lower_ascii(topic).find(needle);
      if (at != std::string::npos) {
        m.highlight = ordered{{"match_type", "topic"},
                              {"matched_substring", topic.substr(at, needle.size())},
                              {"similarity_score", 1.0}};
      } else if (const auto hit = query.in_transcripts && guid != nullptr
                                      ? transcript_match_locked(*guid, needle)
                                      : std::nullopt) {
        m.highlight = ordered{
            {"match_type", "transcript"}, {"matched_substring", *hit}, {"similarity_score", 0.8}};
      } else {
        continue;
      }
    }
    matched.push_back(std::move(m));
  }
  ordered page = ordered::array();
  // For example, page 2 with size 20 starts at index 20 and ends before 40. A page past the end
  // returns no items but the full total_count.
  const std::size_t from =
      static_cast<std::size_t>(query.page - 1) * static_cast<std::size_t>(query.page_size);
  for (std::size_t i = from;
       i < matched.size() && i < from + static_cast<std::size_t>(query.page_size); ++i) {
    // A plain item goes out as it was added, its keys in the order of its text.
    ordered item = ordered::parse(matched[i].stub->dump());
    if (const auto* r = matched[i].rec) {
      const ordered& f = r->full;
      // Edit rights go to the recording's author or the workspace owner.
      const bool may_edit = viewer == f.value("user_id", 0) || (org_owner && viewer == *org_owner);
      std::optional<FakeUser> maker;
      // An author unknown to users_ is listed with an empty name and email.
      if (auto u = users_.find(f.value("user_id", 0)); u != users_.end()) maker = u->second;
      // The folder as the tree names it; a folder the tree does not hold keeps a made-up name.
      ordered folder(nullptr);
      if (r->folder_guid) {
        const auto ref = folder_ref_locked(*r->folder_guid);
        folder = ordered{{"guid", *r->folder_guid},
                         {"name", ref ? ref->name : "Folder " + *r->folder_guid},
                         {"icon", ref && ref->icon ? ordered(*ref->icon) : ordered(nullptr)}};
      }
      // The stub's id is kept; every other field is rebuilt from the full record.
      const ordered id = item["id"];
      // status is 2 for a processed recording and 1 otherwise. While locked, access_until shows
      // the lock's until.
      item = ordered{{"id", id},
                     {"topic", f["topic"]},
                     {"url_type", nullptr},
                     {"source_type", "upload"},
                     {"speakers_count", f["speakers_count"]},
                     {"language", f["language"]},
                     {"status", f.value("is_processed", true) ? 2 : 1},
                     {"declining_reason_code", nullptr},
                     {"draft_id", nullptr},
                     {"creation_date", f["create_datetime"]},
                     {"folder", std::move(folder)},
                     {"conference",
                      {{"id", f["id"]},
                       {"guid", f["guid"]},
                       {"user_id", f["user_id"]},
                       {"topic", f["topic"]},
                       {"duration", f["duration"]},
                       {"create_datetime", f["create_datetime"]},
                       {"processed_datetime", f["processed_datetime"]},
                       {"is_processed", f["is_processed"]},
                       {"share_mode", f["share_mode"]},
                       {"language", f["language"]},
                       {"has_public_link", f["has_public_link"]}}},
                     {"user",
                      {{"id", f["user_id"]},
                       {"full_name", maker ? maker->full_name : ""},
                       {"email", maker ? maker->email : ""}}},
                     {"policy",
                      {{"delete_conference", may_edit},
                       {"export_conference", true},
                       {"move_to_folder", may_edit},
                       {"transfer_conference", may_edit}}},
                     {"search_highlight", nullptr},
                     {"access_until", r->locked ? ordered(r->until) : f["access_until"]},
                     {"is_access_locked", r->locked},
                     {"access_channel", f["access_channel"]}};
    }
    // Only search results carry a highlight; other items keep null.
    if (matched[i].highlight) item["search_highlight"] = std::move(*matched[i].highlight);
    page.push_back(std::move(item));
  }
  // total_count counts every match, not just this page.
  return {200, ordered{{"items", std::move(page)}, {"total_count", matched.size()}}.dump()};
}

// --- The folder tree's view of the library
// --------------------------------------------------------

std::map<std::string, std::int64_t> FakeBackend::library_counts_locked(
    const std::string& org_guid) const {
  // Counts only live recordings that sit in a folder; root recordings add nothing.
  std::map<std::string, std::int64_t> counts;
  for (const auto& [guid, rec] : library_locked().recordings) {
    if (rec.org_guid == org_guid && !rec.deleted && !rec.full.is_null() && rec.folder_guid) {
      ++counts[*rec.folder_guid];
    }
  }
  return counts;
}

// Reports whether any live recording in the given folders is unprocessed. A missing is_processed
// counts as processed.
bool FakeBackend::library_processing_in_locked(const std::string& org_guid,
                                               const std::set<std::string>& folders) const {
  for (const auto& [guid, rec] : library_locked().recordings) {
    if (rec.org_guid != org_guid || rec.deleted || rec.full.is_null() || !rec.folder_guid) continue;
    if (folders.contains(*rec.folder_guid) && !rec.full.value("is_processed", true)) return true;
  }
  return false;
}

// Deleted recordings are touched too. delete_them soft-deletes each match; otherwise each match
// moves to the root.
void FakeBackend::library_unfile_locked(const std::string& org_guid,
                                        const std::set<std::string>& folders, bool delete_them) {
  for (auto& [guid, rec] : library_locked().recordings) {
    if (rec.org_guid != org_guid || !rec.folder_guid || !folders.contains(*rec.folder_guid)) {
      continue;
    }
    if (delete_them) {
      rec.deleted = true;
    } else {
      rec.folder_guid.reset();
    }
  }
}

// Returns a refusal key, or empty on success. any_recording lets the viewer move another user's
// recording. An empty folder moves the recording to the root.
std::optional<std::string> FakeBackend::library_refile_locked(
    std::int64_t viewer, bool any_recording, const std::string& org_guid, const std::string& guid,
    const std::optional<std::string>& folder) {
  auto& lib = library_locked();
  const auto it = lib.recordings.find(guid);
  if (it == lib.recordings.end() || it->second.deleted || it->second.full.is_null() ||
      it->second.org_guid != org_guid) {
    return "item_not_found";
  }
  auto& rec = it->second;
  // Without any_recording, only the author may move it; the workspace owner gets no exception
  // here.
  if (!any_recording && rec.full.value("user_id", std::int64_t{0}) != viewer) {
    return "not_enough_access_rights";
  }
  rec.folder_guid = folder;
  return std::nullopt;
}

// Returns the stored folder even for deleted entries or entries whose full record is null.
std::optional<std::string> FakeBackend::folder_of(const std::string& recording_guid) const {
  std::lock_guard lock(mu_);
  const auto& lib = library_locked();
  const auto it = lib.recordings.find(recording_guid);
  if (it == lib.recordings.end()) return std::nullopt;
  return it->second.folder_guid;
}

namespace {

// The recording `id` as `viewer` may reach it: 404 unknown, 403 when a change is not theirs.
template <class Recordings>
std::optional<std::pair<int, std::string>> refuse_change(
    Recordings& recordings, const std::string& id, std::int64_t viewer,
    const std::optional<std::int64_t>& org_owner, bool need_edit) {
  // An empty org_owner, meaning the workspace is not reachable, also answers 404. With need_edit
  // false, any viewer who reaches the workspace passes.
  auto it = recordings.find(id);
  if (it == recordings.end() || it->second.deleted || it->second.full.is_null() || !org_owner) {
    return std::pair{404, refusal("item_not_found")};
  }
  const bool may_edit = viewer == *org_owner || viewer == it->second.full.value("user_id", 0);
  if (need_edit && !may_edit) return std::pair{403, refusal("not_enough_access_rights")};
  return std::nullopt;
}

}  // namespace

// Expands inside a route method. It needs user_id and id in scope and mu_ held. It returns the
// refusal early, or else binds lib and rec; by then the final operator[] finds the existing entry.
#define MK_LIBRARY_REACH(need_edit)                                                      \
  auto& lib = library_locked();                                                          \
  std::optional<std::int64_t> org_owner;                                                 \
  if (auto found = lib.recordings.find(id); found != lib.recordings.end()) {             \
    org_owner = workspace_owner_locked(found->second.org_guid, user_id);                 \
  }                                                                                      \
  if (auto refused = refuse_change(lib.recordings, id, user_id, org_owner, need_edit)) { \
    return *refused;                                                                     \
  }                                                                                      \
  auto& rec = lib.recordings[id]

std::pair<int, std::string> FakeBackend::change_topic(std::int64_t user_id, const std::string& id,
                                                      const std::string& topic) {
  std::lock_guard lock(mu_);
  MK_LIBRARY_REACH(true);
  // Any string is stored, including an empty one.
  rec.full["topic"] = topic;
  return {200, R"({"status":"ok"})"};
}

std::pair<int, std::string> FakeBackend::delete_recording(std::int64_t user_id,
                                                          const std::string& id) {
  std::lock_guard lock(mu_);
  MK_LIBRARY_REACH(true);
  // Soft delete: later detail reads and changes answer 404, and list pages skip the recording.
  rec.deleted = true;
  return {204, ""};
}

std::pair<int, std::string> FakeBackend::audio_link(std::int64_t user_id, const std::string& id) {
  std::lock_guard lock(mu_);
  // Reading the audio link needs no edit right, but a lock still refuses it.
  MK_LIBRARY_REACH(false);
  if (rec.locked) {
    return {403, detail_body("conference_access_expired",
                             json{{"until", rec.until}, {"days", rec.days}}.dump())};
  }
  // The link points at the backend's own test route. The expiry is fixed at 3600.
  return {200, json{{"download_url", fmt::format("{}/_test/audio/{}.mp3", url(), id)},
                    {"expires_in", 3600}}
                   .dump()};
}

std::pair<int, std::string> FakeBackend::public_link_enable(std::int64_t user_id,
                                                            const std::string& id,
                                                            bool regenerate) {
  std::lock_guard lock(mu_);
  MK_LIBRARY_REACH(true);
  // The lock is checked before link_allowed, so a locked recording answers
  // conference_access_expired even when links are not allowed.
  if (rec.locked) {
    return {403, detail_body("conference_access_expired",
                             json{{"until", rec.until}, {"days", rec.days}}.dump())};
  }
  if (!rec.link_allowed) return {403, refusal("public_link_not_allowed")};
  // Without regenerate, an existing link is returned unchanged, so repeated enables give the same
  // token.
  if (regenerate || rec.full["public_link"].is_null()) {
    // The first enable on a fresh backend gives pl1x1. A later regenerate of the same recording
    // gives pl2x2.
    const std::string token = fmt::format("pl{}x{}", lib.next_token++, ++rec.link_generation);
    rec.full["public_link"] = ordered{{"token", token},
                                      {"url", "https://share.example.test/p/" + token},
                                      {"created_at", "2026-12-14T09:00:00"}};
    rec.full["has_public_link"] = true;
  }
  return {200, rec.full["public_link"].dump()};
}

std::pair<int, std::string> FakeBackend::public_link_revoke(std::int64_t user_id,
                                                            const std::string& id) {
  std::lock_guard lock(mu_);
  MK_LIBRARY_REACH(true);
  // Revoking twice answers ok both times. link_generation is kept, so a later enable still makes a
  // new token.
  rec.full["public_link"] = nullptr;
  rec.full["has_public_link"] = false;
  return {200, R"({"status":"ok"})"};
}

#undef MK_LIBRARY_REACH

}  // namespace mk::testing

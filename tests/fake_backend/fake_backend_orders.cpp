// The backend test server's state of uploads, recording sessions, orders, workspaces and
// recordings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;

// Keeps the fake backend's in-memory state for workspaces and their recordings, chunked uploads,
// recording sessions, processing orders and duration estimates, and turns it into the status code
// and JSON body each HTTP handler returns. All of it lives in one lazily created OrdersState
// guarded by mu_, and setters for failure counters, rates and status overrides change how later
// requests are answered. Data flows from upload to order: receive_chunk stores parts, order_create
// accepts only identifiers whose every chunk is held, order_process puts one recording per file
// into the target workspace's list, and each order_status read moves files toward processed and
// rewrites those recordings' status. Personal workspaces have no Org entry; their guid carries the
// owner id, and their items and fields sit in per-user maps. Most lookups that miss answer 404
// with a body not_found builds from an error key.
std::string not_found(std::string_view key) { return key_body(key); }

}  // namespace

// Every map and counter the handlers below share; one instance per server, reached only through
// orders_locked.
struct FakeBackend::OrdersState {
  // One received chunk: bytes holds the part's body only while bytes are kept, but size always
  // records its length; held goes false when drop_chunk discards it, and receipts counts every
  // post of the same number.
  struct Chunk {
    std::string bytes;
    std::size_t size = 0;
    int receipts = 0;
    bool held = false;
  };
  // total is the chunk count the latest post announced (zero before any post); chunks are keyed by
  // their 1-based number.
  struct Upload {
    std::uint32_t total = 0;
    std::map<std::uint32_t, Chunk> chunks;
  };
  // stops counts every stop call, including calls made after the session went inactive.
  struct Session {
    std::int64_t user_id = 0;
    bool active = true;
    int stops = 0;
    int heartbeats = 0;
  };
  // guid is given when the order is created, conference_guid on the first accepted process call;
  // declined, once set, makes the next status read mark the file processed.
  struct OrderFile {
    std::string filename;
    std::string identifier;
    std::optional<std::string> session_id;
    std::string guid;
    std::optional<std::string> conference_guid;
    std::optional<std::string> declined;
    bool processed = false;
  };
  // reads counts status reads since processing began; when word_set is true, word replaces the
  // computed status, and forgotten hides the order from every lookup.
  struct Order {
    std::int64_t user_id = 0;
    std::vector<OrderFile> files;
    bool attached = false;
    bool processing = false;
    bool forgotten = false;
    int reads = 0;
    int process_calls = 0;
    std::vector<ProcessTarget> targets;
    std::string org_guid;
    std::optional<std::string> word;
    bool word_set = false;
  };
  // What a workspace's record says beyond its type and people.
  struct OrgFields {
    std::string name;
    std::int64_t balance_seconds = 3600;
    std::string spend_minutes_mode = "shared";
  };
  struct Org {
    std::string type;
    std::int64_t owner = 0;
    std::set<std::int64_t> members;
    std::vector<json> items;  // newest first
    OrgFields fields;
  };

  std::map<std::string, Upload> uploads;
  // Status chunk_presence answers for a chunk that is not held.
  int missing_status = 404;
  // How many of the next chunk posts are cut off once cut_after bytes of their body have been
  // read.
  int cut_count = 0;
  std::size_t cut_after = 65536;
  // How many of the next accepted chunk posts are stored but returned with answer set to false.
  int lose_count = 0;
  // Bytes per second a chunk body is throttled to; zero reads at full speed.
  std::size_t upload_rate = 0;
  // When false, chunk bodies are measured and checked but not stored, and assembled returns
  // nothing.
  bool keep_bytes = true;

  std::map<std::string, Session> sessions;
  // Every session id ever started, in start order, including sessions later ended or erased.
  std::vector<std::string> started;
  std::uint64_t next_session = 1;
  // How many of the next session starts fail with fail_start_status, fail_start_key and the props
  // parsed from fail_start_props, which is JSON text; unparsable text becomes null.
  int fail_starts = 0;
  int fail_start_status = 0;
  std::string fail_start_key;
  std::string fail_start_props = "null";

  std::map<std::string, Order> orders;
  std::vector<std::string> order_codes;
  // Raw bodies of create requests that passed the top-level check, kept even when a file entry was
  // then rejected.
  std::vector<std::string> create_bodies;
  std::uint64_t next_order = 1;
  // Status reads needed after processing starts before every file counts as processed: with 2, the
  // first read still shows files pending and the second marks them.
  int reads_until_processed = 2;
  // billing_source reported by order_attach for files tied to a recording session; other files
  // report "upload".
  std::string session_billing = "recording_session";
  std::map<std::string, std::int64_t> media_durations;  // seconds, per identifier
  // Estimates longer than this many seconds are reported as too_long.
  std::int64_t max_file_duration = 14400;

  std::map<std::string, Org> orgs;  // besides the personal ones
  std::map<std::int64_t, std::vector<json>> personal_items;
  std::map<std::int64_t, OrgFields> personal_fields;
  std::uint64_t next_org = 1;
  // Ids for items added without one, shared by add_conference and order_process; starts at 1000.
  std::int64_t next_item_id = 1000;
  std::uint64_t next_guid = 1;
};

// Creates the shared state on first use, which is why a const method may assign it; the public
// methods here lock mu_ before reaching it.
FakeBackend::OrdersState& FakeBackend::orders_locked() const {
  if (!orders_) orders_ = std::make_shared<OrdersState>();
  return *orders_;
}

// One workspace as the backend writes it for one user.
struct FakeWorkspaceView {
  std::string guid;
  std::string type;
  std::int64_t owner = 0;
  std::optional<FakeUser> owner_user;  // none: an owner the backend does not know
  std::string name;
  std::int64_t balance_seconds = 0;
  std::string spend_minutes_mode;
  // Size of the workspace's item list, written out as both transcript counts.
  std::size_t items = 0;
  std::string role;  // the viewer's: "owner", "admin", "editor" or another set one
};

namespace {

// The personal workspace of user `id`.
std::string personal_guid(std::int64_t id) { return fmt::format("personal-{}", id); }

// Reads the owner id back from a personal guid: the text after the prefix must parse whole as a
// signed 64-bit number, so "personal-42" gives 42, while "personal-42x", "personal-" or an id out
// of range give nothing (stoll's exceptions land in the catch).
std::optional<std::int64_t> personal_owner(const std::string& guid) {
  constexpr std::string_view kPrefix = "personal-";
  if (!guid.starts_with(kPrefix)) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::string rest = guid.substr(kPrefix.size());
    const std::int64_t id = std::stoll(rest, &used);
    if (used != rest.size()) return std::nullopt;
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

// The owner may do everything but leave (and delete or invite to a personal one); an admin may
// change the information, manage folders and invite; every member may see the others and leave.
nlohmann::ordered_json workspace_json(std::int64_t viewer, const FakeWorkspaceView& w) {
  // The owner counts as an admin whatever role is set; a personal workspace never allows inviting
  // or deleting, so its owner gets folder and information rights and viewing but cannot leave
  // either.
  const bool owns = viewer == w.owner;
  const bool admin = owns || w.role == "admin";
  const bool personal = w.type == "personal";
  using ordered = nlohmann::ordered_json;
  // Other balance, activity flag, creation time and conference access are fixed values; an owner
  // who is not a known user is written with an empty name and a null email.
  return ordered{{"name", w.name},
                 {"guid", w.guid},
                 {"balance_seconds", w.balance_seconds},
                 {"balance_velto", 0},
                 {"is_velto_active", false},
                 {"created_at", "2026-01-01T00:00:00"},
                 {"type", w.type},
                 {"owner",
                  {{"id", w.owner},
                   {"full_name", w.owner_user ? w.owner_user->full_name : ""},
                   {"email", w.owner_user ? ordered(w.owner_user->email) : ordered(nullptr)}}},
                 {"policy",
                  {{"manage_folders", admin},
                   {"change_organization_info", admin},
                   {"view_members", true},
                   {"invite_members", admin && !personal},
                   {"delete", owns && !personal},
                   {"leave", !owns}}},
                 {"conference_access", "all"},
                 {"spend_minutes_mode", w.spend_minutes_mode},
                 {"transcripts_count", w.items},
                 {"root_transcripts_count", w.items}};
}

}  // namespace

// --- Workspaces and recordings ------------------------------------------------------------------

std::string FakeBackend::add_organization(std::int64_t owner_id, std::string type,
                                          std::vector<std::int64_t> member_ids, std::string name) {
  // Locks and delegates; add_organization_locked itself takes no lock, so its callers must already
  // hold mu_.
  std::lock_guard lock(mu_);
  return add_organization_locked(owner_id, std::move(type), std::move(member_ids), std::move(name));
}

std::string FakeBackend::add_organization_locked(std::int64_t owner_id, std::string type,
                                                 std::vector<std::int64_t> member_ids,
                                                 std::string name) {
  auto& st = orders_locked();
  // Guids carry the port, so two servers in one process hand out different ones; port 8080's first
  // workspace is org-8080-1.
  const std::string guid = fmt::format("org-{}-{}", port_, st.next_org++);
  auto& org = st.orgs[guid];
  org.type = std::move(type);
  org.owner = owner_id;
  // Duplicate ids collapse in the set; the owner need not be listed, because access checks test
  // owner and members separately.
  org.members.insert(member_ids.begin(), member_ids.end());
  // An empty name falls back to the guid itself.
  org.fields.name = name.empty() ? guid : std::move(name);
  return guid;
}

void FakeBackend::set_balance_seconds(const std::string& org_guid, std::int64_t seconds) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  // A personal workspace's fields are made on first change with the name Personal, matching what
  // workspace_view_locked shows for one never changed; an unknown team guid is ignored.
  if (const auto owner = personal_owner(org_guid)) {
    // try_emplace leaves fields already set in place, so an earlier rename survives.
    st.personal_fields.try_emplace(*owner, OrdersState::OrgFields{.name = "Personal"});
    st.personal_fields[*owner].balance_seconds = seconds;
  } else if (auto it = st.orgs.find(org_guid); it != st.orgs.end()) {
    it->second.fields.balance_seconds = seconds;
  }
}

void FakeBackend::set_spend_minutes_mode(const std::string& org_guid, std::string mode) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  // Routed as in set_balance_seconds: personal fields made on first use, unknown teams ignored.
  if (const auto owner = personal_owner(org_guid)) {
    st.personal_fields.try_emplace(*owner, OrdersState::OrgFields{.name = "Personal"});
    st.personal_fields[*owner].spend_minutes_mode = std::move(mode);
  } else if (auto it = st.orgs.find(org_guid); it != st.orgs.end()) {
    it->second.fields.spend_minutes_mode = std::move(mode);
  }
}

void FakeBackend::add_conference(const std::string& org_guid, std::string item_json) {
  // Parsed before taking the lock; nlohmann's parse throws on malformed text.
  auto item = json::parse(item_json);
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  // Items without an id draw from the counter order_process also uses.
  if (!item.contains("id")) item["id"] = st.next_item_id++;
  if (const auto owner = personal_owner(org_guid)) {
    // New items go to the front, keeping each list newest first.
    st.personal_items[*owner].insert(st.personal_items[*owner].begin(), std::move(item));
  } else {
    // operator[] makes an entry for a guid not yet known, with empty type, owner 0 and no members.
    auto& items = st.orgs[org_guid].items;
    items.insert(items.begin(), std::move(item));
  }
}

// Returns each item's JSON text in list order, newest first, with no viewer check; an unknown
// workspace, or a personal one with nothing added, gives an empty list.
std::vector<std::string> FakeBackend::conferences(const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  const std::vector<json>* items = nullptr;
  if (const auto owner = personal_owner(org_guid)) {
    auto it = st.personal_items.find(*owner);
    if (it != st.personal_items.end()) items = &it->second;
  } else if (auto it = st.orgs.find(org_guid); it != st.orgs.end()) {
    items = &it->second.items;
  }
  std::vector<std::string> out;
  if (items != nullptr) {
    for (const auto& item : *items) out.push_back(item.dump());
  }
  return out;
}

// Builds what one viewer may see of a workspace, or nothing: a personal workspace is visible only
// to its owner, a team one only to its owner and members.
std::optional<FakeWorkspaceView> FakeBackend::workspace_view_locked(const std::string& org_guid,
                                                                    std::int64_t viewer) const {
  auto& st = orders_locked();
  FakeWorkspaceView view;
  view.guid = org_guid;
  const OrdersState::OrgFields* fields = nullptr;
  // Used for a personal workspace never renamed or given settings: the name Personal with
  // OrgFields' defaults of 3600 seconds and shared mode.
  static const OrdersState::OrgFields kPersonal{.name = "Personal"};
  if (const auto owner = personal_owner(org_guid)) {
    if (*owner != viewer) return std::nullopt;
    view.type = "personal";
    view.owner = *owner;
    auto it = st.personal_fields.find(*owner);
    fields = it != st.personal_fields.end() ? &it->second : &kPersonal;
    auto items = st.personal_items.find(*owner);
    view.items = items != st.personal_items.end() ? items->second.size() : 0;
  } else {
    auto it = st.orgs.find(org_guid);
    if (it == st.orgs.end() ||
        (it->second.owner != viewer && !it->second.members.contains(viewer))) {
      return std::nullopt;
    }
    view.type = it->second.type;
    view.owner = it->second.owner;
    fields = &it->second.fields;
    view.items = it->second.items.size();
  }
  view.name = fields->name;
  view.balance_seconds = fields->balance_seconds;
  view.spend_minutes_mode = fields->spend_minutes_mode;
  if (viewer == view.owner) {
    view.role = "owner";
  } else {
    // Non-owners get whatever role member_role_locked reports for this workspace.
    view.role = member_role_locked(org_guid, viewer);
  }
  // owner_user stays empty when the owner is not a known user; workspace_json then writes an empty
  // name and a null email.
  if (auto user = users_.find(view.owner); user != users_.end()) view.owner_user = user->second;
  return view;
}

std::pair<int, std::string> FakeBackend::organizations_of(std::int64_t user_id) {
  std::lock_guard lock(mu_);
  auto list = nlohmann::ordered_json::array();
  // The personal workspace comes first; since the viewer is its owner, the view always exists and
  // the dereference holds, known user or not.
  list.push_back(workspace_json(user_id, *workspace_view_locked(personal_guid(user_id), user_id)));
  // Teams follow in the map's string order of guids, so org-8080-10 lists before org-8080-2; the
  // dereference holds because the same access test just passed.
  for (const auto& [guid, org] : orders_locked().orgs) {
    if (org.owner != user_id && !org.members.contains(user_id)) continue;
    list.push_back(workspace_json(user_id, *workspace_view_locked(guid, user_id)));
  }
  return {200, list.dump()};
}

std::pair<int, std::string> FakeBackend::organization(std::int64_t user_id,
                                                      const std::string& org_guid) {
  std::lock_guard lock(mu_);
  const auto view = workspace_view_locked(org_guid, user_id);
  // A missing workspace and one the user may not see answer the same 404.
  if (!view) return {404, not_found("organization_not_found")};
  return {200, workspace_json(user_id, *view).dump()};
}

// A personal guid always succeeds, even for a user with no other data; a team guid must exist.
bool FakeBackend::rename_organization_locked(const std::string& org_guid, std::string name) {
  auto& st = orders_locked();
  if (const auto owner = personal_owner(org_guid)) {
    st.personal_fields.try_emplace(*owner, OrdersState::OrgFields{.name = "Personal"});
    st.personal_fields[*owner].name = std::move(name);
    return true;
  }
  const auto it = st.orgs.find(org_guid);
  if (it == st.orgs.end()) return false;
  it->second.fields.name = std::move(name);
  return true;
}

// Lists members other than the owner in ascending id order; personal guids are never keys of orgs,
// so they give nothing.
std::optional<std::vector<std::int64_t>> FakeBackend::team_members_locked(
    const std::string& org_guid) const {
  const auto& orgs = orders_locked().orgs;
  const auto it = orgs.find(org_guid);
  if (it == orgs.end()) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const std::int64_t member : it->second.members) {
    if (member != it->second.owner) out.push_back(member);
  }
  return out;
}

// Unknown workspaces are ignored; removing the owner from members leaves the owner's access, which
// is checked apart from membership.
void FakeBackend::set_membership_locked(const std::string& org_guid, std::int64_t user_id,
                                        bool member) {
  auto& orgs = orders_locked().orgs;
  const auto it = orgs.find(org_guid);
  if (it == orgs.end()) return;
  if (member) {
    it->second.members.insert(user_id);
  } else {
    it->second.members.erase(user_id);
  }
}

// Counts teams whose owner is the user; the personal workspace is not counted.
std::size_t FakeBackend::teams_owned_locked(std::int64_t user_id) const {
  std::size_t n = 0;
  for (const auto& [guid, org] : orders_locked().orgs) {
    if (org.owner == user_id) ++n;
  }
  return n;
}

std::optional<std::string> FakeBackend::workspace_text_locked(const std::string& org_guid,
                                                              std::int64_t viewer) const {
  const auto view = workspace_view_locked(org_guid, viewer);
  if (!view) return std::nullopt;
  return workspace_json(viewer, *view).dump();
}

// With no viewer the owner is read straight from the personal guid or the team record; with one,
// only a workspace that viewer can see gives an answer.
std::optional<std::int64_t> FakeBackend::workspace_owner_locked(
    const std::string& org_guid, std::optional<std::int64_t> viewer) const {
  if (!viewer) {
    if (const auto owner = personal_owner(org_guid)) return owner;
    const auto& orgs = orders_locked().orgs;
    const auto it = orgs.find(org_guid);
    if (it == orgs.end()) return std::nullopt;
    return it->second.owner;
  }
  const auto view = workspace_view_locked(org_guid, *viewer);
  if (!view) return std::nullopt;
  return view->owner;
}

std::pair<int, std::string> FakeBackend::transcripts(std::int64_t user_id,
                                                     const std::string& org_guid,
                                                     const ListQuery& query) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  const std::vector<json>* items = nullptr;
  static const std::vector<json> kNone;
  if (const auto owner = personal_owner(org_guid)) {
    // Someone else's personal workspace answers the same 404 as a missing one.
    if (*owner != user_id) return {404, not_found("item_not_found")};
    auto it = st.personal_items.find(*owner);
    // A personal workspace with nothing added yet pages an empty list.
    items = it != st.personal_items.end() ? &it->second : &kNone;
  } else {
    auto it = st.orgs.find(org_guid);
    if (it == st.orgs.end() ||
        (it->second.owner != user_id && !it->second.members.contains(user_id))) {
      return {404, not_found("item_not_found")};
    }
    items = &it->second.items;
  }
  // Page checks come after access checks, so an invisible workspace answers 404 even with a bad
  // page; page and page_size both start at 1.
  if (query.page < 1 || query.page_size < 1) return {422, not_found("invalid_page")};
  // The library's recordings are written out, filtered and paged there; plain items pass as they
  // were added.
  return library_page_locked(user_id, org_guid, *items, query);
}

std::pair<int, std::string> FakeBackend::conference(std::int64_t user_id, const std::string& guid) {
  std::lock_guard lock(mu_);
  // The library's full record wins; otherwise the first item whose conference has this guid is
  // used, searching the user's personal list and then, in guid order, each team the user can see.
  if (auto full = library_conference_locked(user_id, guid)) return *full;
  auto& st = orders_locked();
  auto find_in = [&](const std::vector<json>& items) -> const json* {
    for (const auto& item : items) {
      const auto c = item.find("conference");
      // Items without a conference object are skipped.
      if (c != item.end() && c->is_object() && c->value("guid", "") == guid) return &item;
    }
    return nullptr;
  };
  const json* found = nullptr;
  if (auto it = st.personal_items.find(user_id); it != st.personal_items.end()) {
    found = find_in(it->second);
  }
  for (auto& [org_guid, org] : st.orgs) {
    if (found != nullptr) break;
    if (org.owner == user_id || org.members.contains(user_id)) found = find_in(org.items);
  }
  if (found == nullptr) return {404, not_found("item_not_found")};
  // Only guid, topic (null when the item's conference has none) and the item's status (0 when
  // absent) are returned.
  const json& c = (*found)["conference"];
  return {200, json{{"guid", guid},
                    {"topic", c.contains("topic") ? c["topic"] : json(nullptr)},
                    {"status", found->value("status", 0)}}
                   .dump()};
}

// --- Chunk uploads
// --------------------------------------------------------------------------------

int FakeBackend::chunk_receipts(const std::string& identifier, std::uint32_t n) const {
  // 0 for an unknown upload or chunk; a dropped chunk keeps its count.
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.uploads.find(identifier);
  if (it == st.uploads.end()) return 0;
  auto c = it->second.chunks.find(n);
  return c == it->second.chunks.end() ? 0 : c->second.receipts;
}

// Joins chunks 1 to total in order; nothing when bytes are not kept now, no total is known, or any
// chunk is missing or dropped, so total 3 with chunk 2 dropped gives nothing.
std::optional<std::string> FakeBackend::assembled(const std::string& identifier) const {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.uploads.find(identifier);
  if (it == st.uploads.end() || it->second.total == 0 || !st.keep_bytes) return std::nullopt;
  std::string out;
  for (std::uint32_t n = 1; n <= it->second.total; ++n) {
    auto c = it->second.chunks.find(n);
    if (c == it->second.chunks.end() || !c->second.held) return std::nullopt;
    out += c->second.bytes;
  }
  return out;
}

// Marks the chunk absent without erasing it, so receipts and size stay while presence checks,
// assembly, order creation and estimates treat it as missing.
void FakeBackend::drop_chunk(const std::string& identifier, std::uint32_t n) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.uploads.find(identifier);
  if (it == st.uploads.end()) return;
  auto c = it->second.chunks.find(n);
  if (c == it->second.chunks.end()) return;
  c->second.held = false;
  c->second.bytes.clear();
}

void FakeBackend::set_missing_chunk_status(int status) {
  std::lock_guard lock(mu_);
  orders_locked().missing_status = status;
}

// Each of the next count posts is cut; after_bytes applies to all of them.
void FakeBackend::cut_next_chunk_bodies(int count, std::size_t after_bytes) {
  std::lock_guard lock(mu_);
  orders_locked().cut_count = count;
  orders_locked().cut_after = after_bytes;
}

void FakeBackend::lose_next_chunk_answers(int count) {
  std::lock_guard lock(mu_);
  orders_locked().lose_count = count;
}

void FakeBackend::set_upload_rate(std::size_t bytes_per_second) {
  std::lock_guard lock(mu_);
  orders_locked().upload_rate = bytes_per_second;
}

void FakeBackend::set_keep_chunk_bytes(bool keep) {
  std::lock_guard lock(mu_);
  orders_locked().keep_bytes = keep;
}

// Answers 200 only for a held chunk; anything else, an unknown identifier included, gets
// missing_status, 404 unless set otherwise.
int FakeBackend::chunk_presence(std::int64_t, const std::string& identifier, std::uint32_t n) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.uploads.find(identifier);
  if (it != st.uploads.end()) {
    auto c = it->second.chunks.find(n);
    if (c != it->second.chunks.end() && c->second.held) return 200;
  }
  return st.missing_status;
}

FakeBackend::ChunkPost FakeBackend::receive_chunk(std::int64_t, const httplib::Request& req,
                                                  const httplib::ContentReader& reader) {
  // Reads a parameter as an unsigned 32-bit number; absent, non-numeric or above UINT32_MAX gives
  // nothing, and "-1", which stoull wraps to its largest value, fails the range check.
  auto param_u32 = [&](const char* name) -> std::optional<std::uint32_t> {
    if (!req.has_param(name)) return std::nullopt;
    try {
      const auto v = std::stoull(req.get_param_value(name));
      if (v > UINT32_MAX) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    } catch (...) {
      return std::nullopt;
    }
  };
  const auto total = param_u32("resumableTotalChunks");
  const auto number = param_u32("resumableChunkNumber");
  // A missing identifier reads as empty and is rejected later with the chunk numbers.
  const std::string identifier = req.get_param_value("resumableIdentifier");
  const std::string filename = req.get_param_value("resumableFilename");

  bool cut = false;
  bool lose = false;
  std::size_t cut_after = 0;
  std::size_t rate = 0;
  bool keep = true;
  {
    // Settings are copied under the lock and the lock is released before reading, so a slow or
    // throttled body does not hold mu_; a cut is used up at this point, before the body is read.
    std::lock_guard lock(mu_);
    auto& st = orders_locked();
    if (st.cut_count > 0) {
      --st.cut_count;
      cut = true;
      cut_after = st.cut_after;
    }
    rate = st.upload_rate;
    keep = st.keep_bytes;
  }

  std::size_t seen = 0;
  const auto started = std::chrono::steady_clock::now();
  // Runs for each piece read: stops the read once a cut post has seen cut_after bytes, and
  // otherwise sleeps until the bytes so far are due at rate; with rate 1,000,000 and 250,000 bytes
  // seen, the piece is due 250 ms after the start.
  auto on_bytes = [&](std::size_t len) {
    seen += len;
    if (cut && seen >= cut_after) return false;
    if (rate > 0) {
      const auto due = started + std::chrono::microseconds(seen * 1'000'000 / rate);
      const auto now = std::chrono::steady_clock::now();
      if (due > now) {
        sleep_unless_stopping(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
      }
    }
    return true;
  };
  // The form is read raw and taken apart here: the library's part reader costs tens of
  // milliseconds per MiB, which would make the server, not the client, the limit of a benchmark.
  // Kept: the part's head (up to its blank line), the last bytes (the closing delimiter) and, when
  // bytes are kept, everything.
  constexpr std::size_t kHeadLimit = 64 * 1024;
  // The closing delimiter must lie within these last bytes of the body to be found.
  constexpr std::size_t kTailKeep = 512;
  std::string head;
  std::string tail;
  std::string raw;
  // Reserves up to the announced length, capped at 64 MiB.
  if (keep && req.has_header("Content-Length")) {
    raw.reserve(std::min<std::size_t>(std::stoull(req.get_header_value("Content-Length")),
                                      std::size_t{64} << 20));
  }
  bool head_done = false;
  // The head stops growing once it holds a blank line or 64 KiB; the tail always holds the body's
  // last 512 bytes across pieces, so a 100-byte piece after a full tail drops the tail's first 100
  // bytes.
  const bool read_ok = reader([&](const char* data, std::size_t len) {
    if (!on_bytes(len)) return false;
    std::string_view piece(data, len);
    if (keep) raw.append(piece);
    if (!head_done) {
      const std::size_t take = std::min(piece.size(), kHeadLimit - head.size());
      head.append(piece.substr(0, take));
      head_done = head.find("\r\n\r\n") != std::string::npos || head.size() >= kHeadLimit;
    }
    if (piece.size() >= kTailKeep) {
      tail.assign(piece.substr(piece.size() - kTailKeep));
    } else {
      tail.append(piece);
      if (tail.size() > kTailKeep) tail.erase(0, tail.size() - kTailKeep);
    }
    return true;
  });
  // A cut post, or a read the reader reports as failed, answers 400 with cut set; nothing is
  // stored.
  if (cut || !read_ok) return ChunkPost{.status = 400, .body = "{}", .cut = true};

  // Every rejection of the form answers 422 with the key invalid_chunk and the reason in props.
  auto invalid = [](std::string_view what) {
    return ChunkPost{
        .status = 422,
        .body = json{{"detail",
                      json::array({json{{"key", "invalid_chunk"}, {"props", {{"reason", what}}}}})}}
                    .dump()};
  };
  const std::string type = req.get_header_value(kChunkFormTypeHeader);
  if (!type.starts_with("multipart/form-data")) return invalid("not a multipart form");
  std::string boundary;
  {
    const auto at = type.find("boundary=");
    if (at == std::string::npos) return invalid("no boundary");
    // The boundary is all text after boundary=, with one pair of surrounding quotes removed.
    boundary = type.substr(at + 9);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
  }
  // The body must open with the first delimiter and end with the closing one; boundary xyz gives
  // "--xyz\r\n" and "\r\n--xyz--".
  const std::string opening = "--" + boundary + "\r\n";
  const std::string closing = "\r\n--" + boundary + "--";
  const std::size_t head_end = head.find("\r\n\r\n");
  // A head that filled its 64 KiB without a blank line fails here too.
  if (!head.starts_with(opening) || head_end == std::string::npos) {
    return invalid("one part named file expected");
  }
  const std::size_t close_at = tail.rfind(closing);
  if (close_at == std::string::npos) return invalid("no closing delimiter");
  const std::size_t body_begin = head_end + 4;
  // body_end is an offset in the whole body: seen counts every byte and the tail starts at seen
  // minus its size, so seen 1000 with the delimiter at 400 of a 512-byte tail gives 1000 - 112 =
  // 888.
  const std::size_t body_end = seen - (tail.size() - close_at);
  // Catches a closing delimiter that overlaps the part header in a very short body.
  if (body_end < body_begin) return invalid("one part named file expected");
  const std::size_t size = body_end - body_begin;
  std::string bytes;
  if (keep) {
    // Cuts at body_end first and then drops the delimiter and header before body_begin, since both
    // offsets refer to the untrimmed body.
    raw.resize(body_end);
    raw.erase(0, body_begin);
    bytes = std::move(raw);
    // A second part would show as another delimiter inside the first one's bytes.
    if (bytes.find("\r\n--" + boundary) != std::string::npos) {
      return invalid("one part named file expected");
    }
  }
  // The part's header: name="file" and its file name.
  const std::string part_head = head.substr(opening.size(), head_end - opening.size());
  std::string part_name;
  std::string part_filename;
  {
    // Returns the text between the quotes after key=" in the part header, or nothing;
    // filename="a.wav" gives a.wav.
    auto quoted = [&](std::string_view key) -> std::optional<std::string> {
      const auto at = part_head.find(std::string(key) + "=\"");
      if (at == std::string::npos) return std::nullopt;
      const auto from = at + key.size() + 2;
      const auto to = part_head.find('"', from);
      if (to == std::string::npos) return std::nullopt;
      return part_head.substr(from, to - from);
    };
    // "filename=" also contains "name=": look for the name after a "; " or ": form-data; ".
    const auto name_at = part_head.find("; name=\"");
    if (name_at != std::string::npos) {
      // 8 is the length of ; name=" so the name starts right after it.
      const auto from = name_at + 8;
      const auto to = part_head.find('"', from);
      if (to != std::string::npos) part_name = part_head.substr(from, to - from);
    }
    // A part without a filename reads as empty and must then match an empty query filename.
    part_filename = quoted("filename").value_or("");
  }
  if (part_name != "file") return invalid("one part named file expected");
  // A quote or a line break cannot stand in the part's header: browsers (and the app) escape them.
  std::string header_name;
  // The query's filename is escaped as the part header must carry it and then compared exactly, so
  // a"b.wav must arrive as a%22b.wav.
  for (char ch : filename) {
    header_name += ch == '"'    ? std::string("%22")
                   : ch == '\r' ? std::string("%0D")
                   : ch == '\n' ? std::string("%0A")
                                : std::string(1, ch);
  }
  if (part_filename != header_name) return invalid("file names differ");
  // Numbers are checked only after the body is read and parsed; the number must lie in 1 to total.
  if (!total || !number || *number < 1 || *number > *total || identifier.empty()) {
    return invalid("chunk numbers");
  }

  // A repost of the same number replaces bytes and size and adds a receipt, and the latest post's
  // total applies to the whole upload.
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto& upload = st.uploads[identifier];
  upload.total = *total;
  auto& chunk = upload.chunks[*number];
  chunk.bytes = std::move(bytes);
  chunk.size = size;
  chunk.held = true;
  ++chunk.receipts;
  // A lost answer still stores the chunk; only answer turns false, with the same body.
  if (st.lose_count > 0) {
    --st.lose_count;
    lose = true;
  }
  ChunkPost post;
  post.body = json{{"chunk_number", *number}, {"total_chunks", *total}}.dump();
  post.answer = !lose;
  return post;
}

// --- Recording sessions
// -----------------------------------------------------------------------------

std::vector<std::string> FakeBackend::sessions_started() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers see the ids as of this call.
  return orders_locked().started;
}

// 0 for an unknown session and for one erased by end_session.
int FakeBackend::session_stops(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.sessions.find(session_id);
  return it == st.sessions.end() ? 0 : it->second.stops;
}

int FakeBackend::session_heartbeats(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.sessions.find(session_id);
  return it == st.sessions.end() ? 0 : it->second.heartbeats;
}

bool FakeBackend::session_active(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.sessions.find(session_id);
  return it != st.sessions.end() && it->second.active;
}

// Erases the session outright, so later heartbeats and stops answer 404 not found and the user may
// start again; its id stays in sessions_started.
void FakeBackend::end_session(const std::string& session_id) {
  std::lock_guard lock(mu_);
  orders_locked().sessions.erase(session_id);
}

// The same status, key and props apply to each of the next count starts.
void FakeBackend::fail_next_session_starts(int count, int status, std::string key,
                                           std::string props_json) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  st.fail_starts = count;
  st.fail_start_status = status;
  st.fail_start_key = std::move(key);
  st.fail_start_props = std::move(props_json);
}

std::pair<int, std::string> FakeBackend::session_start(std::int64_t user_id,
                                                       const std::string& body) {
  // Parsed without exceptions and checked before taking the lock; a wrong shape answers 422
  // missing.
  const auto doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("client_recording_id") ||
      !doc["client_recording_id"].is_string() || !doc.contains("organization_guid") ||
      !doc["organization_guid"].is_string()) {
    return {422, json{{"detail", json::array({json{{"type", "missing"}}})}}.dump()};
  }
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  // Forced failures come before the conflict check and use up one count each; no session is made.
  if (st.fail_starts > 0) {
    --st.fail_starts;
    json props = json::parse(st.fail_start_props, nullptr, false);
    if (props.is_discarded()) props = nullptr;
    return {
        st.fail_start_status,
        json{{"detail", json::array({json{{"key", st.fail_start_key}, {"props", props}}})}}.dump()};
  }
  // A user may hold one active session at a time; a second start answers 409 naming the active
  // one, while a stopped session does not block.
  for (const auto& [id, session] : st.sessions) {
    if (session.user_id == user_id && session.active) {
      return {409, json{{"detail", json::array({json{{"key", "recording_session_already_active"},
                                                     {"props", {{"session_id", id}}}}})}}
                       .dump()};
    }
  }
  // Unique in the process, not only per server: the client remembers closed sessions by id.
  static std::atomic<std::uint64_t> serial{1};
  // The id joins port, this server's counter and the process-wide serial, so rs-8080-1-5 is this
  // server's first session after four started elsewhere in the process.
  const std::string id = fmt::format("rs-{}-{}-{}", port_, st.next_session++, serial++);
  // client_recording_id and organization_guid were only checked; neither is stored.
  st.sessions[id] = OrdersState::Session{user_id, true, 0, 0};
  st.started.push_back(id);
  return {200, json{{"session_id", id}, {"started_at", iso_now()}}.dump()};
}

std::pair<int, std::string> FakeBackend::session_heartbeat(std::int64_t user_id,
                                                           const std::string& id) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.sessions.find(id);
  // Another user's session answers like an unknown one.
  if (it == st.sessions.end() || it->second.user_id != user_id) {
    return {404, not_found("recording_session_not_found")};
  }
  // A stopped session answers 409 and its heartbeat is not counted.
  if (!it->second.active) return {409, not_found("recording_session_not_active")};
  ++it->second.heartbeats;
  return {200, "{}"};
}

std::pair<int, std::string> FakeBackend::session_stop(std::int64_t user_id, const std::string& id) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.sessions.find(id);
  if (it == st.sessions.end() || it->second.user_id != user_id) {
    return {404, not_found("recording_session_not_found")};
  }
  // Every stop is counted before the activity check, so a second stop of one session answers 404
  // with stops at 2.
  ++it->second.stops;
  if (!it->second.active) return {404, not_found("recording_session_not_active")};
  it->second.active = false;
  return {200, "{}"};
}

// --- Processing orders
// ------------------------------------------------------------------------------

void FakeBackend::set_reads_until_processed(int reads) {
  std::lock_guard lock(mu_);
  orders_locked().reads_until_processed = reads;
}

void FakeBackend::set_session_billing_source(std::string source) {
  std::lock_guard lock(mu_);
  orders_locked().session_billing = std::move(source);
}

std::vector<std::string> FakeBackend::orders() const {
  std::lock_guard lock(mu_);
  return orders_locked().order_codes;
}

void FakeBackend::set_order_status(const std::string& order_code, std::optional<std::string> word) {
  std::lock_guard lock(mu_);
  // operator[] makes an empty order for an unknown code; a null word makes order_status report a
  // null status.
  auto& order = orders_locked().orders[order_code];
  order.word = std::move(word);
  order.word_set = true;
}

// Sets the reason on every file of a known order; it takes effect at the next status read once
// processing has begun.
void FakeBackend::decline_order(const std::string& order_code, std::string reason) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.orders.find(order_code);
  if (it == st.orders.end()) return;
  for (auto& f : it->second.files) f.declined = reason;
}

void FakeBackend::forget_order(const std::string& order_code) {
  std::lock_guard lock(mu_);
  // Hides the order from find_order; an unknown code gets a new, hidden, empty entry.
  orders_locked().orders[order_code].forgotten = true;
}

int FakeBackend::process_calls(const std::string& order_code) const {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.orders.find(order_code);
  return it == st.orders.end() ? 0 : it->second.process_calls;
}

std::vector<std::string> FakeBackend::create_requests() const {
  std::lock_guard lock(mu_);
  return orders_locked().create_bodies;
}

std::vector<FakeBackend::ProcessTarget> FakeBackend::process_targets(
    const std::string& order_code) const {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto it = st.orders.find(order_code);
  return it == st.orders.end() ? std::vector<ProcessTarget>{} : it->second.targets;
}

// Records the bytes as a finished one-chunk upload, replacing any chunks under the identifier, so
// orders and estimates accept it.
void FakeBackend::add_uploaded_file(const std::string& identifier, std::string bytes) {
  std::lock_guard lock(mu_);
  auto& upload = orders_locked().uploads[identifier];
  upload.total = 1;
  upload.chunks.clear();
  auto& chunk = upload.chunks[1];
  chunk.size = bytes.size();
  chunk.bytes = std::move(bytes);
  chunk.held = true;
  chunk.receipts = 1;
}

std::pair<int, std::string> FakeBackend::order_create(std::int64_t user_id,
                                                      const std::string& body) {
  const auto doc = json::parse(body, nullptr, false);
  auto invalid = [] {
    return std::make_pair(422, json{{"detail", json::array({json{{"type", "invalid"}}})}}.dump());
  };
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("files") ||
      !doc["files"].is_array() || doc["files"].empty()) {
    return invalid();
  }
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  // The body is recorded once the top level is valid, even when a file entry is then rejected.
  st.create_bodies.push_back(body);
  OrdersState::Order order;
  order.user_id = user_id;
  // Any bad file entry or any file not fully uploaded rejects the whole request and no order is
  // stored, though guids drawn for earlier files are spent.
  for (const auto& f : doc["files"]) {
    if (!f.is_object() || !f.contains("identifier") || !f["identifier"].is_string() ||
        !f.contains("filename") || !f["filename"].is_string()) {
      return invalid();
    }
    OrdersState::OrderFile file;
    file.identifier = f["identifier"].get<std::string>();
    file.filename = f["filename"].get<std::string>();
    // A recording_session_id that is not a string is ignored, and the file bills as an upload.
    if (f.contains("recording_session_id") && f["recording_session_id"].is_string()) {
      file.session_id = f["recording_session_id"].get<std::string>();
    }
    auto up = st.uploads.find(file.identifier);
    // Whole means a known total with chunks 1 to total all held; total 2 with only chunk 1 gives
    // file_not_uploaded.
    bool whole = up != st.uploads.end() && up->second.total > 0;
    for (std::uint32_t n = 1; whole && n <= up->second.total; ++n) {
      auto c = up->second.chunks.find(n);
      whole = c != up->second.chunks.end() && c->second.held;
    }
    if (!whole) {
      return {422,
              json{{"detail", json::array({json{{"key", "file_not_uploaded"},
                                                {"props", {{"identifier", file.identifier}}}}})}}
                  .dump()};
    }
    file.guid = fmt::format("file-{}-{}", port_, st.next_guid++);
    order.files.push_back(std::move(file));
  }
  // Codes carry the port like workspace guids, e.g. ord-8080-1.
  const std::string code = fmt::format("ord-{}-{}", port_, st.next_order++);
  st.orders[code] = std::move(order);
  st.order_codes.push_back(code);
  return {200, json{{"order_code", code}}.dump()};
}

namespace {

// Gives the order only to the user who created it and only while it is not forgotten; the return
// type follows the map's constness, so a const map yields a pointer to const.
template <class Orders>
auto find_order(Orders& orders, const std::string& code, std::int64_t user_id)
    -> decltype(&orders.begin()->second) {
  auto it = orders.find(code);
  if (it == orders.end() || it->second.forgotten || it->second.user_id != user_id) return nullptr;
  return &it->second;
}

}  // namespace

std::pair<int, std::string> FakeBackend::order_attach(std::int64_t user_id,
                                                      const std::string& code) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto* order = find_order(st.orders, code, user_id);
  if (order == nullptr) return {404, not_found("item_not_found")};
  // Attaching has no other effect; repeat calls answer the same list.
  order->attached = true;
  json files = json::array();
  for (const auto& f : order->files) {
    files.push_back(json{{"guid", f.guid},
                         {"filename", f.filename},
                         {"billing_source", f.session_id ? st.session_billing : "upload"}});
  }
  return {200, json{{"order_code", code}, {"files", files}}.dump()};
}

std::pair<int, std::string> FakeBackend::order_process(
    std::int64_t user_id, const std::string& code, const std::string& org_guid,
    const std::optional<std::string>& folder_guid) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto* order = find_order(st.orders, code, user_id);
  if (order == nullptr) return {404, not_found("item_not_found")};
  std::vector<json>* items = nullptr;
  if (const auto owner = personal_owner(org_guid)) {
    // A personal workspace counts only for its own owner and only when that user is known.
    if (*owner == user_id && users_.contains(user_id)) items = &st.personal_items[user_id];
  } else if (auto it = st.orgs.find(org_guid); it != st.orgs.end()) {
    if (it->second.owner == user_id || it->second.members.contains(user_id)) {
      items = &it->second.items;
    }
  }
  if (items == nullptr) return {404, not_found("item_not_found")};
  // Every accepted call is counted and its target recorded, but only the first creates recordings;
  // later calls answer 200 unchanged, even for another workspace.
  ++order->process_calls;
  order->targets.push_back(ProcessTarget{org_guid, folder_guid});
  if (order->processing) return {200, json{{"order_code", code}}.dump()};
  order->processing = true;
  // Reads restart from zero, so reads_until_processed counts from here.
  order->reads = 0;
  // Status reads update recordings in this first workspace only.
  order->org_guid = org_guid;
  const std::string full_name = users_.contains(user_id) ? users_[user_id].full_name : "";
  for (auto& f : order->files) {
    // Conference guids share next_guid with file guids.
    f.conference_guid = fmt::format("conf-{}-{}", port_, st.next_guid++);
    const std::string created = iso_now();
    // Each file becomes a recording with status 1 at the front of the target list; order_status
    // later sets 2 or 3.
    json item{
        {"id", st.next_item_id++},
        {"creation_date", created},
        {"draft_id", f.identifier},
        {"topic", f.filename},
        {"status", 1},
        {"declining_reason_code", nullptr},
        {"source_type", "desktop"},
        {"user", {{"id", user_id}, {"full_name", full_name}}},
        {"conference",
         {{"guid", *f.conference_guid}, {"topic", f.filename}, {"create_datetime", created}}}};
    // The folder's name is written as its guid.
    if (folder_guid) item["folder"] = json{{"guid", *folder_guid}, {"name", *folder_guid}};
    items->insert(items->begin(), std::move(item));
  }
  return {200, json{{"order_code", code}}.dump()};
}

std::pair<int, std::string> FakeBackend::order_status(std::int64_t user_id,
                                                      const std::string& code) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto* order = find_order(st.orders, code, user_id);
  if (order == nullptr) return {404, not_found("item_not_found")};
  // Only an order being processed moves: each read counts, every file turns processed once reads
  // reach reads_until_processed, and declined files turn processed at once.
  if (order->processing) {
    ++order->reads;
    const bool done = order->reads >= st.reads_until_processed;
    // The recordings in the workspace's list follow the files.
    std::vector<json>* items = nullptr;
    // The list is looked up again on each read from the workspace saved at process time; a
    // personal list is made if absent.
    if (const auto owner = personal_owner(order->org_guid)) {
      items = &st.personal_items[*owner];
    } else if (auto it = st.orgs.find(order->org_guid); it != st.orgs.end()) {
      items = &it->second.items;
    }
    for (auto& f : order->files) {
      if (!done && !f.declined) continue;
      f.processed = true;
      if (items == nullptr || !f.conference_guid) continue;
      for (auto& item : *items) {
        if (item["conference"].value("guid", "") != *f.conference_guid) continue;
        // 2 for a finished file, 3 for a declined one, with the reason copied onto the recording.
        item["status"] = f.declined ? 3 : 2;
        if (f.declined) item["declining_reason_code"] = *f.declined;
      }
    }
  }
  json files = json::array();
  // An order with no files never counts as all processed.
  bool all_processed = !order->files.empty();
  bool any_declined = false;
  for (const auto& f : order->files) {
    files.push_back(json{{"guid", f.guid},
                         {"filename", f.filename},
                         {"is_processed", f.processed},
                         {"conference_guid", f.conference_guid ? json(*f.conference_guid) : json()},
                         {"declining_reason_code", f.declined ? json(*f.declined) : json()}});
    all_processed = all_processed && f.processed;
    any_declined = any_declined || f.declined.has_value();
  }
  // Order of precedence: a set word, null when set to none; then failed for any declined file;
  // then completed or paid while processing; else created. With 2 reads needed, the first read
  // after processing says paid and the second completed.
  json word;
  if (order->word_set) {
    word = order->word ? json(*order->word) : json();
  } else if (any_declined) {
    word = "failed";
  } else if (order->processing) {
    word = all_processed ? "completed" : "paid";
  } else {
    word = "created";
  }
  return {200, json{{"files", files}, {"order_status", word}}.dump()};
}

std::pair<int, std::string> FakeBackend::order_get(std::int64_t user_id, const std::string& code) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  auto* order = find_order(st.orders, code, user_id);
  if (order == nullptr) return {404, not_found("item_not_found")};
  json files = json::array();
  for (const auto& f : order->files) {
    // Duration is always null; size appears only when the identifier has an upload entry.
    json file{{"guid", f.guid}, {"filename", f.filename}, {"duration", nullptr}};
    auto up = st.uploads.find(f.identifier);
    if (up != st.uploads.end()) {
      std::size_t bytes = 0;
      // Sums the size of every chunk entry under the identifier, held or dropped.
      for (const auto& [n, c] : up->second.chunks) bytes += c.size;
      file["size"] = bytes;
    }
    files.push_back(std::move(file));
  }
  // Unlike order_status, a null set word falls back to the computed word, and declined or finished
  // files never move it past paid.
  std::string word = order->word_set && order->word ? *order->word
                     : order->processing            ? "paid"
                                                    : "created";
  return {200, json{{"order_code", code},
                    {"order_status", word},
                    {"files", files},
                    {"time_left_seconds", nullptr}}
                   .dump()};
}

// --- Duration estimate
// ------------------------------------------------------------------------------

void FakeBackend::set_media_duration(const std::string& identifier,
                                     std::optional<std::int64_t> seconds) {
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  // Clearing the override brings back the size-based guess.
  if (seconds) {
    st.media_durations[identifier] = *seconds;
  } else {
    st.media_durations.erase(identifier);
  }
}

void FakeBackend::set_max_file_duration(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  orders_locked().max_file_duration = seconds;
}

std::pair<int, std::string> FakeBackend::order_estimate(std::int64_t, const std::string& body) {
  const auto doc = json::parse(body, nullptr, false);
  auto invalid = [] {
    return std::make_pair(422, json{{"detail", json::array({json{{"type", "invalid"}}})}}.dump());
  };
  auto list = [&](const char* name) {
    return doc.is_object() && doc.contains(name) && doc[name].is_array();
  };
  // Both lists must be present as arrays, though either may be empty.
  if (doc.is_discarded() || !list("files") || !list("source_imports")) return invalid();
  std::lock_guard lock(mu_);
  auto& st = orders_locked();
  json items = json::array();
  std::int64_t total = 0;
  for (const auto& f : doc["files"]) {
    if (!f.is_object() || !f.contains("identifier") || !f["identifier"].is_string()) {
      return invalid();
    }
    const std::string identifier = f["identifier"].get<std::string>();
    auto up = st.uploads.find(identifier);
    // Whole means a known total with chunks 1 to total all held, summing their sizes on the way.
    bool whole = up != st.uploads.end() && up->second.total > 0;
    std::uint64_t bytes = 0;
    for (std::uint32_t n = 1; whole && n <= up->second.total; ++n) {
      auto c = up->second.chunks.find(n);
      whole = c != up->second.chunks.end() && c->second.held;
      if (whole) bytes += c->second.size;
    }
    if (!whole) {
      return {422, json{{"detail", json::array({json{{"key", "file_not_uploaded"},
                                                     {"props", {{"identifier", identifier}}}}})}}
                       .dump()};
    }
    auto set = st.media_durations.find(identifier);
    // Without a set duration, seconds are bytes over 16000 rounded up: 16,000 bytes give 1, 16,001
    // give 2, and zero bytes give 0.
    const std::int64_t seconds = set != st.media_durations.end()
                                     ? set->second
                                     : static_cast<std::int64_t>((bytes + 15999) / 16000);
    // Files flagged too_long still count toward the total.
    total += seconds;
    items.push_back(json{{"kind", "file"},
                         {"identifier", identifier},
                         {"guid", nullptr},
                         {"status", seconds > st.max_file_duration ? "too_long" : "ok"},
                         {"duration_seconds", seconds}});
  }
  // Source imports are always listed as not_found with no duration and add nothing to the total.
  for (const auto& s : doc["source_imports"]) {
    if (!s.is_object() || !s.contains("guid") || !s["guid"].is_string()) return invalid();
    items.push_back(json{{"kind", "source_import"},
                         {"identifier", nullptr},
                         {"guid", s["guid"]},
                         {"status", "not_found"},
                         {"duration_seconds", nullptr}});
  }
  return {200, json{{"total_duration_seconds", total}, {"items", items}}.dump()};
}

}  // namespace mk::testing

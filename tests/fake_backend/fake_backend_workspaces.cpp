// The backend test server's team workspaces: the members' roles, invitations and usage, and the
// answers of their routes.
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/emails.hpp"
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using ordered = nlohmann::ordered_json;

// Joined time that org_members reports for anyone without a joined_at entry. Only accepting an
// invitation records one here, so the owner always gets this value.
constexpr const char* kWorkspaceCreatedAt = "2026-01-01T00:00:00";

std::pair<int, std::string> refusal(int status, std::string_view key) {
  return {status, key_body(key)};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// True when every character is whitespace, and also for the empty string, because all_of over an
// empty range is true. Both "" and "   " are therefore refused as names.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// The roles allowed to rename, invite, list or revoke invitations, remove members and read usage.
bool administers(const std::string& role) { return role == "owner" || role == "admin"; }

}  // namespace

// Workspace bookkeeping kept beside the organizations themselves. Each per-user key pairs an org
// guid with a user id, so one user can hold a different role, join time and active flag in each
// workspace. Reach it only through workspaces_locked, with mu_ held.
struct FakeBackend::WorkspacesState {
  struct Invitation {
    std::string email;
    std::string created_at;
    // Formatted "inv-N" from next_token, so it is unique across all workspaces of one backend.
    std::string token;
  };
  // Roles other than the default, by workspace and user.
  std::map<std::pair<std::string, std::int64_t>, std::string> roles;
  // A resend only refreshes created_at, so the entry keeps its place and its token.
  std::map<std::string, std::vector<Invitation>> invitations;  // pending, oldest first
  // Written when an invitation is accepted and erased when the member is removed.
  std::map<std::pair<std::string, std::int64_t>, std::string> joined_at;
  // Membership in this set means inactive; absence means active.
  std::set<std::pair<std::string, std::int64_t>> inactive;
  // A workspace that was never seeded reports zero seconds and zero files.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> usage;  // seconds, files
  // Unset means no cap. When set, it is compared with the number of teams the user already owns.
  std::optional<int> creation_limit;
  // Caps new pending invitations per workspace. A resend to an address already pending is not
  // counted.
  std::optional<int> invitation_limit;
  std::uint64_t next_token = 1;
};

// Creates the state on first use. Because this is a const method, workspaces_ must be mutable. The
// caller must already hold mu_.
FakeBackend::WorkspacesState& FakeBackend::workspaces_locked() const {
  if (!workspaces_) workspaces_ = std::make_shared<WorkspacesState>();
  return *workspaces_;
}

// Returns the stored role, or "editor" when none was set. It checks neither ownership nor
// membership, so the caller must settle those first.
std::string FakeBackend::member_role_locked(const std::string& org_guid,
                                            std::int64_t user_id) const {
  const auto& roles = workspaces_locked().roles;
  const auto it = roles.find({org_guid, user_id});
  return it != roles.end() ? it->second : "editor";
}

// Gives nullopt when workspace_owner_locked finds no owner for this guid and user; the routes
// answer that with 404. The owner is always "owner", whatever the roles map holds for them.
std::optional<std::string> FakeBackend::role_of_locked(const std::string& org_guid,
                                                       std::int64_t user_id) const {
  const auto owner = workspace_owner_locked(org_guid, user_id);
  if (!owner) return std::nullopt;
  if (*owner == user_id) return "owner";
  return member_role_locked(org_guid, user_id);
}

std::optional<std::string> FakeBackend::role_of(const std::string& org_guid,
                                                std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  return role_of_locked(org_guid, user_id);
}

// Stores any string. The checks only compare against "owner", "admin" and "editor", so an unknown
// role neither administers nor counts as an editor that an admin may remove.
void FakeBackend::set_member_role(const std::string& org_guid, std::int64_t user_id,
                                  std::string role) {
  std::lock_guard lock(mu_);
  workspaces_locked().roles[{org_guid, user_id}] = std::move(role);
}

// --- Seeding and observations -------------------------------------------------------------------

void FakeBackend::set_creation_limit(std::optional<int> limit) {
  std::lock_guard lock(mu_);
  workspaces_locked().creation_limit = limit;
}

void FakeBackend::set_invitation_limit(std::optional<int> limit) {
  std::lock_guard lock(mu_);
  workspaces_locked().invitation_limit = limit;
}

// Seeds a pending invitation directly. It skips org_invite's limit, membership and duplicate
// checks, so the same address can end up pending twice.
void FakeBackend::invite(const std::string& org_guid, std::string email) {
  std::lock_guard lock(mu_);
  auto& ws = workspaces_locked();
  ws.invitations[org_guid].push_back(
      {std::move(email), iso_now(), fmt::format("inv-{}", ws.next_token++)});
}

// Emails of the pending invitations, oldest first. An unknown guid gives an empty list.
std::vector<std::string> FakeBackend::invitations(const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const auto& all = workspaces_locked().invitations;
  if (const auto it = all.find(org_guid); it != all.end()) {
    for (const auto& inv : it->second) out.push_back(inv.email);
  }
  return out;
}

std::vector<std::int64_t> FakeBackend::members(const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  // team_members_locked's list, which holds no owner entry. It is empty when that call returns
  // nullopt.
  return team_members_locked(org_guid).value_or(std::vector<std::int64_t>{});
}

// Only flips the flag; it does not check that the user belongs to the workspace.
void FakeBackend::set_member_active(const std::string& org_guid, std::int64_t user_id,
                                    bool active) {
  std::lock_guard lock(mu_);
  auto& inactive = workspaces_locked().inactive;
  if (active) {
    inactive.erase({org_guid, user_id});
  } else {
    inactive.insert({org_guid, user_id});
  }
}

void FakeBackend::set_usage(const std::string& org_guid, std::uint64_t seconds,
                            std::uint64_t files_count) {
  std::lock_guard lock(mu_);
  workspaces_locked().usage[org_guid] = {seconds, files_count};
}

// --- Route answers ------------------------------------------------------------------------------

std::pair<int, std::string> FakeBackend::org_create(std::int64_t user_id, const std::string& body) {
  // Parses without exceptions. Malformed JSON yields a discarded value, which is not an object, so
  // it gets the same 422 as a missing or non-string name.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
    return refusal(422, "invalid_input_data");
  }
  const std::string name = parsed["name"].get<std::string>();
  std::lock_guard lock(mu_);
  // A blank name is 400, while a missing or mistyped name is 422.
  if (blank(name)) return refusal(400, "invalid_input_data");
  const auto& limit = workspaces_locked().creation_limit;
  // With a limit of 2 and two teams already owned, a third request is refused. A limit of 0
  // refuses every creation.
  if (limit && teams_owned_locked(user_id) >= static_cast<std::size_t>(*limit)) {
    return refusal(400, "organization_creation_limit_exceeded");
  }
  const std::string guid = add_organization_locked(user_id, "team", {}, name);
  // The answer is the new workspace as its creator sees it.
  return {200, *workspace_text_locked(guid, user_id)};
}

std::pair<int, std::string> FakeBackend::org_rename(std::int64_t user_id,
                                                    const std::string& org_guid,
                                                    const std::string& new_name) {
  std::lock_guard lock(mu_);
  // The checks run in a fixed order: 404 for an unseen workspace, then 403 for missing rights,
  // then 400 for bad input. An outsider therefore never learns whether a name would have been
  // accepted.
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return refusal(404, "item_not_found");
  if (!administers(*role)) return refusal(403, "not_enough_access_rights");
  if (blank(new_name)) return refusal(400, "invalid_input_data");
  rename_organization_locked(org_guid, new_name);
  return {200, *workspace_text_locked(org_guid, user_id)};
}

std::pair<int, std::string> FakeBackend::org_invite(std::int64_t user_id,
                                                    const std::string& org_guid,
                                                    const std::string& email) {
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return refusal(404, "item_not_found");
  const auto members = team_members_locked(org_guid);
  // When team_members_locked yields nothing, even the owner gets 403.
  if (!members || !administers(*role)) return refusal(403, "not_enough_access_rights");
  if (!plausible_email(email)) return refusal(400, "invalid_input_data");
  const auto owner = workspace_owner_locked(org_guid, user_id);
  // Only the owner and the listed members block the address, matched case-insensitively. A
  // registered user outside the workspace can still be invited.
  for (const auto& [id, user] : users_) {
    const bool in =
        id == *owner || std::find(members->begin(), members->end(), id) != members->end();
    if (in && lower(user.email) == lower(email)) return refusal(400, "user_already_member");
  }
  auto& ws = workspaces_locked();
  auto& pending = ws.invitations[org_guid];
  // A matching pending address makes this a resend. It refreshes the time but keeps the token, the
  // stored spelling and the position, and skips the limit check, so a resend succeeds even at the
  // cap.
  const auto same = std::find_if(pending.begin(), pending.end(),
                                 [&](const auto& inv) { return lower(inv.email) == lower(email); });
  if (same != pending.end()) {
    same->created_at = iso_now();  // sent again
  } else {
    if (ws.invitation_limit && pending.size() >= static_cast<std::size_t>(*ws.invitation_limit)) {
      return refusal(400, "organization_invitation_limit_exceeded");
    }
    pending.push_back({email, iso_now(), fmt::format("inv-{}", ws.next_token++)});
  }
  // Echoes the email exactly as it was sent.
  return {200, ordered{{"email", email}, {"status", "pending"}}.dump()};
}

// Scans every workspace for invitations whose address matches the caller's, case-insensitively. An
// unknown caller gets an empty list rather than 404. Name, type and owner come from the workspace
// text rendered for its owner. A workspace with no owner or no text is skipped.
std::pair<int, std::string> FakeBackend::org_invitations_received(std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  const auto me = users_.find(user_id);
  auto list = ordered::array();
  if (me == users_.end()) return {200, list.dump()};
  for (const auto& [guid, pending] : workspaces_locked().invitations) {
    for (const auto& inv : pending) {
      if (lower(inv.email) != lower(me->second.email)) continue;
      const auto owner = workspace_owner_locked(guid, std::nullopt);
      const auto text = owner ? workspace_text_locked(guid, *owner) : std::nullopt;
      if (!text) continue;
      const auto org = ordered::parse(*text);
      list.push_back(ordered{{"name", org["name"]},
                             {"guid", guid},
                             {"type", org["type"]},
                             {"owner", org["owner"]},
                             {"invite_token", inv.token}});
    }
  }
  return {200, list.dump()};
}

// Answering consumes the invitation either way. Accepting adds membership and records the join
// time but writes no role, so the member is an editor unless a role was set earlier. The answer is
// 404 when the user is unknown, the workspace has no invitations entry, or no entry matches the
// caller's address.
std::pair<int, std::string> FakeBackend::org_invitation_answer(std::int64_t user_id,
                                                               const std::string& org_guid,
                                                               bool accept) {
  std::lock_guard lock(mu_);
  const auto me = users_.find(user_id);
  auto& all = workspaces_locked().invitations;
  const auto pending = all.find(org_guid);
  if (me == users_.end() || pending == all.end()) return refusal(404, "item_not_found");
  auto& list = pending->second;
  const auto inv = std::find_if(list.begin(), list.end(), [&](const auto& i) {
    return lower(i.email) == lower(me->second.email);
  });
  if (inv == list.end()) return refusal(404, "item_not_found");
  // The entry is erased before membership changes, so a second answer to the same invitation gets
  // 404.
  list.erase(inv);
  if (accept) {
    set_membership_locked(org_guid, user_id, true);
    workspaces_locked().joined_at[{org_guid, user_id}] = iso_now();
  }
  return {200, ordered{{"status", accept ? "accepted" : "declined"}}.dump()};
}

std::pair<int, std::string> FakeBackend::org_invitations_sent(std::int64_t user_id,
                                                              const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return refusal(404, "item_not_found");
  if (!administers(*role)) return refusal(403, "not_enough_access_rights");
  auto list = ordered::array();
  const auto& all = workspaces_locked().invitations;
  if (const auto it = all.find(org_guid); it != all.end()) {
    for (const auto& inv : it->second) {
      list.push_back(
          ordered{{"email", inv.email}, {"status", "pending"}, {"created_at", inv.created_at}});
    }
  }
  return {200, list.dump()};
}

std::pair<int, std::string> FakeBackend::org_invitation_revoke(std::int64_t user_id,
                                                               const std::string& org_guid,
                                                               const std::string& email) {
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return refusal(404, "item_not_found");
  if (!administers(*role)) return refusal(403, "not_enough_access_rights");
  // Removes only the first entry that matches the address case-insensitively, and answers 204 with
  // an empty body.
  auto& list = workspaces_locked().invitations[org_guid];
  const auto inv = std::find_if(list.begin(), list.end(),
                                [&](const auto& i) { return lower(i.email) == lower(email); });
  if (inv == list.end()) return refusal(404, "item_not_found");
  list.erase(inv);
  return {204, ""};
}

// Needs only that the caller can see the workspace, with no admin check. The owner comes first,
// then the members in team_members_locked order. Users missing from users_ appear with an empty
// name and email.
std::pair<int, std::string> FakeBackend::org_members(std::int64_t user_id,
                                                     const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  const auto owner = workspace_owner_locked(org_guid, user_id);
  if (!owner) return refusal(404, "item_not_found");
  std::vector<std::int64_t> people{*owner};
  for (const std::int64_t id :
       team_members_locked(org_guid).value_or(std::vector<std::int64_t>{})) {
    people.push_back(id);
  }
  const auto& ws = workspaces_locked();
  auto list = ordered::array();
  for (const std::int64_t id : people) {
    const auto user = users_.find(id);
    const auto joined = ws.joined_at.find({org_guid, id});
    list.push_back(ordered{
        {"user_id", id},
        {"full_name", user != users_.end() ? user->second.full_name : ""},
        {"email", user != users_.end() ? user->second.email : ""},
        {"role", id == *owner ? std::string("owner") : member_role_locked(org_guid, id)},
        {"is_active", !ws.inactive.contains({org_guid, id})},
        {"created_at", joined != ws.joined_at.end() ? joined->second : kWorkspaceCreatedAt}});
  }
  return {200, list.dump()};
}

std::pair<int, std::string> FakeBackend::org_member_remove(std::int64_t user_id,
                                                           const std::string& org_guid,
                                                           const std::string& member_id) {
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return refusal(404, "item_not_found");
  if (!administers(*role)) return refusal(403, "not_enough_access_rights");
  // stoll skips leading whitespace and accepts a sign, so " 12" parses. The used check rejects
  // trailing text such as "12abc". The catch turns non-numbers and out-of-range values into 422.
  std::int64_t target = 0;
  try {
    std::size_t used = 0;
    target = std::stoll(member_id, &used);
    if (used != member_id.size()) return refusal(422, "invalid_input_data");
  } catch (...) {
    return refusal(422, "invalid_input_data");
  }
  const auto owner = workspace_owner_locked(org_guid, user_id);
  // This also applies when the owner tries to remove himself.
  if (target == *owner)
    return refusal(403, "not_enough_access_rights");  // nobody removes the owner
  const auto members = team_members_locked(org_guid);
  if (!members || std::find(members->begin(), members->end(), target) == members->end()) {
    return refusal(404, "item_not_found");
  }
  // An admin removes editors only: neither another admin nor himself.
  if (*role == "admin" && member_role_locked(org_guid, target) != "editor") {
    return refusal(403, "not_enough_access_rights");
  }
  // Clears the role, join time and inactive flag, so a later rejoin starts fresh: editor, active,
  // with a new join time. Pending invitations are left untouched.
  set_membership_locked(org_guid, target, false);
  auto& ws = workspaces_locked();
  ws.roles.erase({org_guid, target});
  ws.joined_at.erase({org_guid, target});
  ws.inactive.erase({org_guid, target});
  return {204, ""};
}

std::pair<int, std::string> FakeBackend::org_usage(std::int64_t user_id,
                                                   const std::string& org_guid) const {
  std::lock_guard lock(mu_);
  const auto role = role_of_locked(org_guid, user_id);
  if (!role) return refusal(404, "item_not_found");
  if (!administers(*role)) return refusal(403, "not_enough_access_rights");
  const auto& usage = workspaces_locked().usage;
  const auto it = usage.find(org_guid);
  // Unseeded usage reads as zero seconds and zero files.
  const auto [seconds, files] =
      it != usage.end() ? it->second : std::pair<std::uint64_t, std::uint64_t>{0, 0};
  return {200, ordered{{"seconds", seconds}, {"files_count", files}}.dump()};
}

}  // namespace mk::testing

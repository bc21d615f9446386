// api/models/library.hpp: the records of the recordings on the service, as far as the drafts need
// them to find what became of a draft, and the workspace record in full.
//
// Reading follows core/json.hpp: unknown keys skipped. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mk::api::models {

struct ConferenceInfo {
  std::string guid;  // a draft's `conference_id` holds this value
  std::optional<std::string> topic;
};
MK_RECORD(ConferenceInfo, MK_NULL_AS_DEFAULT(guid), MK_FIELD(topic))

// Who made a recording.
struct UserRef {
  std::int64_t id = 0;
  std::string full_name;
};
MK_RECORD(UserRef, MK_DEFAULT(id), MK_NULL_AS_DEFAULT(full_name))

// One recording of a workspace's list. `status`: 2 processed, 3 failed, else still processing.
struct ConferenceListItem {
  std::int64_t id = 0;
  std::string creation_date;  // the backend's text; compared byte for byte
  std::optional<std::string> draft_id;
  std::optional<std::string> topic;
  std::int32_t status = 0;
  std::optional<std::string> declining_reason_code;
  ConferenceInfo conference;  // null: all default
  UserRef user;               // null: all default (id 0)
};
MK_RECORD(ConferenceListItem, MK_FIELD(id), MK_NULL_AS_DEFAULT(creation_date), MK_FIELD(draft_id),
          MK_FIELD(topic), MK_DEFAULT(status), MK_FIELD(declining_reason_code),
          MK_NULL_AS_DEFAULT(conference), MK_NULL_AS_DEFAULT(user))

struct ConferencesPage {
  std::vector<ConferenceListItem> items;
};
MK_RECORD(ConferencesPage, MK_NULL_AS_DEFAULT(items))

// One recording in full; only its topic is read here.
struct ConferenceFull {
  std::optional<std::string> topic;
};
MK_RECORD(ConferenceFull, MK_FIELD(topic))

// Who owns a workspace. `id` is compared with the signed-in user's id (a negative user id matches
// no owner).
struct OrganizationOwner {
  std::uint64_t id = 0;
  std::string full_name;
  std::optional<std::string> email;
};
MK_RECORD(OrganizationOwner, MK_DEFAULT(id), MK_DEFAULT(full_name), MK_FIELD(email))

// What the signed-in user may do in a workspace; the backend enforces it, the page shows it.
struct OrganizationPolicy {
  bool manage_folders = false;
  bool change_organization_info = false;
  bool view_members = false;
  bool invite_members = false;
  bool delete_ = false;
  bool leave = false;
};
MK_RECORD(OrganizationPolicy, MK_DEFAULT(manage_folders), MK_DEFAULT(change_organization_info),
          MK_DEFAULT(view_members), MK_DEFAULT(invite_members), MK_DEFAULT(delete_).named("delete"),
          MK_DEFAULT(leave))

// One workspace; "personal" in `type` marks the personal one. Only `guid`, `name`, `type` and the
// owner's id mean anything here; the rest is carried to the page as the backend sent it. A null
// is accepted only where the member is optional (MK_DEFAULT refuses it elsewhere).
struct Organization {
  std::string name;
  std::string guid;
  std::int64_t balance_seconds = 0;
  std::int64_t balance_velto = 0;
  bool is_velto_active = false;
  std::string created_at;
  std::string type;
  std::optional<OrganizationOwner> owner;
  OrganizationPolicy policy;
  std::string conference_access;
  std::string spend_minutes_mode;
  std::optional<std::int64_t> transcripts_count;
  std::optional<std::int64_t> root_transcripts_count;
};
MK_RECORD(Organization, MK_FIELD(name), MK_FIELD(guid), MK_DEFAULT(balance_seconds),
          MK_DEFAULT(balance_velto), MK_DEFAULT(is_velto_active), MK_DEFAULT(created_at),
          MK_DEFAULT(type), MK_FIELD(owner), MK_DEFAULT(policy), MK_DEFAULT(conference_access),
          MK_DEFAULT(spend_minutes_mode), MK_FIELD(transcripts_count),
          MK_FIELD(root_transcripts_count))

}  // namespace mk::api::models

// api/models/library.hpp: the records of the recordings on the service and of the workspaces,
// as far as the drafts need them to find what became of a draft.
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

// Compared with the signed-in user's id (a negative user id matches no owner).
struct OrganizationOwner {
  std::uint64_t id = 0;
};
MK_RECORD(OrganizationOwner, MK_FIELD(id))

// One workspace; "personal" in `type` marks the personal one.
struct Organization {
  std::string guid;
  std::string type;
  std::optional<OrganizationOwner> owner;
};
MK_RECORD(Organization, MK_FIELD(guid), MK_FIELD(type), MK_FIELD(owner))

}  // namespace mk::api::models

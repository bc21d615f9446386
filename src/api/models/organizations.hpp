// api/models/organizations.hpp: the people and figures of a workspace: its members, the
// invitations the user received and those a workspace sent, and last month's usage.
//
// Read from the backend's replies and written to the page unchanged. A null is accepted only for
// the optional members (MK_DEFAULT refuses it elsewhere), so one bad member or invitation fails
// the whole reply. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mk::api::models {

// One member of a workspace. `user_id` is what the member's removal takes.
struct OrganizationMember {
  std::uint64_t user_id = 0;
  std::string full_name;
  std::string email;
  std::int64_t balance_seconds = 0;
  std::string role;  // free text, passed through
  bool is_active = true;
  std::optional<std::string> created_at;  // never parsed
};
MK_RECORD(OrganizationMember, MK_FIELD(user_id), MK_DEFAULT(full_name), MK_DEFAULT(email),
          MK_DEFAULT(balance_seconds), MK_DEFAULT(role), MK_DEFAULT(is_active),
          MK_FIELD(created_at))

// The owner of a workspace that invited the user.
struct InvitationOwner {
  std::uint64_t id = 0;
  std::string full_name;
  std::optional<std::string> email;
};
MK_RECORD(InvitationOwner, MK_DEFAULT(id), MK_DEFAULT(full_name), MK_FIELD(email))

// An invitation the signed-in user received, named by the inviting workspace's guid.
struct OrganizationInvitation {
  std::string name;
  std::string guid;
  std::string type;
  InvitationOwner owner;  // missing: id 0, no name, no e-mail; null fails
  std::optional<std::string> invite_token;
};
MK_RECORD(OrganizationInvitation, MK_FIELD(name), MK_FIELD(guid), MK_DEFAULT(type),
          MK_DEFAULT(owner), MK_FIELD(invite_token))

// An invitation a workspace sent to an e-mail address.
struct OutgoingInvitation {
  std::string email;
  std::string status;
  std::optional<std::string> created_at;
};
MK_RECORD(OutgoingInvitation, MK_FIELD(email), MK_DEFAULT(status), MK_FIELD(created_at))

// What a workspace used in the last month; an empty object reads as both 0.
struct UsageMetrics {
  std::uint64_t seconds = 0;
  std::uint64_t files_count = 0;
};
MK_RECORD(UsageMetrics, MK_DEFAULT(seconds), MK_DEFAULT(files_count))

}  // namespace mk::api::models

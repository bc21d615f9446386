// api/models/library.hpp: the records of the recordings on the service (a page of a list, one
// recording in full, its public link and audio address) and the workspace record.
//
// Reading follows core/json.hpp: unknown keys skipped. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mk::api::models {

// The rights block of a recording read in full; none: the backend did not say.
struct ConferenceFullPolicy {
  std::optional<bool> share;
};
MK_RECORD(ConferenceFullPolicy, MK_FIELD(share))

// One report as a list shows it (inside a recording read in full and in the reports list).
struct ReportListItem {
  std::string guid;
  std::string status;
  std::string report_template_name;
  std::optional<std::string> report_template_guid;
  bool is_draft_test = false;
  std::optional<std::string> error_message;
  std::optional<std::string> created_at;  // never parsed
  std::optional<std::string> completed_at;
};
MK_RECORD(ReportListItem, MK_NULL_AS_DEFAULT(guid), MK_NULL_AS_DEFAULT(status),
          MK_NULL_AS_DEFAULT(report_template_name), MK_FIELD(report_template_guid),
          MK_DEFAULT(is_draft_test), MK_FIELD(error_message), MK_FIELD(created_at),
          MK_FIELD(completed_at))

// The reports block of a recording read in full. The reports list (`ReportsResponse`) has the
// same shape.
struct ReportsInfo {
  std::string report_status;
  std::vector<ReportListItem> reports;
  bool should_poll = false;
  std::optional<std::uint64_t> retry_after_ms;  // advice for the page only
};
MK_RECORD(ReportsInfo, MK_NULL_AS_DEFAULT(report_status), MK_DEFAULT(reports),
          MK_DEFAULT(should_poll), MK_FIELD(retry_after_ms))

// A recording's public link.
struct PublicLink {
  std::string token;
  std::string url;
  std::string created_at;
};
MK_RECORD(PublicLink, MK_NULL_AS_DEFAULT(token), MK_NULL_AS_DEFAULT(url),
          MK_NULL_AS_DEFAULT(created_at))

// The answer to the request for a recording's audio; only the address is taken.
struct AudioLink {
  std::string download_url;
};
MK_RECORD(AudioLink, MK_FIELD(download_url))

// The recording's own part of a list item. "id" and "guid" are text here, unlike the item's own
// integer "id".
struct ConferenceInfo {
  std::string id;
  std::string guid;  // a draft's `conference_id` holds this value
  std::int64_t user_id = 0;
  std::optional<std::string> topic;
  double duration = 0;          // seconds
  std::string create_datetime;  // never parsed
  std::optional<std::string> processed_datetime;
  bool is_processed = false;
  std::string share_mode;
  std::optional<std::string> language;
  std::optional<bool> has_public_link;
};
MK_RECORD(ConferenceInfo, MK_NULL_AS_DEFAULT(id), MK_NULL_AS_DEFAULT(guid), MK_DEFAULT(user_id),
          MK_FIELD(topic), MK_DEFAULT(duration), MK_NULL_AS_DEFAULT(create_datetime),
          MK_FIELD(processed_datetime), MK_DEFAULT(is_processed), MK_NULL_AS_DEFAULT(share_mode),
          MK_FIELD(language), MK_FIELD(has_public_link))

// One recording in full, as the backend's read of one recording answers it.
struct ConferenceFull {
  std::string id;
  std::string guid;
  std::int64_t user_id = 0;
  std::optional<std::string> topic;
  double duration = 0;
  std::string create_datetime;
  std::optional<std::string> processed_datetime;
  bool is_processed = false;
  std::string share_mode;
  std::optional<std::string> language;
  std::optional<std::int32_t> speakers_count;
  std::optional<ReportsInfo> reports;
  std::optional<ConferenceFullPolicy> policy;
  std::optional<bool> has_public_link;
  std::optional<PublicLink> public_link;
  std::optional<std::string> access_until;
  bool is_access_locked = false;
  std::optional<std::string> access_channel;
};
MK_RECORD(ConferenceFull, MK_NULL_AS_DEFAULT(id), MK_NULL_AS_DEFAULT(guid), MK_DEFAULT(user_id),
          MK_FIELD(topic), MK_DEFAULT(duration), MK_NULL_AS_DEFAULT(create_datetime),
          MK_FIELD(processed_datetime), MK_DEFAULT(is_processed), MK_NULL_AS_DEFAULT(share_mode),
          MK_FIELD(language), MK_FIELD(speakers_count), MK_FIELD(reports), MK_FIELD(policy),
          MK_FIELD(has_public_link), MK_FIELD(public_link), MK_FIELD(access_until),
          MK_DEFAULT(is_access_locked), MK_FIELD(access_channel))

// The folder that holds a listed recording.
struct ConferenceFolderRef {
  std::string guid;
  std::string name;
  std::optional<std::string> icon;
};
MK_RECORD(ConferenceFolderRef, MK_FIELD(guid), MK_NULL_AS_DEFAULT(name), MK_FIELD(icon))

// Who made a recording.
struct UserRef {
  std::int64_t id = 0;
  std::string full_name;
  std::string email;
};
MK_RECORD(UserRef, MK_DEFAULT(id), MK_NULL_AS_DEFAULT(full_name), MK_NULL_AS_DEFAULT(email))

// Why a listed recording matched a search.
struct SearchHighlight {
  std::string match_type;
  std::optional<std::string> matched_substring;
  double similarity_score = 0;
};
MK_RECORD(SearchHighlight, MK_NULL_AS_DEFAULT(match_type), MK_FIELD(matched_substring),
          MK_DEFAULT(similarity_score))

// The user's rights on a listed recording; none: the backend did not say.
struct ConferencePolicy {
  std::optional<bool> delete_conference;
  std::optional<bool> export_conference;
  std::optional<bool> move_to_folder;
  std::optional<bool> transfer_conference;
};
MK_RECORD(ConferencePolicy, MK_FIELD(delete_conference), MK_FIELD(export_conference),
          MK_FIELD(move_to_folder), MK_FIELD(transfer_conference))

// One recording of a workspace's list. `status`: 2 processed, 3 declined, else still processing.
struct ConferenceListItem {
  std::int64_t id = 0;
  std::optional<std::string> topic;
  std::optional<std::string> url_type;
  std::optional<std::string> source_type;
  std::optional<std::int32_t> speakers_count;
  std::optional<std::string> language;
  std::int32_t status = 0;
  std::optional<std::string> declining_reason_code;
  std::optional<std::string> draft_id;
  std::string creation_date;  // the backend's text; compared byte for byte
  std::optional<ConferenceFolderRef> folder;
  ConferenceInfo conference;  // null or missing: all default
  UserRef user;               // null or missing: all default (id 0)
  std::optional<ConferencePolicy> policy;
  std::optional<SearchHighlight> search_highlight;
  std::optional<std::string> access_until;
  bool is_access_locked = false;
  std::optional<std::string> access_channel;
};
MK_RECORD(ConferenceListItem, MK_FIELD(id), MK_FIELD(topic), MK_FIELD(url_type),
          MK_FIELD(source_type), MK_FIELD(speakers_count), MK_FIELD(language), MK_DEFAULT(status),
          MK_FIELD(declining_reason_code), MK_FIELD(draft_id), MK_NULL_AS_DEFAULT(creation_date),
          MK_FIELD(folder), MK_NULL_AS_DEFAULT(conference), MK_NULL_AS_DEFAULT(user),
          MK_FIELD(policy), MK_FIELD(search_highlight), MK_FIELD(access_until),
          MK_DEFAULT(is_access_locked), MK_FIELD(access_channel))

// One page of a recording list or of a search.
struct ConferencesPage {
  std::int64_t total_count = 0;
  std::vector<ConferenceListItem> items;
};
MK_RECORD(ConferencesPage, MK_FIELD(total_count), MK_FIELD(items))

// Who owns a workspace.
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

// The workspace has an owner and it is the user `user_id` (a negative id is nobody's).
inline bool owned_by(const Organization& workspace, std::int64_t user_id) {
  return user_id >= 0 && workspace.owner.has_value() &&
         workspace.owner->id == static_cast<std::uint64_t>(user_id);
}

}  // namespace mk::api::models

// api/models/folders.hpp: a workspace's folder tree as the backend serves it, the bodies that
// change it, and the reply of a bulk move of recordings.
//
// Reading follows core/json.hpp: unknown keys skipped, a key given twice or a value of the wrong
// kind fails the whole reply. Null is accepted only where a member is optional (or marked
// null-as-default): MK_DEFAULT refuses it. The request bodies are written only, compact, keys in
// declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace mk::api::models {

// The user's rights on one folder, as the backend grants them; the backend enforces them.
struct FolderPolicy {
  bool rename = false;
  bool move = false;
  bool delete_ = false;
  bool delete_recursive = false;
};
MK_RECORD(FolderPolicy, MK_DEFAULT(rename), MK_DEFAULT(move), MK_DEFAULT(delete_).named("delete"),
          MK_DEFAULT(delete_recursive))

// One node of a workspace's folder tree, as read; the times are never parsed and the counts never
// recomputed. Written with all eleven keys, an absent text as null.
struct OrganizationFolder {
  std::string guid;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> parent_guid;  // none: at the top level of the workspace
  std::int32_t depth = 0;
  std::int64_t transcripts_count = 0;
  std::int64_t subfolders_count = 0;
  std::string created_at;
  std::string updated_at;
  FolderPolicy policy;
};
MK_RECORD(OrganizationFolder, MK_FIELD(guid), MK_FIELD(name), MK_FIELD(description), MK_FIELD(icon),
          MK_FIELD(parent_guid), MK_DEFAULT(depth), MK_DEFAULT(transcripts_count),
          MK_DEFAULT(subfolders_count), MK_DEFAULT(created_at), MK_DEFAULT(updated_at),
          MK_DEFAULT(policy))

// The body of a folder creation; absent keys are left out, never null.
struct FolderCreateRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> parent_guid;  // none: at the top level of the workspace
};
MK_RECORD(FolderCreateRequest, MK_FIELD(name), MK_FIELD(description).omit_if_absent(),
          MK_FIELD(icon).omit_if_absent(), MK_FIELD(parent_guid).omit_if_absent())

// A field of a change request in three states: left alone (none: the key is left out), cleared
// (an empty inner value: written as null) or set to a text.
using TextChange = std::optional<std::optional<std::string>>;

// The field that `change` and `value` of the page ask for: false leaves it alone whatever the
// value; true sets the value, or clears the field when there is none.
inline TextChange text_change(bool change, std::optional<std::string> value) {
  if (!change) return std::nullopt;
  return TextChange(std::in_place, std::move(value));
}

// The body of a change of one folder: a key left alone is left out; null clears the description
// or the icon, or moves the folder to the top level. Nothing set: the empty object.
struct FolderPatchRequest {
  std::optional<std::string> name;
  TextChange description;
  TextChange icon;
  TextChange parent_guid;
};
MK_RECORD(FolderPatchRequest, MK_FIELD(name).omit_if_absent(),
          MK_FIELD(description).omit_if_absent(), MK_FIELD(icon).omit_if_absent(),
          MK_FIELD(parent_guid).omit_if_absent())

// The body of a bulk move: both keys always written; a null folder is the top level.
struct TranscriptsMoveRequest {
  std::vector<std::string> conference_guids;
  std::optional<std::string> folder_guid;
};
MK_RECORD(TranscriptsMoveRequest, MK_FIELD(conference_guids), MK_FIELD(folder_guid))

// A recording that a bulk move left where it was, and the backend's reason.
struct MoveSkipped {
  std::string guid;
  std::string reason;
};
MK_RECORD(MoveSkipped, MK_FIELD(guid), MK_FIELD(reason))

// The reply of a bulk move; a missing or null list reads as empty.
struct MoveResult {
  std::vector<std::string> moved;
  std::vector<MoveSkipped> skipped;
};
MK_RECORD(MoveResult, MK_NULL_AS_DEFAULT(moved), MK_NULL_AS_DEFAULT(skipped))

}  // namespace mk::api::models

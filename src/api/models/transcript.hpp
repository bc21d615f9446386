// api/models/transcript.hpp: a recording's transcript (speeches and speakers) and its saved
// versions (snapshots).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_any.hpp"

namespace mk::api::models {

// One speaker turn. `text` is whatever the backend sent: a string, or an array of words whose
// fourth element is the word; only the assistant tools look inside it.
struct Speech {
  std::int64_t id = 0;
  std::int64_t speaker_id = 0;
  double timestamp = 0;  // seconds from the beginning of the recording
  std::string uuid;      // edits address a speech by it
  json::AnyValue text;   // required; null is kept
};
MK_RECORD(Speech, MK_FIELD(id), MK_FIELD(speaker_id), MK_FIELD(timestamp), MK_FIELD(uuid),
          MK_FIELD(text))

struct Speaker {
  std::int64_t id = 0;  // speeches point to it by `speaker_id`
  std::string name;
  std::optional<std::string> icon;
};
MK_RECORD(Speaker, MK_FIELD(id), MK_FIELD(name), MK_FIELD(icon))

struct SnapshotUser {
  std::optional<std::string> email;
};
MK_RECORD(SnapshotUser, MK_FIELD(email))

// One saved version of a transcript.
struct SnapshotOutput {
  std::string guid;
  std::string created_at;    // never parsed
  std::string trigger_type;  // passed to the page as received
  std::optional<std::string> description;
  std::optional<std::int64_t> user_id;
  std::optional<SnapshotUser> user;
  std::int64_t speeches_count = 0;
  std::int64_t speakers_count = 0;
  std::int64_t tags_count = 0;
  std::int64_t annotations_count = 0;
  std::int64_t size_bytes = 0;
};
MK_RECORD(SnapshotOutput, MK_FIELD(guid), MK_FIELD(created_at), MK_FIELD(trigger_type),
          MK_FIELD(description), MK_FIELD(user_id), MK_FIELD(user), MK_DEFAULT(speeches_count),
          MK_DEFAULT(speakers_count), MK_DEFAULT(tags_count), MK_DEFAULT(annotations_count),
          MK_DEFAULT(size_bytes))

struct SnapshotsPage {
  std::vector<SnapshotOutput> items;
  std::int64_t total = 0;
};
MK_RECORD(SnapshotsPage, MK_FIELD(items), MK_FIELD(total))

// The body of a snapshot creation: {"description":null} without a description, never {}.
struct SnapshotCreateRequest {
  std::optional<std::string> description;
};
MK_RECORD(SnapshotCreateRequest, MK_FIELD(description))

}  // namespace mk::api::models

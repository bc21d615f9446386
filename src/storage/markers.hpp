// storage/markers.hpp: what a running recording's folder keeps before its draft exists, and how
// a recording's title becomes a file-name stem.
//
// "target.json" holds the workspace and folder chosen for the recording, "session.json" the id
// of the backend recording session. Both are one-line compact JSON written in place (no temporary
// file, no sync); a reader that meets a missing, damaged or half-written marker gets nothing.
//
//   write_target_marker(folder, org_guid, folder_guid);   // no workspace: nothing is written
//   if (auto id = read_session_marker(folder)) draft.recording_session_id = *id;
//
// Blocking file work on the calling thread; no locks, no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mk::storage::drafts {

// The content of "target.json".
struct TargetMarker {
  std::string org_guid;
  std::optional<std::string> folder_guid;

  friend bool operator==(const TargetMarker&, const TargetMarker&) = default;
};
MK_RECORD(TargetMarker, MK_FIELD(org_guid), MK_FIELD(folder_guid))

// Writes {"org_guid","folder_guid"} to recording_dir/"target.json". Without a workspace id
// nothing is written. A failure is logged as a warning ("target marker not written: {}").
void write_target_marker(const std::filesystem::path& recording_dir,
                         const std::optional<std::string>& org_guid,
                         const std::optional<std::string>& folder_guid);

// The target marker, or none when the file is missing or unreadable in any way.
std::optional<TargetMarker> read_target_marker(const std::filesystem::path& recording_dir);

// Writes {"session_id"} to recording_dir/"session.json", replacing the file. Failures are
// dropped silently: the draft then only lacks its session id.
void write_session_marker(const std::filesystem::path& recording_dir, std::string_view session_id);

// The session id, or none when the file is missing or unreadable in any way.
std::optional<std::string> read_session_marker(const std::filesystem::path& recording_dir);

// A title made safe as a file-name stem: path and shell-hostile characters and control
// characters become spaces, white space runs collapse to one space, white space and full stops
// are trimmed from both ends, and at most 80 characters remain. May be empty.
std::string sanitize_file_stem(std::string_view title);

// The stem for a recording named `title` whose file has the extension `ext` (without the full
// stop): `sanitize_file_stem`, with a trailing ".{ext}" (any case) removed once. May be empty.
std::string recording_file_stem(std::string_view title, std::string_view ext);

}  // namespace mk::storage::drafts

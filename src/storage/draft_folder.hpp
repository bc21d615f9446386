// storage/draft_folder.hpp: the names of the files in a recording's folder, and the making of it.
//
// A recording's folder is named by its id and lies in the user's recordings folder. The recorder
// makes it and writes "recording.mp3" there; the start writes "target.json" and the session
// keeper "session.json"; once the recording stops the drafts store writes "meta.json" (through a
// numbered temporary file) and the markers go. Every module that names one of these files takes
// the name from here.
//
//   MK_TRY(DraftFolder folder, create_draft_folder(recordings_dir, id));
//   encoder = Mp3Encoder::create(spec, folder.recording());
//   ...
//   remove_markers(folder.dir());   // after the draft has taken what the markers held
//
// Blocking file work on the calling thread; no locks, no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mk::storage::drafts {

inline constexpr char kMetaFile[] = "meta.json";
inline constexpr char kRecordingFile[] = "recording.mp3";
inline constexpr char kSessionMarkerFile[] = "session.json";
inline constexpr char kTargetMarkerFile[] = "target.json";
// Where the integrity check keeps a meta.json it could not read.
inline constexpr char kCorruptMetaFile[] = "meta.json.corrupt";

// The temporary name of the drafts store's `seq`-th meta.json write: "meta.json.{seq}.tmp".
std::string meta_temp_name(std::uint64_t seq);
// The temporary name of a migration's meta.json write: "meta.json.tmp", then "meta.json.tmp.{n}"
// for the n-th retry.
std::string migration_meta_temp_name(unsigned attempt);
// True for the names `meta_temp_name` gives (any "meta.json.*.tmp").
bool is_meta_temp_name(std::string_view name);
// True for the files that only this app puts into a recording's folder.
bool is_own_file_name(std::string_view name);

// The paths of one recording's folder.
class DraftFolder {
 public:
  explicit DraftFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  // The recording as the recorder writes it; the drafts store may rename it after its title.
  std::filesystem::path recording() const { return dir_ / kRecordingFile; }
  std::filesystem::path meta() const { return dir_ / kMetaFile; }
  std::filesystem::path session_marker() const { return dir_ / kSessionMarkerFile; }
  std::filesystem::path target_marker() const { return dir_ / kTargetMarkerFile; }

 private:
  std::filesystem::path dir_;
};

// Makes recordings_dir/id (and any missing parent). Error: Internal "Failed to create draft dir:
// {}" with the system's text.
Result<DraftFolder> create_draft_folder(const std::filesystem::path& recordings_dir,
                                        std::string_view id);

// Deletes "session.json", then "target.json", from `dir`; a missing file or a failure is ignored
// (an integrity check clears what is left).
void remove_markers(const std::filesystem::path& dir);

}  // namespace mk::storage::drafts

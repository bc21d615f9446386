/*
 * Names the files that live in a recording's folder, recognises those names, creates the folder
 * with private permissions and deletes its two marker files. All of this is done by stateless free
 * functions.
 */
#include "storage/draft_folder.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"

namespace mk::storage::drafts {

std::string meta_temp_name(std::uint64_t seq) { return fmt::format("meta.json.{}.tmp", seq); }

std::string migration_meta_temp_name(unsigned attempt) {
  // Attempt 0 gives "meta.json.tmp", and attempt 2 gives "meta.json.tmp.2".
  return attempt == 0 ? std::string("meta.json.tmp") : fmt::format("meta.json.tmp.{}", attempt);
}

bool is_meta_temp_name(std::string_view name) {
  // Both "meta.json.7.tmp" and the migration's first name "meta.json.tmp" match; the numbered
  // retry names end in a digit and do not.
  return name.starts_with("meta.json.") && name.ends_with(".tmp");
}

bool is_own_file_name(std::string_view name) {
  return name == kMetaFile || name == kRecordingFile || name == kTargetMarkerFile ||
         name == kSessionMarkerFile || is_meta_temp_name(name);
}

Result<DraftFolder> create_draft_folder(const std::filesystem::path& recordings_dir,
                                        std::string_view id) {
  DraftFolder folder(recordings_dir / std::string(id));
  // A recording is the user's alone, wherever the recordings folder lies.
  if (std::error_code ec = fs::create_private_dirs(folder.dir()); ec) {
    return AppError::internal(fmt::format("Failed to create draft dir: {}", ec.message()));
  }
  return folder;
}

void remove_markers(const std::filesystem::path& dir) {
  const DraftFolder folder(dir);
  // Both removes share one error code that is never read, so the second removal runs whatever the
  // first did.
  std::error_code ec;
  std::filesystem::remove(folder.session_marker(), ec);
  std::filesystem::remove(folder.target_marker(), ec);
}

}  // namespace mk::storage::drafts

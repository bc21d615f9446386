// storage/migrations.hpp: carries recordings of the two older layouts into the present one
// (root / user folder / draft folder). Both work only on the default root (the "recordings"
// folder of the application data folder) and are idempotent.
//
//   migrate_legacy_drafts(data_dir);                       // start-up, before PathsHistory
//   auto moved = migrate_flat_to_user_dir(default_root, user_id);   // sign-in, before switch_user
//
// Blocking file work on the calling thread; no locks (nothing else uses these folders yet).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace mk::storage::drafts {

// The legacy layout: one "drafts.json" in `data_dir` listing every draft. Each draft gets the
// folder data_dir/"recordings"/id with its recording moved in as "recording.mp3" and a meta.json;
// then the file becomes "drafts.json.migrated". Every outcome is a log line. A draft whose id is
// not one plain path component is refused (logged) and left in the renamed file.
void migrate_legacy_drafts(const std::filesystem::path& data_dir);

// The flat layout: draft folders directly under `root`. Moves each into root/user_dir_name(id)
// (never over an existing folder, never one whose meta.json names another user by "user_id" or
// by a recording path through that user's folder) and points its meta.json at the new place.
// Returns how many folders moved, or "IO error: {}" when the user folder cannot be made or the root
// not listed.
Result<std::uint32_t> migrate_flat_to_user_dir(const std::filesystem::path& root,
                                               std::int64_t user_id);

}  // namespace mk::storage::drafts

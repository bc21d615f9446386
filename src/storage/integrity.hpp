// storage/integrity.hpp: the drafts integrity check, which brings the signed-in user's drafts
// folder and the drafts store's cache back into agreement after crashes, interrupted recordings,
// moved roots or files removed by hand.
//
// One pass over current_recording_dir(), one folder at a time:
//   - no meta.json, no recording, only the app's own files: the folder is deleted;
//   - a recording without a readable meta.json: it becomes a new recovered draft;
//   - a recording beside a meta.json that cannot be read: the damaged file is kept as
//     "meta.json.corrupt" and the recording becomes a new recovered draft;
//   - a cached open draft whose recording is gone: it is marked failed ("recording_missing"),
//     unless the folder holds the one file a rename cut short by a crash left (then as below);
//   - a cached draft whose `file_path` no longer names its recording: the path is corrected.
// Temporary files of interrupted meta.json writes are swept from every folder checked. The
// folder of the recording running now (`DraftStore::active_recording_id`) is never touched,
// links (folders, or the files acted on) are never followed: they are skipped with a warning.
// The report counts only what was done. Status changes made here are not passed to the status
// observer.
//
//   auto report = integrity_check(*store);
//   MK_LOG_INFO(kLog, "Integrity check: {}", log_text(report));
//
// Blocks on the disk: call from a pool thread. Never fails.
#pragma once

#include "rt/clock.hpp"
#include "storage/draft.hpp"
#include "storage/drafts.hpp"

namespace mk::storage::drafts {

// Runs one pass; `clock` gives the `created_at` of recovered drafts. An inactive store, or a user
// folder that cannot be listed, gives the zero report and touches nothing.
IntegrityReport integrity_check(DraftStore& store, const rt::Clock& clock = rt::system_clock());

}  // namespace mk::storage::drafts

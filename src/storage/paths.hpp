// storage/paths.hpp: the recordings folder — the current recordings root, every root used
// before (kept in "paths_history.json" of the application data folder), and the one
// writability test of a folder that every caller uses.
//
//   MK_TRY(auto loaded, PathsHistory::load_or_init(data_dir, data_dir / "recordings"));
//   state.paths_history = loaded.history;            // shared for the life of the process
//   auto root = chosen_root(*state.paths_history, page_text);   // none: the user never chose it
//   if (root && is_writable(*root)) MK_TRY_STATUS(state.paths_history->set_current(*root));
//
// Paths are compared component by component ("a/b/" equals "a/b"). `current`, `history` and
// `set_current` may be called from any thread; the lock is held only to copy or change the
// record, never across a file write. Saves are ordered: the file ends with the newest record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::storage::paths {

// True when `dir` exists or could be created (with its parents, each made 0700) and a probe file
// ".mk_write_probe_{pid}" could be written in it; the probe is removed again. Blocks on the disk.
bool is_writable(const std::filesystem::path& dir);

// The record of paths_history.json.
struct PathsHistoryData {
  std::uint32_t version = 1;                   // written back as read, never checked
  std::filesystem::path current;               // the current recordings root
  std::vector<std::filesystem::path> history;  // every root that was current, first use first
};
MK_RECORD(PathsHistoryData, MK_FIELD(version), MK_FIELD(current), MK_FIELD(history))

class PathsHistory;

// What `load_or_init` found.
struct PathsLoad {
  std::shared_ptr<PathsHistory> history;
  bool did_fallback = false;       // an unusable current root was replaced by the default
  std::filesystem::path previous;  // that root; empty without a fallback
};

class PathsHistory {
 public:
  // Reads base/"paths_history.json" (a missing or corrupt file starts afresh with the default
  // root), adds the default root to the history when missing, falls back to the default root
  // when the current one is gone or not writable, and writes the file. Fails with "IO error: {}"
  // when the file exists but cannot be read, or when the write fails. Called once at start-up.
  static Result<PathsLoad> load_or_init(const std::filesystem::path& base_dir,
                                        const std::filesystem::path& default_root);

  PathsHistory(const PathsHistory&) = delete;
  PathsHistory& operator=(const PathsHistory&) = delete;

  std::filesystem::path current() const;
  std::vector<std::filesystem::path> history() const;
  // Makes `root` current (appended to the history when new; a known root keeps its place) and
  // saves. The in-memory change stays when the save fails.
  Status set_current(const std::filesystem::path& root);
  // Writes the file atomically from the record. "JSON error: path contains invalid UTF-8
  // characters" for a path that is not UTF-8; "IO error: {}" for a failed write.
  Status save() const;

  const std::filesystem::path& json_path() const { return json_path_; }

  // True when the history holds `root` (compared component by component).
  bool knows(const std::filesystem::path& root) const;

 private:
  PathsHistory(std::filesystem::path json_path, PathsHistoryData data);

  const std::filesystem::path json_path_;
  mutable std::shared_mutex mu_;
  PathsHistoryData data_;  // guarded by mu_
  // Held across a save's copy and write, so that a later record is written later.
  mutable std::mutex save_mu_;
};

// The folder that the page may make the recordings root when it names `text`: one that the
// program's folder dialog returned in this session (its granted bytes, also behind a repaired
// non-UTF-8 name), or a root that the history holds already (the default root, or one the user
// chose in an earlier session and the page stored). None for any other folder: recordings never
// go where the user did not send them. No file-system access.
std::optional<std::filesystem::path> chosen_root(const PathsHistory& history,
                                                 std::string_view text);

}  // namespace mk::storage::paths

// storage/drafts.hpp: the drafts store — every draft of the signed-in user, cached in memory and
// kept on disk as one folder per draft holding the recording and its "meta.json".
//
// Layout, for a recordings root R and the user's folder name H = user_dir_name(user id):
//   R/H/D/recording.mp3   the recording (made by the recorder; renamed after its title later)
//   R/H/D/meta.json       the `Draft`, pretty JSON
// The folder of a draft is always the parent of its `file_path`; the store never builds it
// from the id.
//
// One store per process, shared by the application state and the MCP tools. It is inactive until
// `switch_user` and after `unload`. Other code reads copies and changes drafts only through
// `update` (a change of a cached draft), `add`, `save_meta` and `save_meta_direct`.
//
//   store->update(id, [](Draft& d) { d.status = DraftStatus::Uploading; });
//
// Threads: every operation is synchronous, does its file work on the calling thread (never call
// from the main thread) and may be called from any thread. The cache is locked per shard; no lock
// is held while a file is written or the status observer runs. Writes of one draft's meta.json
// are ordered: the file always ends with the newest state handed to the store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "rt/clock.hpp"
#include "storage/draft.hpp"

namespace mk::storage::drafts {

// Told of every status change made through `update`: the previous status and a copy of the
// updated draft. May run on any thread, two at once; runs with no lock of the store held.
using StatusObserver = std::function<void(DraftStatus previous, const Draft& updated)>;

// The id of the recording whose folder must not be touched now (running, or being saved into its
// draft), or none. The recording slot answers it; the integrity check asks before every run.
using ActiveRecordingProbe = std::function<std::optional<std::string>()>;

// The user's folder name: the first 8 bytes of SHA-256 of the decimal id ("-" for a negative
// id), as 16 lowercase hexadecimal digits.
std::string user_dir_name(std::int64_t user_id);

// Each byte as two lowercase hexadecimal digits.
std::string hex_encode(std::span<const std::uint8_t> bytes);

class DraftStore {
 public:
  // An inactive store. `base_root` is the default recordings root (kept, not read).
  explicit DraftStore(std::filesystem::path base_root);
  DraftStore(const DraftStore&) = delete;
  DraftStore& operator=(const DraftStore&) = delete;

  // --- Life cycle ---------------------------------------------------------------------------

  // Activates the store for `user_id`: creates current_root/H, empties the cache, sets the user
  // and the roots (`history_roots` without later duplicates; the current root is searched only
  // when listed there) and loads. A failure to create the folder changes nothing.
  Status switch_user(std::int64_t user_id, const std::filesystem::path& current_root,
                     const std::vector<std::filesystem::path>& history_roots);
  // Empties the cache and reads R/H/*/meta.json of every history root, first root first; a
  // damaged meta.json hides only its draft (logged). Fails only without a user.
  Status load();
  // Back to inactive: cache, current root, roots, user. The observer and the probe stay.
  void unload();
  // Moves new recordings to `root` (appended to the roots when new) and creates root/H.
  Status set_current_root(const std::filesystem::path& root);

  bool is_active() const;
  std::optional<std::int64_t> user_id() const;
  // current_root/H, where a new recording's folder is made. Creates nothing.
  Result<std::filesystem::path> current_recording_dir() const;
  // True when `path`, its links resolved, is the signed-in user's folder of a known root or lies
  // inside one: something the program made for this user. False without a user, or for a path
  // that does not exist. Reads the file system (a few calls); any thread.
  bool holds(const std::filesystem::path& path) const;

  void set_status_observer(StatusObserver observer);
  void set_active_recording_probe(ActiveRecordingProbe probe);
  // The id the probe answers now (none without a probe).
  std::optional<std::string> active_recording_id() const;

  // --- Drafts -------------------------------------------------------------------------------

  // Writes the draft's meta.json, then caches it (replacing one with the same id). On failure
  // the draft is not cached.
  Status add(Draft draft);
  std::optional<Draft> get(std::string_view id) const;
  // Copies of every cached draft, in no defined order.
  std::vector<Draft> list() const;
  // Takes the draft out of the cache; its files stay.
  std::optional<Draft> remove(std::string_view id);
  // Runs `change` on the cached draft under its entry lock (it must not call the store), writes
  // meta.json from a copy, then tells the observer when the status changed. A failed write keeps
  // the change in the cache and tells nobody. "Draft {} not found in cache" when not cached.
  Status update(std::string_view id, const std::function<void(Draft&)>& change);
  // `update` whose meta.json write is not synced to the disk: still atomic (a reader never sees a
  // torn file), but a power cut may bring back an older state. For progress that only informs and
  // is rebuilt anyway (an upload's confirmed chunks, rewritten per chunk).
  Status update_unsynced(std::string_view id, const std::function<void(Draft&)>& change);
  // Writes meta.json beside `draft.file_path` atomically (folder created when missing).
  Status save_meta(const Draft& draft);
  // `save_meta`, then replaces the cached draft of that id (never inserts). No observer call.
  Status save_meta_direct(const Draft& draft);

  // The cached draft's `file_path`, or "Draft {} not in cache".
  Result<std::filesystem::path> recording_path(std::string_view id) const;
  // The parent folder of the recording path, or "Cannot derive draft_dir for {}".
  Result<std::filesystem::path> draft_dir(std::string_view id) const;
  // Removes the draft from the cache and deletes its folder with everything in it. Only a folder
  // named by the id directly inside the user's folder of a known root is ever deleted; any other
  // folder is refused ("Refusing to delete {}: not a draft folder of the signed-in user") and
  // nothing changes. A folder already gone is success.
  Status delete_draft_dir(std::string_view id);

  // --- Recording files and conference look-ups ----------------------------------------------

  // Renames the recording after `title` ("<stem>.<ext>", then "<stem> (2).<ext>" ... 99) without
  // ever replacing a file, and records the new name. True when the file moved. Rolls the file
  // back when the draft's meta cannot be updated.
  bool rename_recording_file(std::string_view id, std::string_view title);
  // Sets the topic of the first cached draft linked to `conference_id`; false when none.
  Result<bool> set_topic_for_conference(std::string_view conference_id, std::string_view topic);
  // The first linked draft whose recording file exists.
  std::optional<LocalRecording> local_recording_for_conference(
      std::string_view conference_id) const;
  // Copies the recording to `destination` through a temporary file beside it and a rename
  // (a link there is replaced, not followed). "recording.missing" when the file is gone.
  Status export_copy(std::string_view id, const std::filesystem::path& destination) const;

 private:
  friend IntegrityReport integrity_check(DraftStore& store, const rt::Clock& clock);

  struct Entry {
    Draft draft;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> drafts;  // guarded by mu
  };
  static constexpr std::size_t kShards = 32;

  Shard& shard_for(std::string_view id) const;
  void clear_cache();
  // Runs `change` under the entry lock and, when it answers that it changed something, copies
  // the draft there; none when the id is not cached.
  struct Changed {
    Draft copy;
    DraftStatus previous;
    bool changed;
    std::uint64_t order;  // write order of this state
  };
  std::optional<Changed> change_cached(std::string_view id,
                                       const std::function<bool(Draft&)>& change);
  // Writes meta.json unless a later state of the same file was written already.
  Status write_meta(const Draft& draft, std::uint64_t order, bool sync = true);
  Status update_with(std::string_view id, const std::function<void(Draft&)>& change, bool sync);
  void notify(DraftStatus previous, const Draft& updated);
  // The user folders (root/H) in which a draft folder may be deleted.
  std::vector<std::filesystem::path> user_dirs() const;
  // Copies taken under their locks.
  std::optional<std::string> user_hash_now() const;
  std::vector<std::filesystem::path> roots_now() const;

  const std::filesystem::path base_root_;

  mutable std::shared_mutex root_mu_;
  std::optional<std::filesystem::path> current_root_;  // guarded by root_mu_
  mutable std::shared_mutex roots_mu_;
  std::vector<std::filesystem::path> roots_;  // guarded by roots_mu_
  mutable std::shared_mutex hash_mu_;
  std::optional<std::string> user_hash_;  // guarded by hash_mu_
  mutable std::shared_mutex user_mu_;
  std::optional<std::int64_t> user_id_;  // guarded by user_mu_
  mutable std::array<Shard, kShards> shards_;
  mutable std::shared_mutex observer_mu_;
  std::shared_ptr<const StatusObserver> observer_;  // guarded by observer_mu_
  mutable std::shared_mutex probe_mu_;
  std::shared_ptr<const ActiveRecordingProbe> probe_;  // guarded by probe_mu_

  // Orders the meta.json writes of one file: a write carries the order taken when its state was
  // made, and a write older than the last one done for that file is skipped.
  struct FileGate {
    std::mutex mu;                   // held across the write of this one file
    std::uint64_t last_written = 0;  // guarded by mu
  };
  std::shared_ptr<FileGate> gate_for(const std::filesystem::path& meta_path);

  std::mutex gates_mu_;
  std::unordered_map<std::string, std::shared_ptr<FileGate>> gates_;  // guarded by gates_mu_
  std::atomic<std::uint64_t> next_order_{1};
};

}  // namespace mk::storage::drafts

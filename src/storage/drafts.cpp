#include "storage/drafts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/crash.hpp"
#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "storage/draft_folder.hpp"
#include "storage/markers.hpp"

namespace mk::storage::drafts {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLog = "mirekoda_recorder::storage::drafts";
// The highest suffix tried when renaming: "<stem>.<ext>", then "<stem> (2).<ext>", up to "<stem>
// (99).<ext>".
constexpr int kMaxNumberedName = 99;
// The name-length limit used when pathconf gives no positive answer.
constexpr long kDefaultNameMaxBytes = 255;

// Numbers the temporary files of meta.json writes, process-wide.
std::atomic<std::uint64_t> g_tmp_seq{0};

std::string quoted(const stdfs::path& p) { return debug_quote(p.native()); }

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present; any error also
  // counts as absent.
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

bool metadata_readable(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::status(p, ec);
  // status follows links, so a dangling link or any stat error reads as unreadable.
  return !ec;
}

// The first `max_bytes` bytes of `text`, cut at a character boundary, white space trimmed at the
// end (the stem rules keep no white space at the end).
std::string cut_to_bytes(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The cut steps back over UTF-8 continuation bytes (10xxxxxx) to land on a lead byte. For
  // example, "abcdé" is 6 bytes (é is C3 A9); with max 5, text[5] is A9, so end moves to 4 and
  // "abcd" is left.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Only spaces are trimmed, not tabs or other white space.
  text.resize(end);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool has_dot_components(const stdfs::path& p) {
  // The confinement test compares paths without collapsing "." or "..", so these elements are
  // refused outright.
  return std::any_of(p.begin(), p.end(),
                     [](const stdfs::path& c) { return c == "." || c == ".."; });
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so the byte 0x3F gives "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string user_dir_name(std::int64_t user_id) {
  // The decimal text of the id is hashed, so -5 hashes "-5".
  const std::string text = std::to_string(user_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only the first 8 digest bytes are used, which gives a 16-character lower-case hex folder name;
  // a failed or shorter digest ends the process.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    crash::panic("SHA-256 digest failed");
  }
  return hex_encode(std::span<const std::uint8_t>(digest, 8));
}

DraftStore::DraftStore(stdfs::path base_root) : base_root_(std::move(base_root)) {}

DraftStore::Shard& DraftStore::shard_for(std::string_view id) const {
  // The same id always maps to the same shard within a process, so every lookup of one draft takes
  // the same mutex.
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

void DraftStore::clear_cache() {
  for (Shard& s : shards_) {
    // The map is swapped out under the lock, so the old drafts are destroyed after the lock is
    // released.
    std::unordered_map<std::string, Entry> old;
    {
      std::unique_lock lock(s.mu);
      old.swap(s.drafts);
    }
  }
}

// --- Life cycle ---------------------------------------------------------------------------------

Status DraftStore::switch_user(std::int64_t user_id, const stdfs::path& current_root,
                               const std::vector<stdfs::path>& history_roots) {
  const std::string hash = user_dir_name(user_id);
  // The user folder under the current root is made first; if that fails, nothing else changes and
  // the previous user stays in force.
  if (std::error_code ec = fs::create_private_dirs(current_root / hash); ec) {
    return AppError::io(ec);
  }

  clear_cache();
  {
    std::unique_lock lock(hash_mu_);
    user_hash_ = hash;
  }
  {
    std::unique_lock lock(user_mu_);
    user_id_ = user_id;
  }
  {
    std::unique_lock lock(root_mu_);
    current_root_ = current_root;
  }
  // Drops history roots that `fs::same_path` finds equal to an earlier one, keeping the first
  // spelling and the given order. `load` scans only these roots, so the current root is loaded
  // only when it is among them.
  std::vector<stdfs::path> roots;
  for (const auto& r : history_roots) {
    const bool seen = std::any_of(roots.begin(), roots.end(),
                                  [&](const stdfs::path& x) { return fs::same_path(x, r); });
    if (!seen) roots.push_back(r);
  }
  {
    std::unique_lock lock(roots_mu_);
    roots_ = std::move(roots);
  }
  // `load` clears the cache again, then rereads every root for the new hash.
  return load();
}

std::optional<std::string> DraftStore::user_hash_now() const {
  std::shared_lock lock(hash_mu_);
  return user_hash_;
}

std::vector<stdfs::path> DraftStore::roots_now() const {
  std::shared_lock lock(roots_mu_);
  return roots_;
}

Status DraftStore::load() {
  clear_cache();
  const std::optional<std::string> hash = user_hash_now();
  // Calling this before `switch_user` has set a hash fails here without scanning.
  if (!hash) return AppError::internal("DraftStore: user_hash not set for load");
  std::vector<stdfs::path> roots = roots_now();

  for (const auto& root : roots) {
    const stdfs::path user_dir = root / *hash;
    std::error_code ec;
    stdfs::directory_iterator it(user_dir, ec);
    if (ec) {
      // A missing user folder under a root is only logged, and the remaining roots still load.
      if (ec == std::errc::no_such_file_or_directory) {
        MK_LOG_WARN(kLog, "History root unavailable, skipping: {}", quoted(user_dir));
      } else {
        MK_LOG_WARN(kLog, "Failed to read {}: {}", quoted(user_dir), ec.message());
      }
      continue;
    }
    // `increment(ec)` is used instead of ++ so that a read error ends this root's scan with the
    // warning after the loop instead of throwing.
    for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      // directory_entry::is_directory follows links, so a link to a folder is scanned too.
      if (!it->is_directory(entry_ec) || entry_ec) continue;
      const stdfs::path meta = DraftFolder(it->path()).meta();
      // A folder without a stat-able meta.json, such as one holding only a recording or markers,
      // is skipped without a warning.
      if (!metadata_readable(meta)) continue;
      std::string text;
      if (auto read_ec = fs::read_file(meta, text)) {
        MK_LOG_WARN(kLog, "Failed to read {}: {}", quoted(meta), read_ec.message());
        continue;
      }
      auto draft = read_draft(text);
      if (!draft.ok()) {
        MK_LOG_WARN(kLog, "Failed to parse {}: {}", quoted(meta), draft.error().text());
        continue;
      }
      const std::string id = draft->id;
      Shard& shard = shard_for(id);
      bool duplicate = false;
      {
        std::unique_lock lock(shard.mu);
        // try_emplace leaves the earlier draft in place; roots are scanned in list order, so for a
        // repeated id the first root listed wins.
        duplicate = !shard.drafts.try_emplace(id, Entry{std::move(draft).value()}).second;
      }
      if (duplicate) {
        MK_LOG_WARN(kLog, "Duplicate draft id {} found in {}, keeping first occurrence", id,
                    quoted(it->path()));
      }
    }
    if (ec) MK_LOG_WARN(kLog, "Failed to read {}: {}", quoted(user_dir), ec.message());
  }
  // Returns success even when folders or files were skipped.
  return {};
}

void DraftStore::unload() {
  clear_cache();
  {
    std::unique_lock lock(root_mu_);
    current_root_.reset();
  }
  {
    std::unique_lock lock(roots_mu_);
    roots_.clear();
  }
  {
    std::unique_lock lock(hash_mu_);
    user_hash_.reset();
  }
  {
    std::unique_lock lock(user_mu_);
    user_id_.reset();
  }
}

Status DraftStore::set_current_root(const stdfs::path& root) {
  // The new root is recorded and added to the history before the folder is made, so it stays set
  // even when making the folder fails. Without a user hash, no folder is made; the cache is not
  // reloaded.
  const std::optional<std::string> hash = user_hash_now();
  {
    std::unique_lock lock(root_mu_);
    current_root_ = root;
  }
  {
    std::unique_lock lock(roots_mu_);
    const bool known = std::any_of(roots_.begin(), roots_.end(),
                                   [&](const stdfs::path& r) { return fs::same_path(r, root); });
    if (!known) roots_.push_back(root);
  }
  if (hash) {
    if (std::error_code ec = fs::create_private_dirs(root / *hash); ec) return AppError::io(ec);
  }
  return {};
}

bool DraftStore::is_active() const {
  std::shared_lock lock(root_mu_);
  return current_root_.has_value();
}

std::optional<std::int64_t> DraftStore::user_id() const {
  std::shared_lock lock(user_mu_);
  return user_id_;
}

Result<stdfs::path> DraftStore::current_recording_dir() const {
  std::optional<stdfs::path> root;
  {
    std::shared_lock lock(root_mu_);
    root = current_root_;
  }
  if (!root) return AppError::internal("DraftStore not active");
  const std::optional<std::string> hash = user_hash_now();
  if (!hash) return AppError::internal("DraftStore: user_hash not set");
  return *root / *hash;
}

void DraftStore::set_status_observer(StatusObserver observer) {
  // The previous callable ends up in `old` and is destroyed after the lock is released.
  auto fresh = std::make_shared<const StatusObserver>(std::move(observer));
  std::shared_ptr<const StatusObserver> old;
  {
    std::unique_lock lock(observer_mu_);
    old = std::exchange(observer_, std::move(fresh));
  }
}

void DraftStore::set_active_recording_probe(ActiveRecordingProbe probe) {
  auto fresh = std::make_shared<const ActiveRecordingProbe>(std::move(probe));
  std::shared_ptr<const ActiveRecordingProbe> old;
  {
    std::unique_lock lock(probe_mu_);
    old = std::exchange(probe_, std::move(fresh));
  }
}

std::optional<std::string> DraftStore::active_recording_id() const {
  std::shared_ptr<const ActiveRecordingProbe> probe;
  {
    std::shared_lock lock(probe_mu_);
    probe = probe_;
  }
  // The probe is called with the lock released; the local shared_ptr keeps it alive even if it is
  // replaced during the call.
  if (!probe || !*probe) return std::nullopt;
  return (*probe)();
}

void DraftStore::notify(DraftStatus previous, const Draft& updated) {
  std::shared_ptr<const StatusObserver> observer;
  {
    std::shared_lock lock(observer_mu_);
    observer = observer_;
  }
  // Runs on the updating thread after the write, with no store lock held.
  if (observer && *observer) (*observer)(previous, updated);
}

// --- meta.json writes ---------------------------------------------------------------------------

std::shared_ptr<DraftStore::FileGate> DraftStore::gate_for(const stdfs::path& meta_path) {
  std::lock_guard lock(gates_mu_);
  // The key is the lexically normal path text, so "d/./meta.json" and "d/meta.json" share a gate,
  // while two spellings through a link do not. Gates stay in the map once made.
  auto& gate = gates_[meta_path.lexically_normal().native()];
  if (!gate) gate = std::make_shared<FileGate>();
  return gate;
}

Status DraftStore::write_meta(const Draft& draft, std::uint64_t order, bool sync) {
  const stdfs::path dir = stdfs::path(draft.file_path).parent_path();
  // A file_path with no directory part, such as "x.mp3", is refused.
  if (dir.empty()) return AppError::internal("draft.file_path has no parent");
  if (std::error_code ec = fs::create_private_dirs(dir); ec) return AppError::io(ec);
  // Serialising happens before the gate is taken, so a UTF-8 failure returns without locking.
  MK_TRY(std::string bytes, write_pretty(draft));

  const stdfs::path meta = DraftFolder(dir).meta();
  auto gate = gate_for(meta);
  std::lock_guard lock(gate->mu);
  // Orders come from `next_order_` as the cache changes. A writer holding order 5 that reaches the
  // gate after order 7 is written returns success without writing; an equal order is still
  // written.
  if (order < gate->last_written) return {};  // a newer state of this draft is on disk already
  fs::AtomicWriteOptions options;
  // Each attempt takes a new process-wide number, giving names such as "meta.json.12.tmp".
  options.temp_name = [](unsigned) { return meta_temp_name(g_tmp_seq++); };
  options.sync = sync;
  MK_TRY_STATUS(fs::write_file_atomic(meta, bytes, options));
  // Advances only after a successful write, so a failed write leaves a later retry of the same
  // order free to write.
  gate->last_written = order;
  return {};
}

std::optional<DraftStore::Changed> DraftStore::change_cached(
    std::string_view id, const std::function<bool(Draft&)>& change) {
  Shard& shard = shard_for(id);
  // The shard is held exclusively while `change` runs and the order is taken. The caller gets a
  // copy, so the disk write happens outside the shard lock.
  std::unique_lock lock(shard.mu);
  auto it = shard.drafts.find(std::string(id));
  if (it == shard.drafts.end()) return std::nullopt;
  Draft& draft = it->second.draft;
  const DraftStatus previous = draft.status;
  const bool changed = change(draft);
  // An unchanged draft returns an empty copy with order 0 and is never written.
  if (!changed) return Changed{Draft{}, previous, false, 0};
  return Changed{draft, previous, true, next_order_++};
}

// --- Drafts -------------------------------------------------------------------------------------

Status DraftStore::add(Draft draft) {
  // The disk is written first, so a failed write leaves the cache untouched.
  MK_TRY_STATUS(write_meta(draft, next_order_++));
  Shard& shard = shard_for(draft.id);
  Entry replaced;
  {
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.drafts.try_emplace(draft.id);
    // A cached draft with the same id is replaced; the old entry is moved out and destroyed after
    // the lock is released.
    if (!inserted) replaced = std::move(it->second);
    it->second.draft = std::move(draft);
  }
  return {};
}

std::optional<Draft> DraftStore::get(std::string_view id) const {
  const Shard& shard = shard_for(id);
  std::shared_lock lock(shard.mu);
  auto it = shard.drafts.find(std::string(id));
  if (it == shard.drafts.end()) return std::nullopt;
  return it->second.draft;
}

std::vector<Draft> DraftStore::list() const {
  std::vector<Draft> out;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    // The order follows the shards and hash-map iteration, not creation time.
    for (const auto& [id, entry] : shard.drafts) out.push_back(entry.draft);
  }
  return out;
}

// Drops only the cache entry; the folder and its files stay on disk.
std::optional<Draft> DraftStore::remove(std::string_view id) {
  Shard& shard = shard_for(id);
  std::unique_lock lock(shard.mu);
  auto it = shard.drafts.find(std::string(id));
  if (it == shard.drafts.end()) return std::nullopt;
  Draft out = std::move(it->second.draft);
  shard.drafts.erase(it);
  return out;
}

Status DraftStore::update(std::string_view id, const std::function<void(Draft&)>& change) {
  return update_with(id, change, /*sync=*/true);
}

Status DraftStore::update_unsynced(std::string_view id, const std::function<void(Draft&)>& change) {
  return update_with(id, change, /*sync=*/false);
}

Status DraftStore::update_with(std::string_view id, const std::function<void(Draft&)>& change,
                               bool sync) {
  // Every change counts as a change, so each update writes meta.json.
  auto changed = change_cached(id, [&](Draft& d) {
    change(d);
    return true;
  });
  if (!changed) return AppError::internal(fmt::format("Draft {} not found in cache", id));
  MK_TRY_STATUS(write_meta(changed->copy, changed->order, sync));
  // The observer hears only about a status change and only after the write succeeds; if the write
  // fails, the cache keeps the change and no one is told.
  if (changed->copy.status != changed->previous) notify(changed->previous, changed->copy);
  return {};
}

// Writes the given draft to disk without touching the cache.
Status DraftStore::save_meta(const Draft& draft) { return write_meta(draft, next_order_++); }

Status DraftStore::save_meta_direct(const Draft& draft) {
  MK_TRY_STATUS(save_meta(draft));
  Shard& shard = shard_for(draft.id);
  std::unique_lock lock(shard.mu);
  auto it = shard.drafts.find(draft.id);
  // An id missing from the cache is not added; only an existing entry is overwritten.
  if (it != shard.drafts.end()) it->second.draft = draft;
  return {};
}

Result<stdfs::path> DraftStore::recording_path(std::string_view id) const {
  const Shard& shard = shard_for(id);
  std::shared_lock lock(shard.mu);
  auto it = shard.drafts.find(std::string(id));
  if (it == shard.drafts.end()) return AppError::internal(fmt::format("Draft {} not in cache", id));
  return stdfs::path(it->second.draft.file_path);
}

Result<stdfs::path> DraftStore::draft_dir(std::string_view id) const {
  MK_TRY(stdfs::path file, recording_path(id));
  stdfs::path dir = file.parent_path();
  if (dir.empty()) return AppError::internal(fmt::format("Cannot derive draft_dir for {}", id));
  return dir;
}

std::vector<stdfs::path> DraftStore::user_dirs() const {
  const std::optional<std::string> hash = user_hash_now();
  if (!hash) return {};
  std::vector<stdfs::path> roots = roots_now();
  {
    std::shared_lock lock(root_mu_);
    // The current root is appended after the history roots, so it appears twice when it is also a
    // history root.
    if (current_root_) roots.push_back(*current_root_);
  }
  std::vector<stdfs::path> dirs;
  for (const auto& r : roots) dirs.push_back(r / *hash);
  return dirs;
}

bool DraftStore::holds(const stdfs::path& path) const {
  std::error_code ec;
  // canonical resolves links and needs the path to exist, so a missing path is never held.
  const stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return false;
  for (const stdfs::path& dir : user_dirs()) {
    const stdfs::path user_dir = stdfs::canonical(dir, ec);
    if (ec) continue;
    // Component by component: "/r/h2" does not lie inside "/r/h".
    auto [mine, rest] = std::mismatch(user_dir.begin(), user_dir.end(), real.begin(), real.end());
    (void)rest;
    // With user folder "/r/h", the path "/r/h/a/meta.json" exhausts the folder's components and is
    // held; the user folder itself is held as well.
    if (mine == user_dir.end()) return true;
  }
  return false;
}

Status DraftStore::delete_draft_dir(std::string_view id) {
  MK_TRY(stdfs::path dir, draft_dir(id));
  // A draft folder is the one named by its id right inside a user folder; a meta.json from a
  // user-chosen folder must not be able to point the deletion anywhere else.
  const auto dirs = user_dirs();
  // Confinement holds when the id is one safe name, the folder's last element equals the id, no
  // element is "." or "..", and the parent is one of the user folders. For example, with "/r/h" a
  // user folder, "/r/h/abc/recording.mp3" for id "abc" passes, but "/r/h/abc/sub/recording.mp3"
  // fails because the folder name is "sub".
  const bool confined =
      fs::is_safe_path_component(id) && dir.filename() == stdfs::path(std::string(id)) &&
      !has_dot_components(dir) && std::any_of(dirs.begin(), dirs.end(), [&](const stdfs::path& u) {
        return fs::same_path(u, dir.parent_path());
      });
  if (!confined) {
    MK_LOG_WARN(kLog, "Refusing to delete {} for draft {}: not a draft folder", quoted(dir), id);
    return AppError::internal(fmt::format(
        "Refusing to delete {}: not a draft folder of the signed-in user", quoted(dir)));
  }
  // The cache entry goes first; if the deletion then fails, the draft is gone from the cache while
  // its files remain.
  remove(id);
  // A folder that is already gone counts as success.
  if (!exists_no_follow(dir)) return {};
  // remove_all does not follow links: a linked folder loses only the link.
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  if (ec) return AppError::io(ec);
  return {};
}

// --- Recording files and conference look-ups ---------------------------------------------------

bool DraftStore::rename_recording_file(std::string_view id, std::string_view title) {
  auto draft = get(id);
  if (!draft) return false;
  const stdfs::path old_path(draft->file_path);
  if (!metadata_readable(old_path)) return false;

  std::string ext = "mp3";
  // "recording.mp3" gives "mp3"; a name ending in "." gives an empty extension; no extension or a
  // non-UTF-8 one keeps "mp3".
  if (const std::string e = old_path.extension().native(); e.size() > 1 || e == ".") {
    if (utf8::is_valid(e)) ext = e.substr(1);
  }
  // An empty stem means there is no name to rename to.
  std::string stem = recording_file_stem(title, ext);
  if (stem.empty()) return false;
  const stdfs::path dir = old_path.parent_path();
  if (dir.empty()) return false;

  // Keep "<stem> (99).<ext>" within the file system's name limit.
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = kDefaultNameMaxBytes;
  // With name_max 255 and "mp3", the budget is 255 - (6 + 3) = 246 bytes for the stem.
  const long budget = name_max - static_cast<long>(std::string_view(" (99).").size() + ext.size());
  if (budget <= 0) return false;
  stem = cut_to_bytes(std::move(stem), static_cast<std::size_t>(budget));
  if (stem.empty()) return false;

  stdfs::path target;
  bool moved = false;
  for (int n = 1; n <= kMaxNumberedName && !moved; ++n) {
    const std::string name =
        n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{} ({}).{}", stem, n, ext);
    target = dir / name;
    // The draft already has this candidate's name, so nothing is renamed.
    if (fs::same_path(target, old_path)) return false;
    // The existence check skips names already known; rename_no_replace still catches a name taken
    // between the check and the move.
    if (exists_no_follow(target)) continue;
    const std::error_code ec = fs::rename_no_replace(old_path, target);
    if (ec == std::errc::file_exists) continue;  // taken meanwhile: try the next name
    if (ec) {
      MK_LOG_WARN(kLog, "Rename {} -> {} failed: {}", quoted(old_path), quoted(target),
                  ec.message());
      return false;
    }
    moved = true;
  }
  // All 99 names are taken.
  if (!moved) return false;

  // A non-UTF-8 file name is stored as an empty filename, while file_path keeps a lossy text form.
  const std::string name =
      utf8::is_valid(target.filename().native()) ? target.filename().native() : std::string();
  const std::string new_text = fs::path_text_lossy(target);
  auto st = update(id, [&](Draft& d) {
    d.filename = name;
    d.file_path = new_text;
  });
  if (!st.ok()) {
    MK_LOG_ERROR(kLog, "Rename {}: meta update failed: {}", id, st.error().message());
    // Put the file back so that the draft's record and the file agree again.
    if (!fs::rename_no_replace(target, old_path)) {
      auto restored = change_cached(id, [&](Draft& d) {
        // Restores only while the cache still holds the new path; if another change has replaced
        // it, nothing is restored or written.
        if (d.file_path != new_text) return false;
        d.filename = draft->filename;
        d.file_path = draft->file_path;
        return true;
      });
      // Another update may have written the new name meanwhile; write the old one back.
      if (restored && restored->changed) (void)write_meta(restored->copy, restored->order);
      return false;
    }
  }
  MK_LOG_INFO(kLog, "Draft {} file renamed to {}", id, name);
  return true;
}

Result<bool> DraftStore::set_topic_for_conference(std::string_view conference_id,
                                                  std::string_view topic) {
  std::optional<std::string> found;
  // Only the first match is taken, so which draft wins among several with the same conference id
  // depends on shard and map order. `update` takes the shard lock exclusively, so it runs only
  // after this shared lock is released.
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, entry] : shard.drafts) {
      if (entry.draft.conference_id && *entry.draft.conference_id == conference_id) {
        found = id;
        break;
      }
    }
    if (found) break;
  }
  // No linked draft is a false result, not an error.
  if (!found) return false;
  MK_TRY_STATUS(update(*found, [&](Draft& d) { d.topic = std::string(topic); }));
  return true;
}

std::optional<LocalRecording> DraftStore::local_recording_for_conference(
    std::string_view conference_id) const {
  std::vector<LocalRecording> linked;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, entry] : shard.drafts) {
      if (entry.draft.conference_id && *entry.draft.conference_id == conference_id) {
        linked.push_back({entry.draft.id, entry.draft.file_path});
      }
    }
  }
  // The disk is asked outside the locks.
  for (auto& rec : linked) {
    // The first linked draft whose file can be stat'ed is returned; drafts with missing files are
    // passed over.
    if (metadata_readable(rec.file_path)) return std::move(rec);
  }
  return std::nullopt;
}

Status DraftStore::export_copy(std::string_view id, const stdfs::path& destination) const {
  MK_TRY(stdfs::path source, recording_path(id));
  // A cached draft whose file is gone gives the API error code "recording.missing".
  if (!metadata_readable(source)) return AppError::api(ApiErrorCode("recording.missing"));
  // Through a temporary file and a rename: a link planted at the destination is replaced, and a
  // failed copy leaves the old file whole.
  return fs::copy_file_atomic(source, destination);
}

}  // namespace mk::storage::drafts

#include "storage/integrity.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "storage/draft_folder.hpp"
#include "storage/markers.hpp"

namespace mk::storage::drafts {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLog = "mirekoda_recorder::storage::drafts";
constexpr std::uint64_t kRecorderBytesPerSecond = 24000;  // the recorder's 192 kbit/s MP3

// The type of `p` itself: a link is a link, never what it points to.
stdfs::file_type type_of(const stdfs::path& p) {
  std::error_code ec;
  const auto type = stdfs::symlink_status(p, ec).type();
  return ec ? stdfs::file_type::not_found : type;
}

bool is_file(const stdfs::path& p) { return type_of(p) == stdfs::file_type::regular; }
bool is_link(const stdfs::path& p) { return type_of(p) == stdfs::file_type::symlink; }
bool exists_no_follow(const stdfs::path& p) { return type_of(p) != stdfs::file_type::not_found; }

// Deletes `dir` when it is a real folder (not a link) that holds nothing but the app's own
// regular files. True when the folder is gone.
bool remove_if_only_own_files(const stdfs::path& dir) {
  std::error_code ec;
  if (stdfs::symlink_status(dir, ec).type() != stdfs::file_type::directory || ec) return false;
  std::vector<stdfs::path> files;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto type = it->symlink_status(entry_ec).type();
    if (entry_ec || type != stdfs::file_type::regular ||
        !is_own_file_name(it->path().filename().native())) {
      MK_LOG_WARN(kLog, "Integrity: kept {}: it holds {}",
                  it->path().parent_path().filename().native(),
                  debug_quote(it->path().filename().native()));
      return false;
    }
    files.push_back(it->path());
  }
  if (ec) return false;
  for (const auto& f : files) ::unlink(f.c_str());  // unlink never follows a link
  if (::rmdir(dir.c_str()) != 0) {
    MK_LOG_WARN(kLog, "Integrity: could not remove dir {}: {}", dir.filename().native(),
                std::generic_category().message(errno));
    return false;
  }
  return true;
}

// True when meta.json can be read and parsed as a draft.
bool meta_readable(const stdfs::path& meta) {
  std::string text;
  if (fs::read_file(meta, text)) return false;
  return read_draft(text).ok();
}

// Removes the temporary files that writes of meta.json interrupted by a crash left behind. Holds
// the store's gate of that meta.json, so a write going on now keeps its own temporary file.
void sweep_temp_files(std::mutex& write_mu, const stdfs::path& dir, const std::string& id) {
  std::lock_guard lock(write_mu);
  std::error_code ec;
  std::vector<stdfs::path> temps;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_meta_temp_name(it->path().filename().native()) && is_file(it->path())) {
      temps.push_back(it->path());
    }
  }
  for (const auto& t : temps) {
    if (::unlink(t.c_str()) == 0) {
      MK_LOG_INFO(kLog, "Integrity: removed leftover {} of {}", t.filename().native(), id);
    }
  }
}

// The one file of the folder that can be the draft's recording after its rename was cut short
// by a crash (moved, meta.json not yet written): a regular file, not one of the app's own, with
// the extension a rename gives. None when there is no such file or more than one.
std::optional<stdfs::path> renamed_recording(const stdfs::path& dir, const Draft& draft) {
  std::string ext = ".mp3";
  if (const std::string e = stdfs::path(draft.file_path).extension().native();
      e.size() > 1 && utf8::is_valid(e)) {
    ext = e;
  }
  std::optional<stdfs::path> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (is_own_file_name(name) || name == kCorruptMetaFile || !is_file(it->path())) continue;
    if (it->path().extension().native() != ext) continue;
    if (found) return std::nullopt;
    found = it->path();
  }
  if (ec) return std::nullopt;
  return found;
}

Draft orphan_draft(const std::string& id, const stdfs::path& dir, const rt::Clock& clock) {
  const stdfs::path recording = DraftFolder(dir).recording();
  Draft d;
  std::error_code ec;
  const auto size = stdfs::file_size(recording, ec);
  d.size_bytes = ec ? 0 : size;
  d.created_at = rt::unix_seconds_or_zero(clock);
  const auto target = read_target_marker(dir);
  d.recording_session_id = read_session_marker(dir);
  d.id = id;
  d.filename = id + ".mp3";
  d.file_path = fs::path_text_lossy(recording);
  d.duration_ms = d.size_bytes * 1000 / kRecorderBytesPerSecond;
  d.include_mic = true;
  d.status = DraftStatus::Recorded;
  d.language = "auto";
  d.speakers_count = -1;
  d.denoiser = 0;
  d.error = "Recovered orphan recording";
  d.recovered = true;
  d.integrity = DraftIntegrity::Ok;
  if (target) {
    d.target_org_guid = target->org_guid;
    d.target_folder_guid = target->folder_guid;
  }
  return d;
}

}  // namespace

IntegrityReport integrity_check(DraftStore& store, const rt::Clock& clock) {
  IntegrityReport report;
  auto user_dir = store.current_recording_dir();
  if (!user_dir.ok()) return report;
  const auto active_id = store.active_recording_id();

  std::error_code ec;
  stdfs::directory_iterator it(user_dir.value(), ec);
  if (ec) return report;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto type = it->symlink_status(entry_ec).type();
    if (entry_ec) continue;
    const stdfs::path dir = it->path();
    const std::string id = dir.filename().native();
    if (!utf8::is_valid(id)) continue;
    // Links are never followed: what a linked folder holds lies outside the recordings folder.
    if (type == stdfs::file_type::symlink) {
      MK_LOG_WARN(kLog, "Integrity: skipped {}: it is a link", debug_quote(id));
      continue;
    }
    if (type != stdfs::file_type::directory) continue;
    if (active_id && *active_id == id) continue;  // the recorder still writes there

    const DraftFolder folder(dir);
    const stdfs::path meta = folder.meta();
    const stdfs::path plain_recording = folder.recording();
    const auto cached = store.get(id);

    // The files acted on below; a link among them stops the check of this folder.
    std::optional<stdfs::path> named;
    if (cached) {
      const stdfs::path name = stdfs::path(cached->file_path).filename();
      if (fs::is_safe_path_component(name.native())) named = dir / name;
    }
    std::optional<stdfs::path> linked;
    for (const auto& p : {meta, plain_recording, named.value_or(plain_recording),
                          folder.target_marker(), folder.session_marker()}) {
      if (!linked && is_link(p)) linked = p;
    }
    if (linked) {
      MK_LOG_WARN(kLog, "Integrity: skipped {}: {} is a link", debug_quote(id),
                  debug_quote(linked->filename().native()));
      continue;
    }

    sweep_temp_files(store.gate_for(meta)->mu, dir, id);
    const bool has_meta = exists_no_follow(meta);

    // A renamed recording keeps its own name inside the folder.
    std::optional<stdfs::path> recording;
    if (named && is_file(*named)) recording = *named;
    if (!recording && is_file(plain_recording)) recording = plain_recording;
    // A rename cut short between the move and the meta write: the draft follows its file.
    bool repointed = false;
    if (!recording && has_meta && cached) {
      recording = renamed_recording(dir, *cached);
      repointed = recording.has_value();
    }

    const bool orphan =
        recording == plain_recording && (!has_meta || (!cached && !meta_readable(meta)));
    if (!has_meta && !recording) {
      if (remove_if_only_own_files(dir)) {
        ++report.removed_empty_dirs;
        MK_LOG_INFO(kLog, "Integrity: removed empty dir {}", id);
      }
    } else if (orphan) {
      // Keep what a damaged meta.json held: the recovered draft takes its name.
      if (has_meta) {
        std::error_code move_ec;
        stdfs::rename(meta, dir / kCorruptMetaFile, move_ec);
        if (move_ec) {
          MK_LOG_ERROR(kLog, "Integrity: failed to recover orphan {}: {}", id,
                       AppError::io(move_ec).message());
          continue;
        }
        MK_LOG_WARN(kLog, "Integrity: unreadable meta of {} kept as {}", id, kCorruptMetaFile);
      }
      auto st = store.add(orphan_draft(id, dir, clock));
      if (st.ok()) {
        ++report.recovered_orphans;
        MK_LOG_INFO(kLog, "Integrity: recovered orphan recording {}", id);
      } else {
        MK_LOG_ERROR(kLog, "Integrity: failed to recover orphan {}: {}", id, st.error().message());
      }
    } else if (has_meta && cached && !recording) {
      auto changed = store.change_cached(id, [](Draft& d) {
        if (d.status != DraftStatus::Recorded && d.status != DraftStatus::Uploading &&
            d.status != DraftStatus::Processing) {
          return false;
        }
        d.status = DraftStatus::Failed;
        d.error = "Recording file missing";
        d.error_code = "recording_missing";
        return true;
      });
      if (!changed || !changed->changed) continue;
      MK_LOG_WARN(kLog, "Integrity: recording missing for {}, marked Failed", id);
      auto st = store.write_meta(changed->copy, changed->order);
      if (st.ok()) {
        ++report.missing_recordings;
      } else {
        MK_LOG_WARN(kLog, "Integrity: meta of {} not saved: {}", id, st.error().message());
      }
    } else if (has_meta && cached && recording) {
      const std::string fixed = fs::path_text_lossy(*recording);
      const std::string fixed_name = recording->filename().native();
      std::string old_path;
      auto changed = store.change_cached(id, [&](Draft& d) {
        if (d.file_path == fixed) return false;
        old_path = d.file_path;
        d.file_path = fixed;
        // What the cut-short rename would have recorded (a name that is not UTF-8 as empty).
        if (repointed) d.filename = utf8::is_valid(fixed_name) ? fixed_name : std::string();
        return true;
      });
      if (!changed || !changed->changed) continue;
      MK_LOG_INFO(kLog, "Integrity: fixing file_path for {}: {} -> {}", id, debug_quote(old_path),
                  debug_quote(fixed));
      auto st = store.write_meta(changed->copy, changed->order);
      if (st.ok()) {
        ++report.fixed_paths;
      } else {
        MK_LOG_WARN(kLog, "Integrity: meta of {} not saved: {}", id, st.error().message());
      }
    }
  }
  return report;
}

}  // namespace mk::storage::drafts

#include "storage/migrations.hpp"

#include <cctype>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "storage/draft.hpp"
#include "storage/draft_folder.hpp"
#include "storage/drafts.hpp"

namespace mk::storage::drafts {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLog = "mirekoda_recorder::storage::drafts";
constexpr std::size_t kUserDirNameLength = 16;

std::string quoted(const stdfs::path& p) { return debug_quote(p.native()); }

bool metadata_readable(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::status(p, ec);
  return !ec;
}

// meta.json of a migrated draft: same atomic write as the store's, under its own temp name.
Status write_meta_file(const stdfs::path& dir, const std::string& bytes) {
  fs::AtomicWriteOptions options;
  options.temp_name = migration_meta_temp_name;
  return fs::write_file_atomic(DraftFolder(dir).meta(), bytes, options);
}

// The legacy drafts.json: every draft of every user in one file.
struct LegacyDraftsFile {
  std::uint32_t version = 0;
  std::vector<Draft> drafts;
};
MK_RECORD(LegacyDraftsFile, MK_FIELD(version), MK_FIELD(drafts))

// What a draft folder's meta.json says about its owner; other keys are skipped and a value of
// another kind than expected is ignored rather than refused.
struct MetaOwner {
  std::optional<nlohmann::json> user_id;
  std::optional<nlohmann::json> file_path;
};
MK_RECORD(MetaOwner, MK_FIELD(user_id), MK_FIELD(file_path))

// Moves the legacy recording `from` to `to`; false (logged) when it could not.
bool move_recording(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  // Only a recording file is carried over: a record that names a folder or a link is not moved.
  if (stdfs::symlink_status(from, ec).type() != stdfs::file_type::regular) {
    MK_LOG_ERROR(kLog, "Migration: failed to move/copy {}: {}", quoted(from), "not a regular file");
    return false;
  }
  stdfs::rename(from, to, ec);
  if (!ec) {
    MK_LOG_INFO(kLog, "Migration: moved {} -> {}", quoted(from), quoted(to));
    return true;
  }
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
  // The copy is a new recording file: the user's alone, whatever the old file's bits were.
  if (!ec) stdfs::permissions(to, stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
  if (ec) {
    MK_LOG_ERROR(kLog, "Migration: failed to move/copy {}: {}", quoted(from), ec.message());
    return false;
  }
  stdfs::remove(from, ec);
  MK_LOG_INFO(kLog, "Migration: copied {} -> {} (cross-device)", quoted(from), quoted(to));
  return true;
}

void migrate_one_legacy(const stdfs::path& recordings, Draft draft) {
  auto dir = fs::join_component(recordings, draft.id);
  if (!dir.ok()) {
    MK_LOG_ERROR(kLog, "Migration: failed to create dir for {}: {}", draft.id,
                 dir.error().message());
    return;
  }
  std::error_code ec = fs::create_private_dirs(dir.value());
  if (ec) {
    MK_LOG_ERROR(kLog, "Migration: failed to create dir for {}: {}", draft.id, ec.message());
    return;
  }
  const stdfs::path target = DraftFolder(dir.value()).recording();
  const stdfs::path source(draft.file_path);
  if (metadata_readable(source) && !fs::same_path(source, target) &&
      !move_recording(source, target))
    return;
  draft.file_path = fs::path_text_lossy(target);
  auto bytes = write_pretty(draft);
  if (!bytes.ok()) {
    MK_LOG_ERROR(kLog, "Migration: failed to serialize draft {}: {}", draft.id,
                 bytes.error().message());
    return;
  }
  if (auto st = write_meta_file(dir.value(), bytes.value()); !st.ok()) {
    MK_LOG_ERROR(kLog, "Migration: failed to write meta for {}: {}", draft.id,
                 st.error().message());
    return;
  }
  MK_LOG_INFO(kLog, "Migration: draft {} migrated successfully", draft.id);
}

bool is_user_dir_name(std::string_view name) {
  if (name.size() != kUserDirNameLength) return false;
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// True when the draft folder's meta.json names a user other than the one whose folder is `hash`:
// a "user_id" other than `user_id`, or a recording path through another user's folder. Such a
// draft stays where it is, so one account never takes over another's recordings.
bool names_other_user(const stdfs::path& dir, std::int64_t user_id, std::string_view hash) {
  std::string text;
  if (fs::read_file(DraftFolder(dir).meta(), text)) return false;
  const auto meta = json::read_value<MetaOwner>(text);
  if (!meta.ok()) return false;
  if (const auto& id = meta.value().user_id; id && id->is_number_integer()) {
    if (id->get<std::int64_t>() != user_id) return true;
  }
  if (const auto& path = meta.value().file_path; path && path->is_string()) {
    for (const auto& part : stdfs::path(path->get<std::string>())) {
      const std::string name = part.native();
      if (!is_user_dir_name(name)) continue;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != hash) return true;
    }
  }
  return false;
}

// Points a moved draft's meta.json at its new folder; silent on any failure.
void repoint_meta(const stdfs::path& dir) {
  std::string text;
  if (fs::read_file(DraftFolder(dir).meta(), text)) return;
  auto draft = read_draft(text);
  if (!draft.ok()) return;
  // A recording renamed after its title keeps its name.
  stdfs::path recording = dir / kRecordingFile;
  const std::string old_name = stdfs::path(draft->file_path).filename().native();
  std::error_code ec;
  if (fs::is_safe_path_component(old_name) && stdfs::is_regular_file(dir / old_name, ec)) {
    recording = dir / old_name;
  }
  draft->file_path = fs::path_text_lossy(recording);
  auto bytes = write_pretty(draft.value());
  if (!bytes.ok()) return;
  (void)write_meta_file(dir, bytes.value());
}

}  // namespace

void migrate_legacy_drafts(const stdfs::path& data_dir) {
  const stdfs::path file = data_dir / "drafts.json";
  if (!metadata_readable(file)) return;
  MK_LOG_INFO(kLog, "Found legacy drafts.json, starting migration");

  std::string text;
  if (auto ec = fs::read_file(file, text)) {
    MK_LOG_ERROR(kLog, "Failed to read legacy drafts.json: {}", ec.message());
    return;
  }
  if (!utf8::is_valid(text)) {
    MK_LOG_ERROR(kLog, "Failed to read legacy drafts.json: {}",
                 "stream did not contain valid UTF-8");
    return;
  }
  auto legacy = json::read_stored_record<LegacyDraftsFile>(text);
  if (!legacy.ok()) {
    MK_LOG_ERROR(kLog, "Failed to parse legacy drafts.json: {}", legacy.error().text());
    return;
  }

  const stdfs::path recordings = data_dir / "recordings";
  for (Draft& draft : legacy->drafts) migrate_one_legacy(recordings, std::move(draft));

  std::error_code ec;
  stdfs::rename(file, data_dir / "drafts.json.migrated", ec);
  if (ec) {
    MK_LOG_WARN(kLog, "Failed to rename drafts.json to .migrated: {}", ec.message());
  } else {
    MK_LOG_INFO(kLog, "Legacy drafts.json renamed to drafts.json.migrated");
  }
}

Result<std::uint32_t> migrate_flat_to_user_dir(const stdfs::path& root, std::int64_t user_id) {
  const std::string hash = user_dir_name(user_id);
  const stdfs::path user_dir = root / hash;
  std::error_code ec = fs::create_private_dirs(user_dir);
  if (ec) return AppError::io(ec);

  // Collect first: moving entries while listing the same folder may skip or repeat some.
  std::vector<stdfs::path> candidates;
  stdfs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0u;
  if (ec) return AppError::io(ec);
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return AppError::io(ec);
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().native();
    if (!utf8::is_valid(name) || is_user_dir_name(name)) continue;
    if (!metadata_readable(DraftFolder(it->path()).meta()) &&
        !metadata_readable(it->path() / kRecordingFile))
      continue;
    if (names_other_user(it->path(), user_id, hash)) {
      MK_LOG_INFO(kLog, "Migration: draft dir {} belongs to another user, left in place", name);
      continue;
    }
    candidates.push_back(it->path());
  }

  std::uint32_t count = 0;
  for (const auto& from : candidates) {
    const std::string name = from.filename().native();
    const stdfs::path to = user_dir / name;
    std::error_code probe_ec;
    if (stdfs::symlink_status(to, probe_ec).type() != stdfs::file_type::not_found) continue;
    if (auto move_ec = fs::rename_no_replace(from, to)) {
      if (move_ec != std::errc::file_exists) {
        MK_LOG_ERROR(kLog, "Migration: failed to move draft dir {}: {}", name, move_ec.message());
      }
      continue;
    }
    MK_LOG_INFO(kLog, "Migration: moved draft dir {} -> {}/{}", name, hash, name);
    repoint_meta(to);
    ++count;
  }
  if (count > 0) {
    MK_LOG_INFO(kLog, "Migration: moved {} draft(s) into user directory {}", count, hash);
  }
  return count;
}

}  // namespace mk::storage::drafts

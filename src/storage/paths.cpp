/*
 * Keeps the recording roots the user has used and the current one, held in memory behind a
 * reader-writer mutex and persisted as paths_history.json. load_or_init reads or rebuilds the
 * file, adds the default root, falls back to it when the current root cannot take a file, and
 * saves before returning. Readers copy under a shared lock, and set_current updates the data and
 * then saves.
 */
#include "storage/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/granted_paths.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::storage::paths {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLog = "mirekoda_recorder::storage::paths";
constexpr char kFileName[] = "paths_history.json";

bool contains(const std::vector<stdfs::path>& list, const stdfs::path& p) {
  return std::any_of(list.begin(), list.end(),
                     [&](const stdfs::path& x) { return fs::same_path(x, p); });
}

}  // namespace

bool is_writable(const stdfs::path& dir) {
  // A folder made here will hold recordings: it is the user's alone.
  if (fs::create_private_dirs(dir)) return false;
  // The process id keeps two processes probing one folder from sharing a name; the probe is
  // removed once created.
  const stdfs::path probe = dir / fmt::format(".mk_write_probe_{}", ::getpid());
  // O_NOFOLLOW: a link planted under the probe's name must not truncate another file.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

PathsHistory::PathsHistory(stdfs::path json_path, PathsHistoryData data)
    : json_path_(std::move(json_path)), data_(std::move(data)) {}

Result<PathsLoad> PathsHistory::load_or_init(const stdfs::path& base_dir,
                                             const stdfs::path& default_root) {
  const stdfs::path json_path = base_dir / kFileName;
  const PathsHistoryData fresh{1, default_root, {default_root}};
  PathsHistoryData data = fresh;

  std::string text;
  const std::error_code read_ec = fs::read_file(json_path, text);
  // A missing file means the fresh data is used; any other read failure, and text that is not
  // UTF-8, fails the load rather than overwrite the file.
  if (read_ec && read_ec != std::errc::no_such_file_or_directory) return AppError::io(read_ec);
  if (!read_ec) {
    if (!utf8::is_valid(text)) return AppError::io("stream did not contain valid UTF-8");
    auto parsed = json::read_stored_record<PathsHistoryData>(text);
    if (parsed.ok()) {
      data = std::move(parsed).value();
    } else {
      // Data stays at the fresh defaults, and the save below replaces the damaged file.
      MK_LOG_ERROR(kLog, "paths_history.json corrupted: {}, recreating", parsed.error().text());
    }
  }

  if (!contains(data.history, default_root)) data.history.push_back(default_root);

  PathsLoad out;
  std::error_code ec;
  (void)stdfs::status(data.current, ec);
  const bool usable = !ec && is_writable(data.current);
  if (!usable) {
    MK_LOG_WARN(kLog,
                "current path {} недоступен (нет каталога или нет прав на запись), откат на "
                "default {}",
                debug_quote(data.current.native()), debug_quote(default_root.native()));
    out.previous = data.current;
    out.did_fallback = true;
    data.current = default_root;
  }

  out.history = std::shared_ptr<PathsHistory>(new PathsHistory(json_path, std::move(data)));
  // Every load saves, so a fallback or an added default root is persisted; a failed save fails the
  // whole load.
  MK_TRY_STATUS(out.history->save());
  return out;
}

stdfs::path PathsHistory::current() const {
  std::shared_lock lock(mu_);
  return data_.current;
}

std::vector<stdfs::path> PathsHistory::history() const {
  std::shared_lock lock(mu_);
  return data_.history;
}

bool PathsHistory::knows(const stdfs::path& root) const {
  std::shared_lock lock(mu_);
  return contains(data_.history, root);
}

Status PathsHistory::set_current(const stdfs::path& root) {
  {
    std::unique_lock lock(mu_);
    data_.current = root;
    if (!contains(data_.history, root)) data_.history.push_back(root);
  }
  // save takes mu_ again, so the exclusive lock must already be released; the new root stays in
  // memory even when the save fails.
  return save();
}

Status PathsHistory::save() const {
  // Only one save runs at a time, and the data is copied under a shared lock so serializing does
  // not hold up readers.
  std::lock_guard save_lock(save_mu_);
  PathsHistoryData copy;
  {
    std::shared_lock lock(mu_);
    copy = data_;
  }
  auto is_text = [](const stdfs::path& p) { return utf8::is_valid(p.native()); };
  // Paths whose bytes are not valid UTF-8 cannot become JSON text, so they are refused before
  // serializing.
  if (!is_text(copy.current) || !std::all_of(copy.history.begin(), copy.history.end(), is_text)) {
    return AppError::json("path contains invalid UTF-8 characters");
  }
  std::string bytes;
  try {
    bytes = json::write_record(copy).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return AppError::json(e.what());
  }
  return fs::write_file_atomic(json_path_, bytes);
}

std::optional<stdfs::path> chosen_root(const PathsHistory& history, std::string_view text) {
  if (auto picked = granted_paths::resolve(text, granted_paths::Kind::Folder)) return picked;
  stdfs::path named{std::string(text)};
  // Only an absolute root was ever stored: a relative text would depend on the working folder.
  if (named.is_absolute() && history.knows(named)) return named;
  return std::nullopt;
}

}  // namespace mk::storage::paths

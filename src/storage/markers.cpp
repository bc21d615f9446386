/*
 * Keeps two small JSON markers in a recording's folder and turns titles into file-name stems.
 * Writers serialize a record and hand the bytes to write_in_place, which truncates and rewrites
 * the file. Readers go through read_marker, which turns every read or parse failure into none. The
 * stem code decodes the title to code points, maps forbidden characters to spaces, collapses and
 * trims, then re-encodes; recording_file_stem may strip one extension and sanitize again.
 */
#include "storage/markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "storage/draft_folder.hpp"

namespace mk::storage::drafts {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::storage::drafts";
constexpr std::size_t kMaxStemChars = 80;

// The content of "session.json".
struct SessionMarker {
  std::string session_id;
};
MK_RECORD(SessionMarker, MK_FIELD(session_id))

// Writes in place: create or truncate, then write. Markers are rewritten whole and read only
// after the writer is done, so no temporary file is needed.
std::error_code write_in_place(const std::filesystem::path& file, const std::string& bytes) {
  // Mode 0600 applies only when the file is created; an existing marker keeps its permission bits
  // and is truncated.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::string_view rest = bytes;
  // write may take fewer bytes than asked, so the loop drops what was written and retries the
  // rest; a call interrupted by EINTR is retried without advancing.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return {err, std::generic_category()};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

template <class Marker>
std::optional<Marker> read_marker(const std::filesystem::path& file) {
  std::string text;
  // A true error code means the read failed; a missing file, an unreadable file and a parse
  // failure all give none.
  if (fs::read_file(file, text)) return std::nullopt;
  auto marker = json::read_value<Marker>(text);
  if (!marker.ok()) return std::nullopt;
  return std::move(marker).value();
}

// --- Unicode helpers for the stem rules -------------------------------------------------------

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count bounds the length.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(utf8::next(s, i));
  return out;
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) utf8::append(out, cp);
  return out;
}

bool becomes_space(char32_t c) {
  switch (c) {
    case U'"':
    case U'%':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      // Besides the listed characters, C0 controls, DEL and C1 controls (0x7F through 0x9F) become
      // spaces.
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

void write_target_marker(const std::filesystem::path& recording_dir,
                         const std::optional<std::string>& org_guid,
                         const std::optional<std::string>& folder_guid) {
  // Without a workspace id no file is touched, so an older target.json in the folder stays as it
  // was.
  if (!org_guid) return;
  std::string bytes;
  try {
    bytes = json::write_record(TargetMarker{*org_guid, folder_guid}).dump();
  } catch (const nlohmann::json::exception& e) {
    MK_LOG_WARN(kLog, "target marker not written: {}", e.what());
    return;
  }
  if (auto ec = write_in_place(DraftFolder(recording_dir).target_marker(), bytes)) {
    MK_LOG_WARN(kLog, "target marker not written: {}", ec.message());
  }
}

std::optional<TargetMarker> read_target_marker(const std::filesystem::path& recording_dir) {
  return read_marker<TargetMarker>(DraftFolder(recording_dir).target_marker());
}

void write_session_marker(const std::filesystem::path& recording_dir, std::string_view session_id) {
  try {
    (void)write_in_place(DraftFolder(recording_dir).session_marker(),
                         json::write_record(SessionMarker{std::string(session_id)}).dump());
  } catch (const nlohmann::json::exception&) {
    // Not valid UTF-8: the draft just lacks its session id.
  }
}

std::optional<std::string> read_session_marker(const std::filesystem::path& recording_dir) {
  auto marker = read_marker<SessionMarker>(DraftFolder(recording_dir).session_marker());
  if (!marker) return std::nullopt;
  return std::move(marker->session_id);
}

std::string sanitize_file_stem(std::string_view title) {
  std::u32string chars = decode_utf8(title);
  for (char32_t& c : chars) {
    if (becomes_space(c)) c = U' ';
  }
  // Collapse every white-space run into one plain space.
  std::u32string joined;
  joined.reserve(chars.size());
  // pending_space is set only once something has been kept, so leading white space is dropped, and
  // a space is emitted only before a following character, so trailing white space never reaches
  // joined.
  bool pending_space = false;
  for (char32_t c : chars) {
    if (utf8::is_white_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  // Full stops and spaces are trimmed together, so removing one can expose the other: ". a ."
  // trims to "a".
  auto trimmed = [](char32_t c) { return c == U'.' || utf8::is_white_space(c); };
  std::size_t begin = 0, end = joined.size();
  while (begin < end && trimmed(joined[begin])) ++begin;
  while (end > begin && trimmed(joined[end - 1])) --end;
  // The 80 limit counts code points, not bytes; cutting there can leave a space at the end, which
  // the next loop removes.
  std::u32string out = joined.substr(begin, std::min(end - begin, kMaxStemChars));
  while (!out.empty() && utf8::is_white_space(out.back())) out.pop_back();
  return encode_utf8(out);
}

std::string recording_file_stem(std::string_view title, std::string_view ext) {
  std::string stem = sanitize_file_stem(title);
  const std::string suffix = "." + std::string(ext);
  if (stem.size() > suffix.size()) {
    const std::string_view tail = std::string_view(stem).substr(stem.size() - suffix.size());
    bool same = true;
    for (std::size_t i = 0; i < suffix.size() && same; ++i) {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
      same = lower(tail[i]) == lower(suffix[i]);
    }
    // The remainder is sanitized again because removing the suffix can expose trailing spaces or
    // dots: with ext "mp3", "Talk ..MP3" gives "Talk". Only one suffix goes: "a.mp3.mp3" gives
    // "a.mp3".
    if (same)
      return sanitize_file_stem(std::string_view(stem).substr(0, stem.size() - suffix.size()));
  }
  return stem;
}

}  // namespace mk::storage::drafts

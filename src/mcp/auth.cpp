/*
 * Keeps, per signed-in user, the list of local MCP clients and checks their bearer tokens against
 * stored SHA-256 hashes. `switch_user` loads one user's JSON file into memory, and `unload` drops
 * it. `create`, `revoke` and `touch` change the in-memory list and then rewrite the whole file
 * through `persist_locked`, all under the one mutex so that writes never interleave.
 * `authenticate` hashes the presented token and compares it against every stored hash. Tokens are
 * made by `generate_token`, and only their hashes, from `hash_token`, are kept.
 */
#include "mcp/auth.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "storage/drafts.hpp"

namespace mk::mcp::auth {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::mcp::auth";
constexpr std::string_view kTokenPrefix = "mkr_";
// 32 random bytes give 43 Base64 characters, so a full token is 4 + 43 = 47 characters.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kNameMaxChars = 60;
// Minimum gap in seconds between two `last_seen_at` updates of one client, so that frequent
// requests do not rewrite the file each time.
constexpr std::uint64_t kTouchEverySecs = 10;

// Matched exactly and case-sensitively by `normalize_kind`; any other kind is stored as "other".
constexpr std::array<std::string_view, 12> kKinds = {
    "claude_desktop", "claude_code", "cursor",     "vscode",   "windsurf", "zed",
    "cline",          "codex",       "gemini_cli", "opencode", "gigacode", "sourcecraft",
};

std::string errno_text(int err) { return os_error_text({err, std::generic_category()}); }

// URL-safe Base64 without padding (RFC 4648, section 5).
std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves the unpadded length ceil(4n/3): for 32 bytes, (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Each full 3-byte group becomes 4 characters of 6 bits each; for 32 bytes this runs 10 times
  // and covers 30 bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The 1 or 2 leftover bytes give 2 or 3 characters and no '=' padding; 32 bytes leave 2, adding
  // 3 characters for 43 in all.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = unsigned(bytes[i]) << 16;
    if (rest == 2) v |= unsigned(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Equal texts of equal length, in a time that does not depend on where they first differ.
bool same_hash(std::string_view a, std::string_view b) {
  // The length check may return early; this is harmless because both sides are hex SHA-256 texts
  // of fixed length.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR-ing every XOR leaves `diff` zero only if all bytes match, and the loop never exits early.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The first `max_chars` characters of `text` (which is valid UTF-8).
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Each call to `utf8::next` moves `i` past one character, so `i` ends at a byte boundary after
  // at most `max_chars` characters, or at the end of the text.
  for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    utf8::next(text, i);
  }
  return text.substr(0, i);
}

std::uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 gives 0 rather than wrapping around to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

McpClientInfo info_of(const ClientRecord& r) {
  return {r.id, r.name, r.kind, r.created_at, r.last_seen_at};
}

// The clients in `file`: none, silently, when it cannot be read as UTF-8 text; none with a
// warning when it does not parse. The file itself is left as it is.
std::vector<ClientRecord> read_clients(const std::filesystem::path& file) {
  std::string text;
  // A truthy result from `read_file` means the read failed. Text that is not UTF-8 is treated the
  // same way, with no warning.
  if (fs::read_file(file, text) || !utf8::is_valid(text)) return {};
  auto read = json::read_value<RegistryFile>(text);
  if (!read.ok()) {
    MK_LOG_WARN(kLog, "{} invalid, starting empty: {}", file.string(), read.error().text());
    return {};
  }
  return std::move(read).value().clients;
}

}  // namespace

ClientRegistry::ClientRegistry(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

void ClientRegistry::switch_user(std::int64_t user_id) {
  // One file per user in the data folder; the name part comes from the drafts storage so that it
  // matches the user's folder name.
  auto file = data_dir_ / ("mcp_clients." + storage::drafts::user_dir_name(user_id) + ".json");
  // The file is read before the lock is taken, so disk I/O never blocks `authenticate` or `list`
  // running on other threads.
  auto records = read_clients(file);
  std::lock_guard lock(mu_);
  // Path and records are swapped together under the lock, so no reader sees one user's path with
  // another user's records.
  path_ = std::move(file);
  records_ = std::move(records);
}

void ClientRegistry::unload() {
  std::lock_guard lock(mu_);
  path_.reset();
  records_.clear();
}

std::optional<std::string> ClientRegistry::authenticate(std::string_view token) const {
  // A token without the prefix is refused before hashing, and nothing is compared.
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  const std::string hash = hash_token(token);
  // An empty hash means hashing failed. Returning here keeps it from being compared against stored
  // values.
  if (hash.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::optional<std::string> found;
  // Every record is compared, so the time taken says nothing about which one matched.
  for (const auto& r : records_) {
    // `found` is overwritten rather than returned, so the loop always runs over every record.
    if (same_hash(r.token_sha256, hash)) found = r.id;
  }
  return found;
}

std::optional<std::string> ClientRegistry::authenticate_header(
    std::string_view authorization) const {
  // Only tab and bytes 32–126 pass. A DEL, a control byte or any non-ASCII byte rejects the whole
  // header.
  const bool visible = std::all_of(authorization.begin(), authorization.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is case-sensitive with exactly one space: "Bearer  mkr_x" passes " mkr_x" to
  // `authenticate`, which fails the prefix check.
  if (!visible || !authorization.starts_with(kScheme)) return std::nullopt;
  return authenticate(authorization.substr(kScheme.size()));
}

std::vector<McpClientInfo> ClientRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<McpClientInfo> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(info_of(r));
  return out;
}

bool ClientRegistry::touch(std::string_view client_id, std::uint64_t now_unix) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(records_.begin(), records_.end(),
                         [&](const ClientRecord& r) { return r.id == client_id; });
  if (it == records_.end()) return false;
  // A clock that went backwards never moves the time back.
  if (it->last_seen_at &&
      (now_unix < *it->last_seen_at || now_unix - *it->last_seen_at < kTouchEverySecs)) {
    return false;
  }
  it->last_seen_at = now_unix;
  // A failed write is only logged. The new time stays in memory and true is still returned.
  if (auto st = persist_locked(); !st.ok()) {
    MK_LOG_WARN(kLog, "mcp clients touch failed: {}", st.error().message());
  }
  return true;
}

Result<McpClientCreated> ClientRegistry::create(std::string_view name, std::string_view kind) {
  // The lossy decode comes first because `first_chars` expects valid UTF-8. Trimming happens
  // before the cut, so leading white space does not use up any of the 60 characters.
  const std::string valid_name = utf8::decode_lossy(name);
  const std::string_view cut = first_chars(utf8::trim_white_space(valid_name), kNameMaxChars);
  if (cut.empty()) return AppError::api(ApiErrorCode("mcp.name_required"));

  // The token is made and hashed before the lock is taken, so the random source and the digest
  // never hold up other threads.
  MK_TRY(std::string token, generate_token());
  ClientRecord record{.id = "c_" + uuid::v4_simple(),
                      .name = std::string(cut),
                      .kind = normalize_kind(kind),
                      .token_sha256 = hash_token(token),
                      .created_at = unix_now(),
                      .last_seen_at = std::nullopt};

  std::lock_guard lock(mu_);
  // Checked under the lock because `unload` may have run since the caller signed in. No path means
  // no user to own the client.
  if (!path_) return AppError::unauthorized();
  records_.push_back(record);
  if (auto st = persist_locked(); !st.ok()) {
    // The caller is told it failed and never sees the token: keep no client that no one can use.
    records_.pop_back();
    return std::move(st).error();
  }
  return McpClientCreated{info_of(record), std::move(token)};
}

Result<bool> ClientRegistry::revoke(std::string_view client_id) {
  std::lock_guard lock(mu_);
  const auto removed =
      std::erase_if(records_, [&](const ClientRecord& r) { return r.id == client_id; });
  // An unknown id returns false without writing the file.
  if (removed == 0) return false;
  MK_TRY_STATUS(persist_locked());
  return true;
}

std::optional<std::filesystem::path> ClientRegistry::file_path() const {
  std::lock_guard lock(mu_);
  return path_;
}

std::vector<ClientRecord> ClientRegistry::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

Status ClientRegistry::persist_locked() {
  // With no user loaded there is no file, and this counts as success.
  if (!path_) return {};
  std::string bytes;
  try {
    bytes = json::write_record(RegistryFile{records_}).dump(2);
  } catch (const std::exception& e) {
    return AppError::internal(fmt::format("serialize mcp clients: {}", e.what()));
  }

  std::filesystem::path temp = *path_;
  // "mcp_clients.H.json" becomes "mcp_clients.H.json.tmp", in the same folder, so that the rename
  // below stays within one file system.
  temp.replace_extension("json.tmp");
  // O_NOFOLLOW: a link planted at the temporary name is never written through.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return AppError::internal(fmt::format("open mcp clients tmp: {}", errno_text(errno)));
  }
  fs::UniqueFd file(fd);
  // A temporary file left by an earlier failure may carry other bits.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    return AppError::internal(fmt::format("open mcp clients tmp: {}", errno_text(errno)));
  }
  // `write` may write only part of the buffer or be interrupted. The loop resumes at the unwritten
  // rest and retries on EINTR.
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AppError::internal(fmt::format("write mcp clients: {}", errno_text(errno)));
    // A zero-byte write would otherwise loop forever.
    if (n == 0) return AppError::internal("write mcp clients: failed to write whole buffer");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data reaches the disk before the rename, so the real file name never points at a partly
  // written file after a crash.
  if (::fsync(fd) != 0) {
    return AppError::internal(fmt::format("sync mcp clients: {}", errno_text(errno)));
  }
  // `release` hands the descriptor over so that `UniqueFd` does not close it a second time, and an
  // error from `close` is reported.
  if (::close(file.release()) != 0) {
    return AppError::internal(fmt::format("sync mcp clients: {}", errno_text(errno)));
  }
  // `rename` replaces the old file in one step, so a reader sees either the old list or the new
  // one.
  if (::rename(temp.c_str(), path_->c_str()) != 0) {
    return AppError::internal(fmt::format("rename mcp clients: {}", errno_text(errno)));
  }
  // Syncs the folder so that the rename itself is durable.
  fs::sync_folder(path_->parent_path());
  return {};
}

Result<std::string> generate_token() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  // `RAND_bytes` returns 1 only on success. Any other result fails rather than producing a weak
  // token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return AppError::internal("generate mcp token: random source failed");
  }
  std::string token = std::string(kTokenPrefix) + base64url(bytes);
  // Wipes the raw random bytes from the stack once they have been encoded.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string hash_token(std::string_view token) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    // Only a broken crypto library gets here; an empty hash matches no record.
    return {};
  }
  // SHA-256 gives `size` 32, so the hex text is 64 characters.
  return storage::drafts::hex_encode(std::span<const std::uint8_t>(digest.data(), size));
}

std::string normalize_kind(std::string_view kind) {
  for (const auto known : kKinds) {
    if (kind == known) return std::string(known);
  }
  return "other";
}

}  // namespace mk::mcp::auth

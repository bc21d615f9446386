// auth/secret_file.hpp: the token file `tokens.enc`, encrypted with AES-256-GCM.
//
// Layout: a 12-byte random nonce, the ciphertext of the compact JSON of `StoredTokens`, the 16-byte
// GCM tag; no associated data, no header. The key is the token store's 32-byte key; this module
// knows nothing of where the key lives. Only the token store calls it.
//
//   write_tokens(dir / "tokens.enc", key, {"at", "rt"});    // via tokens.tmp, synced, renamed
//   std::optional<StoredTokens> t = read_tokens(dir / "tokens.enc", key);
//
// Both block on the disk. Nothing here locks; the caller serializes writers of one path.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::auth {

using TokenKey = std::array<std::uint8_t, 32>;

// The file's plaintext: {"access_token":"...","refresh_token":"..." or null}.
struct StoredTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;

  friend bool operator==(const StoredTokens&, const StoredTokens&) = default;
};

MK_RECORD(StoredTokens, MK_FIELD(access_token), MK_FIELD(refresh_token))

namespace secret_file {

// The tokens in `path`, or nothing whenever the file cannot be used: missing, unreadable, shorter
// than 28 bytes, written with another key, changed in any byte, or not the expected JSON. Never
// logs.
std::optional<StoredTokens> read_tokens(const std::filesystem::path& path, const TokenKey& key);

// Encrypts `tokens` under a new nonce and replaces `path`: writes the path with its extension
// replaced by "tmp" (mode 0600 whatever the umask), syncs it and renames it over `path`. The target
// is either the old file or the complete new one. Fails with "IO error: <system text>" of the
// failing step, or "IO error: token encryption failed". A failed write leaves the temporary file.
Status write_tokens(const std::filesystem::path& path, const TokenKey& key,
                    const StoredTokens& tokens);

}  // namespace secret_file
}  // namespace mk::auth

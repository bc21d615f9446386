// update/package.hpp: the pure parts of the updater: the address rule, the update check's
// address, the update manifest, versions, and the check of a package's signature.
//
// The signature format is the minisign one. The configured public key is Base64 of a two-line
// text:
//   untrusted comment: <anything>
//   <Base64 of "Ed" + 8-byte key id + 32-byte Ed25519 public key>
// and a package's signature (the manifest's "signature") is Base64 of a four-line text:
//   untrusted comment: <anything>
//   <Base64 of "Ed" or "ED" + 8-byte key id + 64-byte Ed25519 signature>
//   trusted comment: <text>
//   <Base64 of the 64-byte Ed25519 signature of (signature bytes + trusted comment text)>
// "Ed" signs the package itself, "ED" its BLAKE2b-512 digest. A package is accepted only when the
// key ids agree and both signatures verify.
//
// Nothing here blocks or touches the disk; every function may be called from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/semver.hpp"

namespace mk::update {

// True for an address the updater may fetch: https with a host, or, when `allow_loopback_http`
// (tests only), http to 127.0.0.1, [::1] or localhost.
bool is_allowed_url(std::string_view url, bool allow_loopback_http);

// The address a redirect's Location leads to, resolved against the address that answered; nothing
// when either does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// The address of an update check: `endpoint` with {{target}}, {{arch}} and {{current_version}}
// replaced (every occurrence, in one pass: a filled-in value is never scanned again).
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// A semantic version (core/semver.hpp). The updater reads one leading "v" as well.
struct SemVer : semver::Version {};

std::optional<SemVer> parse_semver(std::string_view text);
// Precedence as semantic versioning orders it (build metadata ignored).
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// UpdateManifest: what an update endpoint answers with status 200. Two forms are read:
//   {"version", "notes", "pub_date", "url", "signature"}                 (one platform)
//   {"version", "notes", "pub_date", "platforms": {"<key>": {"url", "signature"}}}
// where <key> is the target and architecture joined by "-" ("linux-x86_64"); the first form wins
// when both are present.
struct UpdateManifest {
  std::string version;  // as received
  SemVer semver;
  std::optional<std::string> notes;     // absent or null: none
  std::optional<std::string> pub_date;  // absent or null: none
  std::string url;                      // the package
  std::string signature;                // may be empty: an unsigned package, refused on download
  nlohmann::json raw;                   // the whole answer
};

// Fails with an Internal error "invalid update manifest: {}" when the body is not a JSON object,
// the version is missing or not a semantic version, no package is named for `platform_key`, or a
// field has the wrong type. The package address is not checked here.
Result<UpdateManifest> parse_manifest(std::string_view body, std::string_view platform_key);

// The configured public key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the key in the configured form (see above); Internal "invalid update public key: {}".
Result<PublicKey> parse_public_key(std::string_view base64_text);

// Checks `signature_base64` (the manifest's text) for `package` against `key`. Every failure is
// an Internal error whose text begins "signature verification failed: " (an empty signature, a
// malformed one, another key, a package or comment that does not match).
Status verify_signature(std::string_view package, std::string_view signature_base64,
                        const PublicKey& key);

}  // namespace mk::update

// context/assets.hpp: the pages and everything they load, served from memory.
//
// Every file of the built pages is in the program, brotli-compressed (`embedded_index`). A
// request path is answered with the file under that key, falling back to "<path>.html",
// "<path>/index.html" and then "index.html", so every address inside the pages shows a page.
// An HTML answer carries the Content-Security-Policy header: the configured policy plus a
// script-src of 'self' and the SHA-256 hash of every embedded script.
//
//   Result<Asset> a = context::serve("assets/main-x.js");   // decompressed bytes, MIME type
//   context::serve("settings")->key;                        // "/index.html", with the policy
//
// The shell's AssetProvider wraps `EmbeddedAssets::serve`. Immutable; every call decompresses
// afresh into its own buffer, so any thread may serve at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/asset_index.hpp"
#include "core/error.hpp"

namespace mk::context {

// One answer.
struct Asset {
  std::string key;        // the key that was served ("/index.html" for a fallback)
  std::string bytes;      // decompressed
  std::string mime_type;  // "text/html", ...
  // The Content-Security-Policy header's value; HTML pages only.
  std::optional<std::string> content_security_policy;
};

// The whole decompressed content of one brotli stream; nothing when the stream is damaged,
// truncated or followed by extra bytes. `size_hint` sizes the first buffer (0: the stored size).
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored,
                                             std::size_t size_hint = 0);

// The Content-Security-Policy of a page: `policy`'s directives (split at ";", trimmed, a
// directive named twice keeps its last sources, empty pieces skipped), with "script-src" made
// (or extended) to hold 'self' (unless there) and then every hash; directives joined by "; ".
// Without hashes the policy's directives come back unchanged.
std::string build_policy_header(std::string_view policy,
                                std::span<const std::string_view> script_hashes);

class EmbeddedAssets {
 public:
  // `index` must outlive the provider (the embedded one lives for the process).
  EmbeddedAssets(AssetIndex index, std::string_view policy);

  // The entry under `key` (with or without its leading "/"), exactly; nullptr when absent.
  const AssetEntry* find(std::string_view key) const;
  // The decompressed file under `key`; nothing when absent or when its stream is damaged.
  std::optional<std::string> get(std::string_view key) const;
  // Every entry with its stored bytes, in the index's order.
  std::span<const AssetEntry> list() const { return index_.entries; }
  std::span<const std::string_view> script_hashes() const { return index_.script_hashes; }
  // The header value every HTML page carries.
  const std::string& policy_header() const { return policy_header_; }

  // The answer for a request path as the shell normalises it ("index.html", "assets/x.js", no
  // query); a leading "/" is dropped and an empty path means "index.html". Falls back as the
  // file comment says; fails only when "index.html" itself is missing or damaged.
  Result<Asset> serve(std::string_view path) const;

 private:
  std::optional<Asset> load(const AssetEntry& entry) const;

  AssetIndex index_;
  std::string policy_header_;
};

// The provider over the pages this program was built with and the configured policy.
const EmbeddedAssets& embedded_assets();

// `embedded_assets().serve(path)`.
Result<Asset> serve(std::string_view path);

}  // namespace mk::context

// context/asset_index.hpp: the shape of the embedded asset index that the build generates from
// the built pages (tools/embed_assets). Plain read-only data in the program's image.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace mk::context {

// One file of the built pages.
struct AssetEntry {
  // "/index.html", "/assets/main-x.js": "/" and the path below the built folder.
  std::string_view key;
  std::string_view mime_type;  // "text/html", "text/javascript", ...
  const unsigned char* data;   // one complete brotli stream
  std::size_t stored_size;     // bytes at `data`
  std::size_t size;            // bytes once decompressed
};

struct AssetIndex {
  std::span<const AssetEntry> entries;  // sorted by key, byte by byte
  // "'sha256-<Base64>'" of every script file, as served; one per script, in build order.
  std::span<const std::string_view> script_hashes;
};

// The index of the pages this program was built with (generated source).
const AssetIndex& embedded_index();

}  // namespace mk::context

/*
 * Serves the built pages from brotli streams compiled into the program and builds the
 * Content-Security-Policy that HTML answers carry. The policy header is computed once, in
 * EmbeddedAssets' constructor, from the configured policy and the index's script hashes. serve
 * turns a request path into candidate keys, and each candidate goes through find, which
 * binary-searches the sorted index, and load, which decompresses the entry and attaches the header
 * to .html keys. The process-wide provider is a function-local static, built on the first call to
 * embedded_assets.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "context/config.hpp"
#include "core/logging.hpp"

namespace mk::context {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::context";

// Space, tab, newline, carriage return and form feed count as blank; vertical tab does not.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Splits on runs of blanks: "  script-src  'self'" gives ["script-src", "'self'"]. The views point
// into `text`, so `text` must outlive the result.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Drops at most one leading slash: "//a" becomes "/a".
std::string_view without_leading_slash(std::string_view key) {
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return key;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored,
                                             std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;

  // The first buffer is the hint, else the stored size, and never less than 64 bytes, so the
  // doubling below never starts from zero.
  std::string out(std::max<std::size_t>(size_hint ? size_hint : stored.size(), 64), '\0');
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t written = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The loop repeats only while the decoder asks for more room; NEEDS_MORE_INPUT or ERROR ends it,
  // and both then fail the check after the loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // The buffer grows only when full: a 64-byte start becomes 128, then 256, and so on until the
    // stream fits.
    if (written == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // The decoder lowers available_out by the bytes it produced, so the total written is
    // recomputed from what is left free.
    written = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  // A stream must end exactly where the stored bytes do.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::string build_policy_header(std::string_view policy,
                                std::span<const std::string_view> script_hashes) {
  // Directives in the order first named; a later piece with the same name replaces the sources.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> directives;
  std::size_t start = 0;
  // The `<=` lets the piece after the last ';' be read, and the whole policy when it has no ';'. A
  // trailing ';' yields an empty piece, which is skipped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    // For example, "default-src 'self'; script-src a; script-src b" keeps default-src 'self'
    // first, then script-src b.
    std::vector<std::string_view> w = words(policy.substr(start, end - start));
    start = end + 1;
    if (w.empty()) continue;
    const std::string_view name = w.front();
    w.erase(w.begin());
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.emplace_back(name, std::move(w));
    } else {
      it->second = std::move(w);
    }
  }

  if (!script_hashes.empty()) {
    // script-src never inherits default-src's sources: only 'self' and the hashes run.
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const auto& d) { return d.first == "script-src"; });
    if (it == directives.end()) {
      directives.emplace_back("script-src", std::vector<std::string_view>{});
      it = directives.end() - 1;
    }
    std::vector<std::string_view>& sources = it->second;
    // 'self' is added only when missing; the hashes then follow the existing sources, in build
    // order.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
      sources.push_back("'self'");
    }
    sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
  }

  std::string header;
  // Joined as name and sources separated by spaces, directives separated by "; ", e.g.
  // "default-src 'self'; script-src 'self' 'sha256-…'".
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    for (std::string_view s : sources) {
      header += ' ';
      header += s;
    }
  }
  return header;
}

EmbeddedAssets::EmbeddedAssets(AssetIndex index, std::string_view policy)
    : index_(index), policy_header_(build_policy_header(policy, index.script_hashes)) {}

const AssetEntry* EmbeddedAssets::find(std::string_view key) const {
  key = without_leading_slash(key);
  // Entries are sorted by their full key, and every key starts with "/".
  const auto it = std::lower_bound(
      index_.entries.begin(), index_.entries.end(), key,
      [](const AssetEntry& e, std::string_view k) { return without_leading_slash(e.key) < k; });
  if (it == index_.entries.end() || without_leading_slash(it->key) != key) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress({entry->data, entry->stored_size}, entry->size);
}

std::optional<Asset> EmbeddedAssets::load(const AssetEntry& entry) const {
  std::optional<std::string> bytes = brotli_decompress({entry.data, entry.stored_size}, entry.size);
  if (!bytes) {
    MK_LOG_ERROR(kLog, "asset {} does not decompress", entry.key);
    return std::nullopt;
  }
  Asset a{.key = std::string(entry.key),
          .bytes = std::move(*bytes),
          .mime_type = std::string(entry.mime_type),
          .content_security_policy = std::nullopt};
  // Only the ".html" suffix decides; other text types carry no policy.
  if (entry.key.ends_with(".html")) a.content_security_policy = policy_header_;
  return a;
}

Result<Asset> EmbeddedAssets::serve(std::string_view path) const {
  std::string_view requested = without_leading_slash(path);
  if (requested.empty()) requested = "index.html";

  // "settings" tries settings, settings.html, settings/index.html, and then index.html.
  const std::string candidates[] = {std::string(requested), std::string(requested) + ".html",
                                    std::string(requested) + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    if (const AssetEntry* entry = find(candidate)) {
      // A damaged entry is passed over like a missing one, and the next candidate is tried.
      if (std::optional<Asset> a = load(*entry)) return std::move(*a);
      continue;
    }
    MK_LOG_DEBUG(kLog, "asset {} not found", candidate);
  }
  // Reached only when index.html, the last candidate, is itself absent or does not decompress.
  MK_LOG_ERROR(kLog, "asset not found: {} (and no index.html to fall back to)", path);
  return AppError::internal(fmt::format("asset not found: {}", path));
}

const EmbeddedAssets& embedded_assets() {
  static const EmbeddedAssets assets(embedded_index(), config().content_security_policy);
  return assets;
}

Result<Asset> serve(std::string_view path) { return embedded_assets().serve(path); }

}  // namespace mk::context

// embed_assets/embed.hpp: turns the built pages folder into the program's embedded asset index.
//
// Every file below the folder becomes one entry keyed by its path ("/index.html",
// "/assets/main-x.js"), stored brotli-compressed; every script gets the SHA-256 hash that the
// pages' security policy names. HTML pages with inline scripts are refused: the policy lets only
// script files run, so an inline script would be a page that silently does nothing.
//
//   EmbedOutput out{.cpp_file = "gen/asset_index.cpp", .blob_file = "gen/assets.bin"};
//   std::vector<std::string> errors = embed_folder("build/ui-dist", out);   // empty: written
//
// Runs at build time only; single-threaded; throws nothing (errors come back as texts).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk::tools {

// One inline script found in an HTML page.
struct InlineScript {
  std::size_t line = 0;  // 1-based
  std::string what;      // "<script> without src", "event handler attribute onclick", ...
};

// Every inline script of `html`: <script> elements without a src attribute or with a body,
// event handler attributes (on...=) and "javascript:" addresses. Comments are skipped, and so
// is the text of <style>, <title> and <textarea>.
std::vector<InlineScript> find_inline_scripts(std::string_view html);

// "'sha256-<standard Base64 of the digest>'", the form the security policy lists.
std::string script_hash_source(std::string_view bytes);

// One complete brotli stream of `bytes` (quality 11, window 22); nothing if the encoder fails.
std::optional<std::string> brotli_compress(std::string_view bytes);

// The MIME type served for an asset key, from its extension ("application/octet-stream" when
// the extension is unknown).
std::string_view mime_type_for(std::string_view key);

// True for keys whose files are scripts (".js", ".mjs").
bool is_script_key(std::string_view key);

struct EmbedOutput {
  std::filesystem::path cpp_file;   // the generated index source
  std::filesystem::path blob_file;  // the compressed bytes the source includes
};

// Reads every regular file below `dist_dir` (sorted by key) and writes the index source and its
// blob. Returns the errors (unreadable folder, inline scripts with file and line, write
// failures); nothing is written unless the list is empty.
std::vector<std::string> embed_folder(const std::filesystem::path& dist_dir,
                                      const EmbedOutput& out);

}  // namespace mk::tools

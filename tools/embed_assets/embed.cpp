#include "embed_assets/embed.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace mk::tools {
namespace {

namespace fs = std::filesystem;

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lower(c); });
  return out;
}

bool is_blank(std::string_view s) { return std::all_of(s.begin(), s.end(), is_space); }

// Case-insensitive find of an ASCII needle.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty() || from > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < needle.size() && match; ++k) match = lower(hay[i + k]) == needle[k];
    if (match) return i;
  }
  return std::string_view::npos;
}

// Browsers ignore ASCII whitespace and control characters inside a URL's scheme, so
// "java\tscript:" runs too.
bool is_javascript_url(std::string_view value) {
  std::string squeezed;
  for (char c : value) {
    if (static_cast<unsigned char>(c) > 0x20) squeezed.push_back(lower(c));
    if (squeezed.size() >= 11) break;
  }
  return squeezed.starts_with("javascript:");
}

class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  // Positions must be asked in increasing order.
  std::size_t line_at(std::size_t pos) {
    for (; counted_ < pos && counted_ < text_.size(); ++counted_) {
      if (text_[counted_] == '\n') ++line_;
    }
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
};

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(digest, len);
}

// A C++ string literal for any bytes (octal escapes for everything not plain printable ASCII).
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

// The assembler's own string escapes, for the blob's path.
std::string gas_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Writes beside the target and renames, so a failed build never leaves a half file that looks new.
bool write_file(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

struct FileEntry {
  std::string key;
  std::string mime;
  std::size_t offset = 0;
  std::size_t stored_size = 0;
  std::size_t size = 0;
};

}  // namespace

std::vector<InlineScript> find_inline_scripts(std::string_view html) {
  std::vector<InlineScript> found;
  LineCounter lines(html);
  const std::size_t n = html.size();
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const std::size_t tag_start = i;
    std::size_t j = i + 1;
    if (j >= n || !std::isalpha(static_cast<unsigned char>(html[j]))) {
      i = j;  // a closing tag, a doctype or a stray "<"
      continue;
    }
    const std::size_t name_start = j;
    while (j < n && !is_space(html[j]) && html[j] != '>' && html[j] != '/') ++j;
    const std::string name = lower(html.substr(name_start, j - name_start));

    bool has_src = false;
    while (j < n && html[j] != '>') {
      if (is_space(html[j]) || html[j] == '/') {
        ++j;
        continue;
      }
      const std::size_t attr_start = j;
      while (j < n && !is_space(html[j]) && html[j] != '=' && html[j] != '>') ++j;
      const std::string attr = lower(html.substr(attr_start, j - attr_start));
      std::size_t k = j;
      while (k < n && is_space(html[k])) ++k;
      std::string_view value;
      if (k < n && html[k] == '=') {
        ++k;
        while (k < n && is_space(html[k])) ++k;
        if (k < n && (html[k] == '"' || html[k] == '\'')) {
          const std::size_t close = html.find(html[k], k + 1);
          const std::size_t end = close == std::string_view::npos ? n : close;
          value = html.substr(k + 1, end - k - 1);
          k = end == n ? n : end + 1;
        } else {
          const std::size_t value_start = k;
          while (k < n && !is_space(html[k]) && html[k] != '>') ++k;
          value = html.substr(value_start, k - value_start);
        }
        j = k;
      }
      if (attr == "src") has_src = true;
      if (attr.size() > 2 && attr.starts_with("on")) {
        found.push_back({lines.line_at(attr_start), "event handler attribute " + attr});
      } else if (is_javascript_url(value)) {
        found.push_back({lines.line_at(attr_start), "javascript: address in " + attr});
      }
    }
    i = j < n ? j + 1 : n;

    if (name == "script" || name == "style" || name == "title" || name == "textarea") {
      // Raw text: nothing inside is a tag, up to the element's end tag.
      std::size_t close = find_ci(html, "</" + name, i);
      if (close == std::string_view::npos) close = n;
      if (name == "script") {
        if (!has_src) {
          found.push_back({lines.line_at(tag_start), "<script> without src"});
        } else if (!is_blank(html.substr(i, close - i))) {
          found.push_back({lines.line_at(tag_start), "<script src> with a body"});
        }
      }
      i = close;
    }
  }
  return found;
}

std::string script_hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, len) + "'";
}

std::optional<std::string> brotli_compress(std::string_view bytes) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0) capacity = bytes.size() + 1024;
  std::string out(capacity, '\0');
  std::size_t written = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &written,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},        {"ogg", "audio/ogg"},         {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = lower(key.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

bool is_script_key(std::string_view key) {
  const std::string_view type = mime_type_for(key);
  return type == "text/javascript";
}

std::vector<std::string> embed_folder(const fs::path& dist_dir, const EmbedOutput& out) {
  std::vector<std::string> errors;
  std::error_code ec;
  if (!fs::is_directory(dist_dir, ec)) {
    return {"the pages folder " + dist_dir.string() + " does not exist"};
  }

  std::vector<std::pair<std::string, fs::path>> files;  // key, path
  for (auto it = fs::recursive_directory_iterator(dist_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const fs::path rel = fs::relative(it->path(), dist_dir, ec);
    if (ec) break;
    files.emplace_back("/" + rel.generic_string(), it->path());
  }
  if (ec) return {"cannot read the pages folder " + dist_dir.string() + ": " + ec.message()};
  // Keys are looked up by exact byte comparison, so the index is sorted the same way.
  std::sort(files.begin(), files.end());

  std::string blob;
  std::vector<FileEntry> entries;
  std::vector<std::string> script_hashes;
  bool has_index = false;
  for (const auto& [key, path] : files) {
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) {
      errors.push_back("cannot read " + path.string());
      continue;
    }
    const std::string_view mime = mime_type_for(key);
    if (mime == "text/html") {
      for (const InlineScript& s : find_inline_scripts(*bytes)) {
        errors.push_back(path.string() + ":" + std::to_string(s.line) + ": inline script (" +
                         s.what + "): pages must load every script from a file");
      }
    }
    if (is_script_key(key)) script_hashes.push_back(script_hash_source(*bytes));
    if (key == "/index.html") has_index = true;

    const std::optional<std::string> stored = brotli_compress(*bytes);
    if (!stored) {
      errors.push_back("brotli failed on " + path.string());
      continue;
    }
    // Each stream starts on a 16-byte boundary; nothing needs it, but offsets stay tidy.
    blob.resize((blob.size() + 15) / 16 * 16, '\0');
    entries.push_back({key, std::string(mime), blob.size(), stored->size(), bytes->size()});
    blob += *stored;
  }
  if (!has_index && errors.empty()) {
    errors.push_back("the pages folder " + dist_dir.string() + " has no index.html");
  }
  if (!errors.empty()) return errors;

  std::ostringstream cpp;
  cpp << "// Generated by mk_embed_assets from the built pages; do not edit.\n"
         "#include \"context/asset_index.hpp\"\n\n"
         "// The compressed files, straight from the blob into read-only data. The digest line\n"
         "// makes this source change whenever the blob does, so no compiler cache reuses a\n"
         "// stale object.\n"
         "__asm__(\n"
      << "    " << cpp_literal(".pushsection .rodata.mk_assets,\"a\",@progbits\n") << "\n"
      << "    " << cpp_literal("# blob sha256 " + sha256_hex(blob) + "\n") << "\n"
      << "    " << cpp_literal(".balign 16\n") << "\n"
      << "    " << cpp_literal(".globl mk_embedded_assets_blob\n") << "\n"
      << "    " << cpp_literal(".hidden mk_embedded_assets_blob\n") << "\n"
      << "    " << cpp_literal("mk_embedded_assets_blob:\n") << "\n"
      << "    " << cpp_literal(".incbin " + gas_quoted(fs::absolute(out.blob_file).string()) + "\n")
      << "\n"
      << "    " << cpp_literal(".byte 0\n") << "\n"
      << "    " << cpp_literal(".popsection\n") << ");\n\n"
      << "extern \"C\" const unsigned char mk_embedded_assets_blob[];\n\n"
         "namespace mk::context {\n"
         "namespace {\n\n"
         "const AssetEntry kEntries[] = {\n";
  for (const FileEntry& e : entries) {
    cpp << "    {" << cpp_literal(e.key) << ", " << cpp_literal(e.mime)
        << ", mk_embedded_assets_blob + " << e.offset << ", " << e.stored_size << ", " << e.size
        << "},\n";
  }
  cpp << "};\n\n";
  if (script_hashes.empty()) {
    cpp << "const AssetIndex kIndex{kEntries, {}};\n";
  } else {
    cpp << "const std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : script_hashes) cpp << "    " << cpp_literal(h) << ",\n";
    cpp << "};\n\n"
           "const AssetIndex kIndex{kEntries, kScriptHashes};\n";
  }
  cpp << "\n}  // namespace\n\n"
         "const AssetIndex& embedded_index() { return kIndex; }\n\n"
         "}  // namespace mk::context\n";

  if (!write_file(out.blob_file, blob)) {
    return {"cannot write " + out.blob_file.string()};
  }
  if (!write_file(out.cpp_file, cpp.str())) {
    return {"cannot write " + out.cpp_file.string()};
  }
  return {};
}

}  // namespace mk::tools

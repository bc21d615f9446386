#include "shell/assets.hpp"

#include <glib.h>

#include "shell/gobject.hpp"

namespace mk::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string utf8_lossy(const std::string& bytes) {
  GCharPtr valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
  return std::string(valid.get());
}

bool has_scheme(std::string_view url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (url.empty() || !g_ascii_isalpha(url[0])) return false;
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return true;
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::string normalize_request_path(std::string_view uri_path) {
  if (!uri_path.empty() && uri_path.back() == '/') uri_path.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(uri_path));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  // "//" decodes to "/" and then to "", which names no file: serve the main page for it too.
  if (path.empty()) return "index.html";
  return path;
}

std::string page_url(std::string_view url) {
  if (has_scheme(url)) return std::string(url);
  std::string out;
  out.append(kPageScheme).append("://").append(kPageHost);
  if (url.empty() || url.front() != '/') out.push_back('/');
  out.append(url);
  return out;
}

bool is_page_url(std::string_view url) {
  return url.size() > kPageScheme.size() && url.substr(0, kPageScheme.size()) == kPageScheme &&
         url[kPageScheme.size()] == ':';
}

}  // namespace mk::shell

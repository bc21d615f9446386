/*
 * Maps request paths of the page scheme to asset names and turns page-relative URLs into full
 * page-scheme URLs; a URL that already names a scheme passes through unchanged.
 */
#include "shell/assets.hpp"

#include <glib.h>

#include "core/percent.hpp"
#include "shell/gobject.hpp"

namespace mk::shell {
namespace {

std::string utf8_lossy(const std::string& bytes) {
  // Byte sequences that are not valid UTF-8 after percent-decoding become replacement characters
  // instead of failing.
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
  // Text without a colon, such as "index.html", has no scheme.
  return false;
}

}  // namespace

std::string normalize_request_path(std::string_view uri_path) {
  // Only one trailing slash is dropped, so "/docs/" becomes "docs".
  if (!uri_path.empty() && uri_path.back() == '/') uri_path.remove_suffix(1);
  std::string path = utf8_lossy(percent::decode(uri_path));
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
  // "x.html" and "/x.html" both get exactly one slash between host and path.
  if (url.empty() || url.front() != '/') out.push_back('/');
  out.append(url);
  return out;
}

bool is_page_url(std::string_view url) {
  // The colon must follow the scheme name at once, so a longer scheme that begins with the same
  // letters does not match.
  return url.size() > kPageScheme.size() && url.substr(0, kPageScheme.size()) == kPageScheme &&
         url[kPageScheme.size()] == ':';
}

}  // namespace mk::shell

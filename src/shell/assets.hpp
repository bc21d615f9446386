// shell/assets.hpp: the pages served from memory under the shell's own URI scheme.
//
// Every window that opens a relative address ("index.html", "overlay.html?menu=x") loads it from
// `mirekoda://localhost/<address>`. The scheme is registered as secure and CORS-enabled, so pages
// served under it are a secure context, may load module scripts, and share one origin (and so
// one local storage) across windows. Each request is answered from the `AssetProvider` that the
// application supplies; an HTML page carries the provider's Content-Security-Policy as a real
// response header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mk::shell {

// The scheme and host of the pages: "mirekoda://localhost/index.html".
inline constexpr std::string_view kPageScheme = "mirekoda";
inline constexpr std::string_view kPageHost = "localhost";
// The host under which the same pages would be reached over http or https ("mirekoda.localhost").
// The shell serves nothing there, so the navigation guard never lets such an address load.
inline constexpr std::string_view kPageAliasHost = "mirekoda.localhost";

// One answer of the provider.
struct Asset {
  std::string bytes;      // the file as served (decompressed)
  std::string mime_type;  // e.g. "text/html"; empty: the shell guesses from the name and bytes
  // The value of the Content-Security-Policy header; nothing: the answer carries no such header.
  // The provider sets it for HTML pages.
  std::optional<std::string> content_security_policy;
};

// AssetProvider: what the shell serves under its scheme. Supplied by the application.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;

  // The file for `path`, a path already normalised by `normalize_request_path` ("index.html",
  // "assets/main-x.js", never empty, no leading "/", no query). The provider decides the fallback
  // of an unknown path (to "index.html"); nothing fails the request with 404 Not Found. Called on
  // the main thread for every request, so it must be quick.
  virtual std::optional<Asset> serve(std::string_view path) const = 0;
};

// The provider's key for a request path as the web view gives it (without the query): one
// trailing "/" dropped, percent-decoded (bytes that are not UTF-8 become U+FFFD), an empty path
// becomes "index.html", else one leading "/" is dropped. "/" -> "index.html",
// "/assets/a%20b.js" -> "assets/a b.js", "/settings/" -> "settings".
std::string normalize_request_path(std::string_view uri_path);

// The address a window opens for a configured URL: a relative address ("index.html",
// "overlay.html?menu=x", "/callprompt.html") becomes "mirekoda://localhost/<address>"; an address
// with a scheme ("https://...", "about:blank", "mirekoda://...") is returned unchanged.
std::string page_url(std::string_view url);

// True when `url` is served by the shell's own scheme ("mirekoda:" followed by anything).
bool is_page_url(std::string_view url);

}  // namespace mk::shell

// app/nav_guard.hpp: the navigation guard: the web views show only the system's own pages.
//
// Every navigation a web view is about to make, and every request of a page for a new window,
// passes the guard. The system's pages and about:blank load; web and mail addresses are cancelled
// in the view and handed to the desktop's default handler; everything else is cancelled.
//
//   options.navigation_policy = nav_guard::init();   // the shell's hook, named "nav-guard"
//   nav_guard::classify(*nav_guard::parse_url("mailto:a@b.c"));   // NavVerdict::External
//
// Nothing here keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/types.hpp"

namespace mk::nav_guard {

enum class NavVerdict : std::uint8_t {
  Invalid = 0,
  Allow,     // the view goes on with the navigation
  External,  // cancelled; the address is opened with the desktop's default handler
  Block,     // cancelled; nothing else happens
};

// The parts of an absolute URL the guard looks at.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the URL has no authority or no host
  std::string path;    // for a URL without an authority: what follows "scheme:" up to "?" or "#"
};

// Splits an absolute URL; nothing when it has no valid scheme.
std::optional<ParsedUrl> parse_url(std::string_view url);

// The verdict for an address:
//   the shell's page scheme                                   Allow
//   "about" with the path exactly "blank"                     Allow, any other "about": Block
//   "http"/"https", any host (the shell's alias host too) or none  External
//   "mailto"                                                  External
//   anything else ("file", "data", "blob", "javascript", ...)  Block
NavVerdict classify(const ParsedUrl& url);

// Opens `url` with the desktop's default handler; `done` receives the launcher's outcome.
using OpenUrl = std::function<void(std::string url, std::function<void(Status)> done)>;

// The hook: classifies `url` and acts on the verdict. An External address that fails the one
// address rule (`address::openable`: control characters, no host, an attachment, ...) is blocked
// instead. External logs "nav-guard: external {scheme}://{host} → system browser" and opens the
// whole address (a failure is logged as "nav-guard: open_url failed: {}"); Block logs "nav-guard:
// blocked navigation to {scheme}:". True only for Allow. An address that does not parse is blocked.
bool check_navigation(std::string_view url, const OpenUrl& open);

// The shell's navigation policy: `check_navigation` opening addresses through the opener plugin.
// For a new-window request the shell ignores the answer; an outside address still opens outside.
shell::NavigationPolicy init();

}  // namespace mk::nav_guard

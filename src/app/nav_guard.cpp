/*
 * Decides where a web view's navigation may go. `parse_url` splits out the scheme, host and path,
 * and `classify` maps them to a verdict. `check_navigation` acts on that verdict, turning External
 * into Block when `address::openable` refuses the raw text, and hands outside addresses to the
 * injected opener. `init` wraps all of this as the shell's policy, using the opener plugin.
 */
#include "app/nav_guard.hpp"

#include <cctype>
#include <utility>

#include "core/address.hpp"
#include "core/logging.hpp"
#include "shell/assets.hpp"
#include "shell/plugins/opener.hpp"

namespace mk::nav_guard {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::nav_guard";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A scheme is a letter followed by letters, digits, "+", "-" or "."; "1http" or an empty prefix
// fails, so parse_url returns nothing.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon))) return std::nullopt;
  ParsedUrl parsed{.scheme = lower(url.substr(0, colon)), .host = {}, .path = {}};
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    parsed.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return parsed;
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  // An IPv6 literal keeps its brackets, so "[::1]:80" gives host "[::1]"; an unclosed bracket
  // keeps the whole authority as the host.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  parsed.host = lower(host);
  return parsed;
}

NavVerdict classify(const ParsedUrl& url) {
  const std::string& s = url.scheme;
  if (s == shell::kPageScheme) return NavVerdict::Allow;
  if (s == "about") return url.path == "blank" ? NavVerdict::Allow : NavVerdict::Block;
  // The shell serves its pages under its own scheme only: an http(s) address on its alias host
  // would show whatever listens there, so it goes outside like any other web address.
  if (s == "http" || s == "https" || s == "mailto") return NavVerdict::External;
  return NavVerdict::Block;
}

bool check_navigation(std::string_view url, const OpenUrl& open) {
  std::optional<ParsedUrl> parsed = parse_url(url);
  NavVerdict verdict = parsed ? classify(*parsed) : NavVerdict::Block;
  // The openable check runs on the full original text, not on the parsed parts.
  if (verdict == NavVerdict::External && !address::openable(url)) verdict = NavVerdict::Block;
  switch (verdict) {
    case NavVerdict::Allow:
      return true;
    case NavVerdict::External:
      MK_LOG_INFO(kLog, "nav-guard: external {}://{} → system browser", parsed->scheme,
                  parsed->host);
      // The guard returns false whatever the launcher reports; done only logs a failure.
      open(std::string(url), [](Status opened) {
        if (!opened.ok()) {
          MK_LOG_WARN(kLog, "nav-guard: open_url failed: {}", opened.error().message());
        }
      });
      return false;
    default:
      // This branch also covers Invalid, and parsed may be empty here, hence the empty scheme
      // fallback.
      MK_LOG_WARN(kLog, "nav-guard: blocked navigation to {}:", parsed ? parsed->scheme : "");
      return false;
  }
}

shell::NavigationPolicy init() {
  return [](shell::Application&, shell::Window&, const std::string& url, shell::NavigationKind) {
    return check_navigation(url, [](std::string address, std::function<void(Status)> done) {
      shell::plugins::Opener::open_url(std::move(address), std::move(done));
    });
  };
}

}  // namespace mk::nav_guard

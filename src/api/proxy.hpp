// api/proxy.hpp: which proxy, if any, each backend request goes through.
//
// `SystemProxy` follows the system's proxy settings (on Linux the proxy environment variables with
// their no-proxy list), re-reads them at most every 3 s, and bypasses a proxy that refused a
// connection for 30 s. The HTTP pools call `route` for every request; the sending code reports
// connection failures with `on_connect_error`.
//
//   auto proxy = std::make_shared<SystemProxy>();
//   std::optional<ProxyUrl> via = proxy->route(url, clock.steady_now());   // none: direct
//
// Proxy user names and passwords never reach a log line: they are written "user:***".
// Thread-safe; both operations take one lock for their whole run and never block on anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk::api {

// The parts of a URL the proxy choice needs; nothing when the text does not parse as an absolute
// URL with a host.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::uint16_t port = 0;
  std::string path;  // as written, without the query: "/api/v1/items"
};
std::optional<UrlParts> parse_url(std::string_view url);

// A proxy to connect through: its address without credentials, plus the credentials.
struct ProxyUrl {
  std::string scheme;      // "http", "https", "socks5", ...
  std::string host;        // IPv6 without brackets
  std::uint16_t port = 0;  // as given, else libcurl's default (443 for https, else 1080)
  std::string user;        // decoded; empty when none
  std::string password;    // decoded; empty when none

  // "http://proxy.corp:3128", without credentials.
  std::string address() const;
  // The full URL with the credentials percent-encoded: "http://u:p@proxy.corp:3128".
  std::string text() const;
  // The URL as log lines show it: "http://u:***@proxy.corp:3128".
  std::string redacted() const;

  friend bool operator==(const ProxyUrl&, const ProxyUrl&) = default;
};

// Parses a proxy address as configured ("http://u:p@h:3128", "h:3128"; no scheme means http).
std::optional<ProxyUrl> parse_proxy(std::string_view text);

// The no-proxy list: "*", host names (a leading "." optional; subdomains match), IP addresses and
// CIDR blocks, separated by commas.
class NoProxy {
 public:
  static NoProxy parse(std::string_view list);
  bool matches(std::string_view host) const;
  const std::string& text() const { return text_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::string text_;
  std::vector<std::string> entries_;
};

// The system's proxy settings: which proxy to use for a URL, or none.
struct ProxySettings {
  std::optional<std::string> http;   // for http:// URLs
  std::optional<std::string> https;  // for https:// URLs
  std::optional<std::string> all;    // for either, when the scheme's own is not set
  NoProxy no_proxy;

  // From the environment: http_proxy (HTTP_PROXY only outside a CGI request), https_proxy /
  // HTTPS_PROXY, all_proxy / ALL_PROXY, no_proxy / NO_PROXY; lower case first, empty values
  // ignored. `getenv` is replaceable for tests.
  static ProxySettings from_env(const std::function<const char*(const char*)>& getenv = nullptr);

  // The configured proxy address for a request URL (no quarantine rule), before parsing.
  std::optional<std::string> proxy_address_for(const UrlParts& url) const;
  // The printed form with every password masked: "http=http://u:***@h:3128 no_proxy=localhost".
  std::string text() const;
  // The printed form with credentials: tells whether the settings changed.
  std::string fingerprint() const;
};

class SystemProxy {
 public:
  using Source = std::function<ProxySettings()>;
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::milliseconds kRefreshInterval{3000};
  static constexpr std::chrono::milliseconds kQuarantine{30000};

  // Settings from the environment, 3 s and 30 s.
  SystemProxy();
  SystemProxy(Source source, std::chrono::milliseconds refresh_interval,
              std::chrono::milliseconds quarantine);

  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // The proxy for a request to `url` at `now`, or none to connect directly.
  std::optional<ProxyUrl> route(std::string_view url, Instant now);
  // A request to `url` failed while connecting at `now`: the proxy it went through (if any) is
  // bypassed for 30 s, unless it is already in a running quarantine.
  void on_connect_error(std::string_view url, Instant now);

 private:
  struct State {
    std::optional<ProxySettings> settings;
    std::optional<std::string> settings_text;  // fingerprint of the settings last logged
    std::optional<Instant> last_read;
    std::optional<std::string> quarantined_proxy;  // ProxyUrl::text() of the proxy in quarantine
    Instant quarantine_until{};
  };

  void refresh(State& state, Instant now);
  static std::optional<ProxyUrl> proxy_for(const State& state, std::string_view url);

  Source source_;
  std::chrono::milliseconds refresh_interval_;
  std::chrono::milliseconds quarantine_;
  std::mutex mu_;
  State state_;  // guarded by mu_
};

}  // namespace mk::api

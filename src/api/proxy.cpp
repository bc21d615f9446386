/*
 * Splits addresses and proxy settings into parts with libcurl's URL parser and decides, per
 * request address, whether to go through a proxy. ProxySettings comes from the proxy environment
 * variables, and its NoProxy exclusion list is checked before any proxy is chosen. SystemProxy
 * keeps one State behind mu_. Both route and on_connect_error refresh that state at most once per
 * interval and pick the proxy for the address. route then honours the quarantine and
 * on_connect_error sets it; while it runs, that one proxy is skipped and requests go direct.
 */
#include "api/proxy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "api/dns.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::proxy";

// Frees the libcurl URL handle on every return path of parse_url and parse_proxy.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string handed out by curl_url_get and releases it with curl_free after its copy into
// std::string.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Any libcurl error, such as a part the address lacks, becomes nullopt, so callers test for
// presence instead of checking error codes.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  CurlString s;
  if (curl_url_get(u, part, &s.p, flags) != CURLUE_OK || s.p == nullptr) return std::nullopt;
  return std::string(s.p);
}

// Casting through unsigned char keeps bytes above 127 valid input for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs count as blank; newlines stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// libcurl returns IPv6 hosts in brackets. Removing them lets parse_ip and host comparisons see
// "::1" rather than "[::1]".
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// An IP address in network byte order, 4 or 16 bytes.
struct IpBytes {
  // Only the first `length` bytes are meaningful; the rest stay zero.
  std::array<unsigned char, 16> bytes{};
  int length = 0;
};

// IPv4 is tried first, so a dotted quad always reads as 4 bytes. A host name gives nullopt.
std::optional<IpBytes> parse_ip(const std::string& text) {
  IpBytes ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.length = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.length = 16;
    return ip;
  }
  return std::nullopt;
}

bool in_block(const IpBytes& ip, const IpBytes& net, int prefix_bits) {
  if (ip.length != net.length || prefix_bits < 0 || prefix_bits > ip.length * 8) return false;
  for (int bit = 0; bit < prefix_bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((ip.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// An unset proxy gives an empty string, which text() leaves out. Credentials never appear: the
// result is redacted() or a fixed marker.
std::string masked(const std::optional<std::string>& address) {
  if (!address) return "";
  if (auto p = parse_proxy(*address)) return p->redacted();
  return "<unparsable>";
}

}  // namespace

// CURLU_DEFAULT_PORT gives an address without a port its scheme's default, e.g. 443 for https.
// Scheme and host come out lowercase, and a missing path becomes "/".
std::optional<UrlParts> parse_url(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(*scheme);
  parts.host = lower(strip_brackets(*host));
  if (port) parts.port = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
  parts.path = url_part(u.get(), CURLUPART_PATH).value_or("/");
  return parts;
}

std::string ProxyUrl::address() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", scheme, v6 ? "[" : "", host, v6 ? "]" : "", port);
}

std::string ProxyUrl::text() const {
  if (user.empty() && password.empty()) return address();
  std::string creds = percent::encode(user);
  if (!password.empty()) creds += ":" + percent::encode(password);
  std::string out = address();
  return out.insert(scheme.size() + 3, creds + "@");
}

// Keeps the user but writes ":***" for the password whether or not one is set.
std::string ProxyUrl::redacted() const {
  if (user.empty() && password.empty()) return address();
  std::string out = address();
  return out.insert(scheme.size() + 3, percent::encode(user) + ":***@");
}

std::optional<ProxyUrl> parse_proxy(std::string_view text) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string s(trim(text));
  if (s.empty()) return std::nullopt;
  // An address without a scheme is an HTTP proxy (libcurl's own default scheme would be https).
  if (s.find("://") == std::string::npos) s = "http://" + s;
  // CURLU_NON_SUPPORT_SCHEME lets schemes that this libcurl does not support still parse.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  ProxyUrl out;
  out.scheme = lower(*scheme);
  out.host = lower(strip_brackets(*host));
  if (auto port = url_part(u.get(), CURLUPART_PORT)) {
    out.port = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
  } else {
    // Without an explicit port, https proxies get 443 and every other scheme, http included, gets
    // 1080.
    out.port = out.scheme == "https" ? 443 : 1080;
  }
  // User and password are URL-decoded here, and text() encodes them again when rebuilding the
  // address.
  if (auto user = url_part(u.get(), CURLUPART_USER, CURLU_URLDECODE)) out.user = *user;
  if (auto password = url_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)) {
    out.password = *password;
  }
  return out;
}

// Keeps the trimmed list as given, for text() and the fingerprint. Splits it on commas into
// trimmed, lowercased, non-empty entries. Example: " a, .Example.com ,, " gives "a" and
// ".example.com". The break after the last piece ends the loop.
NoProxy NoProxy::parse(std::string_view list) {
  NoProxy out;
  out.text_ = std::string(trim(list));
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
    std::string entry = lower(trim(list.substr(start, end - start)));
    if (!entry.empty()) out.entries_.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// "*" matches everything. For an IP host, "net/bits" blocks and IP literals, brackets allowed, are
// compared by bytes and never fall back to name matching. Every other entry is a domain.
bool NoProxy::matches(std::string_view host_in) const {
  const std::string host = lower(host_in);
  const auto host_ip = parse_ip(host);
  for (const std::string& entry : entries_) {
    if (entry == "*") return true;
    if (host_ip) {
      const auto slash = entry.find('/');
      if (slash != std::string::npos) {
        const auto net = parse_ip(entry.substr(0, slash));
        char* end = nullptr;
        const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
        if (net && end != nullptr && *end == '\0' &&
            in_block(*host_ip, *net, static_cast<int>(bits))) {
          return true;
        }
        continue;
      }
      if (const auto ip = parse_ip(strip_brackets(entry))) {
        if (ip->length == host_ip->length &&
            std::equal(ip->bytes.begin(), ip->bytes.begin() + ip->length, host_ip->bytes.begin())) {
          return true;
        }
        continue;
      }
    }
    // A leading dot is dropped, so ".example.com" and "example.com" match the same hosts: the name
    // itself and any name ending in it after a dot, such as "api.example.com" but not
    // "badexample.com".
    std::string_view domain = entry;
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// getenv_fn replaces std::getenv when one is given. Blank values count as unset, values are
// trimmed, and lower-case names win over upper-case ones.
ProxySettings ProxySettings::from_env(const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    if (v == nullptr || trim(v).empty()) return std::nullopt;
    return std::string(trim(v));
  };
  auto either = [&](const char* low, const char* up) {
    auto v = get(low);
    return v ? v : get(up);
  };
  ProxySettings s;
  s.http = get("http_proxy");
  // HTTP_PROXY can be set by a web server from a request header (CGI), so it counts only outside
  // one.
  if (!s.http && !get("REQUEST_METHOD")) s.http = get("HTTP_PROXY");
  s.https = either("https_proxy", "HTTPS_PROXY");
  s.all = either("all_proxy", "ALL_PROXY");
  s.no_proxy = NoProxy::parse(either("no_proxy", "NO_PROXY").value_or(""));
  return s;
}

// The exclusion list is checked first. A URL whose scheme-specific proxy is unset, or whose scheme
// is neither http nor https, falls back to `all`, which may itself be unset.
std::optional<std::string> ProxySettings::proxy_address_for(const UrlParts& url) const {
  if (no_proxy.matches(url.host)) return std::nullopt;
  if (url.scheme == "https" && https) return https;
  if (url.scheme == "http" && http) return http;
  return all;
}

// Proxies appear redacted. When none is set, the fixed no-proxy text is returned and the exclusion
// list is left out.
std::string ProxySettings::text() const {
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", name, value);
  };
  add("http", masked(http));
  add("https", masked(https));
  add("all", masked(all));
  if (out.empty()) return "без прокси";
  add("no_proxy", no_proxy.text());
  return out;
}

// Raw values, credentials included, joined with "|"; refresh only compares this with the previous
// read and never logs it.
std::string ProxySettings::fingerprint() const {
  return fmt::format("{}|{}|{}|{}", http.value_or(""), https.value_or(""), all.value_or(""),
                     no_proxy.text());
}

SystemProxy::SystemProxy()
    : SystemProxy([] { return ProxySettings::from_env(); }, kRefreshInterval, kQuarantine) {}

SystemProxy::SystemProxy(Source source, std::chrono::milliseconds refresh_interval,
                         std::chrono::milliseconds quarantine)
    : source_(std::move(source)), refresh_interval_(refresh_interval), quarantine_(quarantine) {}

// Rereads the source at most once per refresh interval; a clock that went backwards counts as no
// time passed, so it waits too. The settings line is logged on the first read and whenever the
// fingerprint changes.
void SystemProxy::refresh(State& state, Instant now) {
  if (state.last_read) {
    const auto since = std::max(now - *state.last_read, Instant::duration::zero());
    if (since < refresh_interval_) return;
  }
  ProxySettings settings = source_();
  std::string fingerprint = settings.fingerprint();
  if (!state.settings_text || *state.settings_text != fingerprint) {
    MK_LOG_INFO(kLog, "proxy: системные настройки: {}", settings.text());
    state.settings_text = std::move(fingerprint);
  }
  state.settings = std::move(settings);
  state.last_read = now;
}

// No settings read yet, an address libcurl cannot parse, or an excluded host each mean a direct
// connection.
std::optional<ProxyUrl> SystemProxy::proxy_for(const State& state, std::string_view url) {
  if (!state.settings) return std::nullopt;
  const auto parts = parse_url(url);
  if (!parts) return std::nullopt;
  const auto address = state.settings->proxy_address_for(*parts);
  if (!address) return std::nullopt;
  return parse_proxy(*address);
}

// Under the lock, an expired quarantine is cleared and the proxy tried again. While a quarantine
// runs, only the proxy whose full text equals the quarantined one is skipped; any other proxy is
// still used.
std::optional<ProxyUrl> SystemProxy::route(std::string_view url, Instant now) {
  std::lock_guard lock(mu_);
  refresh(state_, now);
  auto proxy = proxy_for(state_, url);
  if (!proxy) return std::nullopt;
  if (state_.quarantined_proxy) {
    if (now >= state_.quarantine_until) {
      MK_LOG_INFO(kLog, "proxy: карантин {} истёк — пробуем прокси снова",
                  parse_proxy(*state_.quarantined_proxy).value_or(ProxyUrl{}).redacted());
      state_.quarantined_proxy.reset();
      return proxy;
    }
    if (proxy->text() == *state_.quarantined_proxy) return std::nullopt;
  }
  return proxy;
}

// Holds one quarantine at a time. A failure of a different proxy replaces it and restarts the
// clock, so route skips that proxy until now plus the quarantine length.
void SystemProxy::on_connect_error(std::string_view url, Instant now) {
  std::lock_guard lock(mu_);
  refresh(state_, now);
  auto proxy = proxy_for(state_, url);
  if (!proxy) return;
  const std::string text = proxy->text();
  const bool running = state_.quarantined_proxy && now < state_.quarantine_until;
  if (running && *state_.quarantined_proxy == text) return;  // the end is not pushed back
  MK_LOG_WARN(kLog, "proxy: {} не принимает соединения — {} идём напрямую, минуя его",
              proxy->redacted(), duration_text(quarantine_));
  state_.quarantined_proxy = text;
  state_.quarantine_until = now + quarantine_;
}

}  // namespace mk::api

/*
 * Decides whether an address may go to the desktop handler by parsing the text in place.
 * `openable` screens the bytes, measures the scheme with `scheme_length`, lowers it through
 * `lower_scheme`, and passes the rest to that scheme's check. `web_address_ok` splits the
 * authority into host and port and checks them with `valid_ipv6`, `valid_name` (built on
 * `valid_label`) and `valid_port`. `mail_address_ok` decodes each query field's name with
 * `field_name` before comparing it against the allowed names.
 */
#include "core/address.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace mk::address {
namespace {

// Host length is counted after a trailing dot is dropped; each dot-separated label is limited
// separately.
constexpr std::size_t kMaxHostChars = 253;
constexpr std::size_t kMaxLabelChars = 63;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the scheme before the ':' (RFC 3986: a letter, then letters, digits, '+', '-',
// '.'); none when the text does not start with one.
std::optional<std::size_t> scheme_length(std::string_view url) {
  const std::size_t colon = url.find(':');
  // Only the first colon counts; "mailto:a:b" gives 6, while ":x" and "1a:x" give none.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return colon;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelChars) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; });
}

bool valid_name(std::string_view host) {
  // Only one trailing dot is dropped, so "example.org." passes but "example.org.." leaves an empty
  // last label and fails.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  if (host.empty() || host.size() > kMaxHostChars) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    if (!valid_label(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_ipv6(std::string_view inside) {
  return inside.find(':') != std::string_view::npos &&
         std::all_of(inside.begin(), inside.end(),
                     [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

bool valid_port(std::string_view port) {
  // Five digits at most keeps `value` at or below 99999, well within `unsigned`; "08080" gives
  // 8080 and passes, while "0" and "65536" fail.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// "//" authority, then the end or a path, query or fragment.
bool web_address_ok(std::string_view rest) {
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority runs to the first '/', '?' or '#', or to the end; "//x.org?q" gives "x.org".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user name in front of the host is how "https://bank.example@evil.example" deceives.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6(authority.substr(1, close - 1))) {
      return false;
    }
    // The brackets stay in `host`; after ']' only nothing or ":port" is allowed, so "[::1]x"
    // fails.
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    // The first colon splits host from port; "a.org:" marks a port that is empty and fails
    // `valid_port`.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
    }
    if (!valid_name(host)) return false;
  }
  return !has_port || valid_port(port);
}

// A header field's name with its percent escapes decoded, in lower case; none when an escape is
// broken.
std::optional<std::string> field_name(std::string_view raw) {
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both hex digits must exist; "%4" at the end fails, and "%62cc" decodes to "bcc".
      if (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2])) return std::nullopt;
      auto nibble = [](char h) { return is_digit(h) ? h - '0' : lower(h) - 'a' + 10; };
      c = static_cast<char>(nibble(raw[i + 1]) * 16 + nibble(raw[i + 2]));
      i += 2;
    }
    name += lower(c);
  }
  return name;
}

bool mail_address_ok(std::string_view rest) {
  // A '#' anywhere rejects, even in the address part.
  if (rest.find('#') != std::string_view::npos) return false;
  const std::size_t question = rest.find('?');
  // Without a query any address part passes, including an empty one.
  if (question == std::string_view::npos) return true;
  constexpr std::array<std::string_view, 5> kFields = {"to", "cc", "bcc", "subject", "body"};
  std::string_view fields = rest.substr(question + 1);
  while (!fields.empty()) {
    const std::size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    fields = amp == std::string_view::npos ? std::string_view{} : fields.substr(amp + 1);
    // Empty fields from "&&" or a trailing '&' are skipped.
    if (field.empty()) continue;
    // The name is the text before the first '='; a field without '=' is a name alone, so
    // "?subject" passes and "?attach=x" fails.
    const std::optional<std::string> name = field_name(field.substr(0, field.find('=')));
    if (!name || std::find(kFields.begin(), kFields.end(), *name) == kFields.end()) return false;
  }
  return true;
}

}  // namespace

bool openable(std::string_view url) {
  if (url.empty()) return false;
  // Rejects the space, control characters, DEL and every byte above 0x7e whether `char` is signed
  // or unsigned.
  if (!std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return false;
  }
  const std::optional<std::size_t> length = scheme_length(url);
  if (!length) return false;
  const std::string scheme = lower_scheme(url.substr(0, *length + 1));
  const std::string_view rest = url.substr(*length + 1);
  if (scheme == "http:" || scheme == "https:") return web_address_ok(rest);
  if (scheme == "mailto:") return mail_address_ok(rest);
  if (scheme == "tel:") return !rest.empty();
  return false;
}

std::string lower_scheme(std::string_view url) {
  std::string out(url);
  if (const std::optional<std::size_t> length = scheme_length(url)) {
    // Only the `*length` scheme characters change, not the colon or the rest; "Mailto:A@B" becomes
    // "mailto:A@B".
    std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*length), out.begin(),
                   lower);
  }
  return out;
}

}  // namespace mk::address

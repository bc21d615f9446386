// core/address.hpp: the one rule for an address that the program hands to the desktop's default
// handler, whoever asks for it (the page's opener and shell commands, the navigation guard, the
// sign-in, the payment pages).
//
//   if (!address::openable(url)) refuse...;            // before any launcher sees it
//   address::lower_scheme("HTTPS://x.org/A")            // "https://x.org/A", for scope patterns
//
// Pure functions of the text; no file system, no network. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace mk::address {

// True when `url` may go to the desktop's default handler:
// - printable ASCII only: no control characters, no spaces, no bytes above 0x7e (a page serializes
//   addresses percent-encoded, so anything else is a trick aimed at the handler's parser);
// - the scheme (any letter case) is "http", "https", "mailto" or "tel";
// - http(s): "//", then a host that parses (names of letters, digits, '-' and '_' in labels that
//   neither start nor end with '-', or an IPv4 address, or an IPv6 address in brackets), an
//   optional port of 1 to 65535, no user name or password; then nothing, or "/", "?" or "#";
// - mailto: no '#', and only the header fields "to", "cc", "bcc", "subject" and "body" (names
//   compared after percent-decoding, any letter case): an attachment can never be asked for;
// - tel: something after the colon.
bool openable(std::string_view url);

// `url` with its scheme in lower case (schemes are case-insensitive); a text without a scheme
// comes back as it is.
std::string lower_scheme(std::string_view url);

}  // namespace mk::address

// fake_backend/emails.hpp: what the backend test server takes for an e-mail address.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace mk::testing {

// One "@" with text on both sides, no blanks or control characters.
inline bool plausible_email(const std::string& email) {
  const auto at = email.find('@');
  return at != std::string::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string::npos &&
         std::none_of(email.begin(), email.end(),
                      [](unsigned char c) { return std::isspace(c) != 0 || c < 0x20; });
}

}  // namespace mk::testing

// core/semver.hpp: semantic versions (SemVer 2.0.0): the strict syntax, precedence, and a total
// order that breaks precedence ties by build metadata.
//
//   auto a = semver::parse("0.13.0-rc.1");        // nothing for "v0.13.0", " 0.13.0", "01.2.3"
//   auto b = semver::parse("0.13.0+2");
//   semver::precedence(*a, *b) < 0;               // build metadata ignored
//   semver::compare(*parse("0.13.0"), *b) < 0;    // build metadata as the last key
//
// Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mk::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // the pre-release's dot-separated identifiers
  std::vector<std::string> build;  // the build metadata's dot-separated identifiers
};

// Three numeric parts without leading zeros, an optional pre-release after "-" (numeric
// identifiers without leading zeros) and optional build metadata after "+"; identifiers of
// [0-9A-Za-z-], none empty. Anything else (a leading "v", blanks, a missing part) is nothing.
std::optional<Version> parse(std::string_view text);

// SemVer precedence: major, minor, patch, then the pre-release (a release is higher than its
// pre-releases; numeric identifiers by value and below alphanumeric ones, those in ASCII order;
// more identifiers higher when all before are equal). Build metadata is ignored.
std::strong_ordering precedence(const Version& a, const Version& b);

// Precedence, then build metadata as the last key: none is lower than some; identifiers compared
// as pre-release identifiers are. Equal only for the same version text.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace mk::semver

/*
 * Parses and orders semantic versions. `parse` splits the text at its first "+" (build metadata
 * after it), then at the first "-" of what is left (pre-release after it), and reads the rest as
 * exactly three dot-separated numbers. Any rejected piece makes the whole result empty.
 * `precedence` and `compare` share one identifier comparison and one list comparison.
 */
#include "core/semver.hpp"

namespace mk::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Rejects empty text, a leading zero on more than one digit ("01") and any non-digit. The check
// before each step refuses a value that might pass 64 bits once it is multiplied by ten and a
// digit is added.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Dot-separated identifiers; `numeric_rule`: a numeric identifier has no leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // Only pre-release identifiers apply `numeric_rule`: "01" fails there, while "0" and "0a1"
    // pass, because the zero rule covers only all-digit identifiers of two or more characters.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // By value: leading zeros (allowed in build metadata) do not count, then the text decides.
    std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // Example: "007" and "7" both shrink to "7" and tie by value, then "007" comes first as text.
    // "0" shrinks to empty, because npos is clamped to the size.
    if (va.size() != vb.size()) return va.size() <=> vb.size();
    if (auto c = va.compare(vb) <=> 0; c != 0) return c;
    return a.compare(b) <=> 0;
  }
  // An all-digit identifier ranks below one with any other character, so "2" < "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared prefix is equal, the longer list is higher: ["alpha"] < ["alpha", "1"].
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before the release itself.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_lists(a.pre, b.pre);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace mk::semver

#include "api/redact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kMaskedString = "\"***\"";

// Keys whose values are card data or an e-mail address, wherever they stand.
constexpr std::array<std::string_view, 6> kPersonalKeys = {"first6",      "last4", "expiry_month",
                                                           "expiry_year", "email", "billing_email"};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_alnum(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The local part of an address: letters, digits, the other atext marks and the dot; bytes of
// non-ASCII characters too.
bool is_local_char(unsigned char c) {
  return is_alnum(c) || c >= 0x80 ||
         std::string_view("!#$%&'*+/=?^_`{|}~.-").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// A domain: letters, digits, "-" and "."; bytes of non-ASCII characters (international names).
bool is_domain_char(unsigned char c) { return is_alnum(c) || c >= 0x80 || c == '-' || c == '.'; }

// Byte ranges [begin, end) of the e-mail addresses in `text`, in order, not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> email_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t from = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > from && is_local_char(static_cast<unsigned char>(text[begin - 1]))) --begin;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_char(static_cast<unsigned char>(text[end]))) ++end;
    // A sentence may end right after the address.
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const std::size_t dot = domain.find('.');
    if (begin == at || dot == std::string_view::npos || dot == 0) continue;
    spans.emplace_back(begin, end);
    from = end;
  }
  return spans;
}

// `text` with its e-mail addresses, and with `digits` its runs of 4 or more digits, as "***".
std::string mask_runs(std::string_view text, bool digits) {
  const auto spans = email_spans(text);
  std::string out;
  out.reserve(text.size());
  auto span = spans.begin();
  std::size_t i = 0;
  while (i < text.size()) {
    if (span != spans.end() && i == span->first) {
      out += kMask;
      i = span->second;
      ++span;
      continue;
    }
    if (digits && is_digit(static_cast<unsigned char>(text[i]))) {
      std::size_t end = i;
      while (end < text.size() && is_digit(static_cast<unsigned char>(text[end])) &&
             (span == spans.end() || end < span->first)) {
        ++end;
      }
      if (end - i >= 4) {
        out += kMask;
      } else {
        out.append(text.substr(i, end - i));
      }
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// The index just past the string token that opens at `open` (a '"'); the end of the text when
// the string is cut short.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The text of a string token with its escapes undone; nothing when it is cut short or malformed.
std::optional<std::string> decoded(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    if (token.size() < 2 || token.back() != '"') return std::nullopt;
    return std::string(token.substr(1, token.size() - 2));
  }
  try {
    const auto value = nlohmann::json::parse(token);
    if (value.is_string()) return value.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

bool is_personal_key(std::string_view token) {
  const auto key = decoded(token);
  return key && std::find(kPersonalKeys.begin(), kPersonalKeys.end(), *key) != kPersonalKeys.end();
}

// A string token masked: an address written with escapes ("bob\u0040x.ru") makes the whole
// string "***"; otherwise the runs inside it.
std::string mask_string_token(std::string_view token, bool digits) {
  if (token.find('\\') != std::string_view::npos) {
    if (const auto text = decoded(token); text && !email_spans(*text).empty()) {
      return std::string(kMaskedString);
    }
  }
  return mask_runs(token, digits);
}

bool followed_by_colon(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i < text.size() && text[i] == ':';
}

// One pass over JSON-shaped text, string by string. In `strict_json` mode only e-mail addresses
// and the personal keys' values are masked; otherwise digit runs too, also outside strings.
std::string mask_scan(std::string_view text, bool strict_json) {
  const bool digits = !strict_json;
  std::string out;
  out.reserve(text.size());
  bool mask_value = false;  // the last key was a personal one and its value has not come yet
  std::size_t plain = 0;    // start of the text between tokens not yet copied
  auto flush = [&](std::size_t end) { out += mask_runs(text.substr(plain, end - plain), digits); };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      flush(i);
      const std::size_t end = string_end(text, i);
      const std::string_view token = text.substr(i, end - i);
      if (followed_by_colon(text, end)) {
        mask_value = is_personal_key(token);
        out += mask_string_token(token, digits);
      } else if (std::exchange(mask_value, false)) {
        out += kMaskedString;
      } else {
        out += mask_string_token(token, digits);
      }
      i = plain = end;
      continue;
    }
    if (mask_value && (c == '-' || is_digit(c))) {
      flush(i);
      std::size_t end = i + 1;
      while (end < text.size() &&
             std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      out += kMaskedString;
      mask_value = false;
      i = plain = end;
      continue;
    }
    // An object, a list or a literal: the strings inside are looked at one by one.
    if (c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n') mask_value = false;
    ++i;
  }
  flush(text.size());
  return out;
}

// Replaces [begin, end) of `text` with "***".
std::string masked_between(std::string_view text, std::size_t begin, std::size_t end) {
  std::string out(text.substr(0, begin));
  out += kMask;
  if (end < text.size()) out.append(text.substr(end));
  return out;
}

}  // namespace

std::string mask_personal(std::string_view text) {
  const std::string valid = utf8::decode_lossy(text);
  return mask_scan(valid, nlohmann::json::accept(valid));
}

std::string mask_reader_message(std::string_view message) {
  for (const std::string_view prefix :
       {std::string_view("invalid type: "), std::string_view("invalid value: ")}) {
    if (!message.starts_with(prefix)) continue;
    const std::string_view rest = message.substr(prefix.size());
    if (rest.starts_with("string \"")) {
      // The reader quotes with "\" and "\\" escaped.
      const std::size_t begin = prefix.size() + 8;
      std::size_t end = begin;
      while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
      return masked_between(message, begin, std::min(end, message.size()));
    }
    for (const std::string_view kind :
         {std::string_view("integer `"), std::string_view("floating point `")}) {
      if (!rest.starts_with(kind)) continue;
      const std::size_t begin = prefix.size() + kind.size();
      return masked_between(message, begin, std::min(message.find('`', begin), message.size()));
    }
    return std::string(message);
  }
  constexpr std::string_view kVariant = "unknown variant `";
  if (message.starts_with(kVariant)) {
    const std::size_t begin = kVariant.size();
    std::size_t end = message.find("`, ", begin);
    return masked_between(message, begin, std::min(end, message.size()));
  }
  return std::string(message);
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace mk::api

#include "core/json_any.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

namespace mk::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Writes the canonical text of one JSON value whose text the reader has already checked (syntax,
// escapes, numbers in range, nesting), straight from that text: no tree is built. The one fault
// left to find is a string that is not UTF-8; `write` then returns false.
//
// The output is byte for byte what nlohmann's compact dump of the parsed tree gives (the tree
// this type held before): its string escapes, its integer and float kinds and its float digits.
class Canonical {
 public:
  explicit Canonical(std::string_view text) : t_(text) {}

  bool write(std::string& out) { return value(out); }

 private:
  void skip_space() {
    while (pos_ < t_.size() && is_space(t_[pos_])) ++pos_;
  }

  bool value(std::string& out) {
    skip_space();
    const char c = t_[pos_];
    switch (c) {
      case 'n':
        out += "null";
        pos_ += 4;
        return true;
      case 't':
        out += "true";
        pos_ += 4;
        return true;
      case 'f':
        out += "false";
        pos_ += 5;
        return true;
      case '"':
        return string(out);
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        number(out);
        return true;
    }
  }

  // The string's decoded bytes: a view of the text when it holds no escape, else `scratch`.
  bool decode_string(std::string& scratch, std::string_view& decoded) {
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    while (t_[pos_] != '"' && t_[pos_] != '\\') ++pos_;
    if (t_[pos_] == '"') {
      decoded = t_.substr(start, pos_ - start);
      ++pos_;
      return utf8::is_valid(decoded);
    }
    scratch.assign(t_.substr(start, pos_ - start));
    while (true) {
      const char c = t_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c != '\\') {
        scratch.push_back(c);
        ++pos_;
        continue;
      }
      const char e = t_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'b':
          scratch.push_back('\b');
          break;
        case 'f':
          scratch.push_back('\f');
          break;
        case 'n':
          scratch.push_back('\n');
          break;
        case 'r':
          scratch.push_back('\r');
          break;
        case 't':
          scratch.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            pos_ += 2;  // the checked text holds the low half next
            cp = ((cp - 0xD800) << 10) + (hex4() - 0xDC00) + 0x10000;
          }
          utf8::append(scratch, cp);
          break;
        }
        default:  // '"', '\\', '/'
          scratch.push_back(e);
      }
    }
    decoded = scratch;
    return utf8::is_valid(decoded);
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_value(t_[pos_++]));
    return v;
  }

  bool string(std::string& out) {
    std::string_view decoded;
    if (!decode_string(scratch_, decoded)) return false;
    append_string(out, decoded);
    return true;
  }

  bool array(std::string& out) {
    ++pos_;
    out.push_back('[');
    skip_space();
    if (t_[pos_] == ']') {
      ++pos_;
      out.push_back(']');
      return true;
    }
    while (true) {
      if (!value(out)) return false;
      skip_space();
      if (t_[pos_++] == ']') break;
      out.push_back(',');
    }
    out.push_back(']');
    return true;
  }

  // Members sorted by the bytes of their keys; of a key given twice the last value stays.
  bool object(std::string& out) {
    struct Member {
      std::string key;
      std::string value;
    };
    std::vector<Member> members;
    ++pos_;
    skip_space();
    if (t_[pos_] == '}') {
      ++pos_;
      out += "{}";
      return true;
    }
    while (true) {
      skip_space();
      std::string scratch;
      std::string_view key;
      if (!decode_string(scratch, key)) return false;
      Member m{std::string(key), {}};
      skip_space();
      ++pos_;  // ':'
      if (!value(m.value)) return false;
      members.push_back(std::move(m));
      skip_space();
      if (t_[pos_++] == '}') break;
    }
    // Stable: among equal keys the later member sorts last and is the one kept.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (!first) out.push_back(',');
      first = false;
      append_string(out, members[i].key);
      out.push_back(':');
      out += members[i].value;
    }
    out.push_back('}');
    return true;
  }

  // An integer within the unsigned or signed 64-bit range keeps its digits ("-0" is the integer
  // 0); any other number is a double in the writer's float form.
  void number(std::string& out) {
    const std::size_t start = pos_;
    const bool negative = t_[pos_] == '-';
    if (negative) ++pos_;
    bool is_float = false;
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        is_float = true;
        ++pos_;
      } else {
        break;
      }
    }
    const std::string_view token = t_.substr(start, pos_ - start);
    if (!is_float) {
      const std::string_view digits = token.substr(negative ? 1 : 0);
      if (negative) {
        std::int64_t v = 0;
        const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
        if (res.ec == std::errc()) {
          append_integer(out, v);
          return;
        }
      } else {
        std::uint64_t v = 0;
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (res.ec == std::errc()) {
          out.append(digits);
          return;
        }
      }
    }
    double d = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), d);
    if (res.ec != std::errc()) {
      // Beyond the range of from_chars (the reader has refused overflow, so an underflow): take
      // strtod's value, as the tree's parser did.
      const std::string copy(token);
      d = std::strtod(copy.c_str(), nullptr);
    }
    append_double(out, d);
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  std::string scratch_;
};

std::string canonical(const nlohmann::json& value) {
  // nlohmann::json keeps objects in a std::map (ascending keys, last value wins) and numbers in
  // their integer or float kind, so its compact dump is the canonical text.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

AnyValue AnyValue::from_json(const nlohmann::json& value) { return AnyValue(canonical(value)); }

ReadResult<AnyValue> AnyValue::parse(std::string_view text) { return read_value<AnyValue>(text); }

nlohmann::json AnyValue::to_json() const { return nlohmann::json::parse(text_); }

// Counts the top-level commas of the canonical text (no white space; strings skipped).
std::size_t AnyValue::array_size() const {
  if (!is_array() || text_ == "[]") return 0;
  std::size_t count = 1;
  int depth = 0;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c == '"') {
      for (++i; text_[i] != '"'; ++i)
        if (text_[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++count;
    }
  }
  return count;
}

void Codec<AnyValue>::read(Reader& r, AnyValue& out) {
  const std::string_view text = r.read_raw_text();
  std::string canonical_text;
  canonical_text.reserve(text.size());
  if (!Canonical(text).write(canonical_text)) r.fail_invalid_code_point();
  out = AnyValue(std::move(canonical_text));
}

nlohmann::ordered_json Codec<AnyValue>::write(const AnyValue& v) {
  return nlohmann::ordered_json::parse(v.text());
}

void Codec<AnyValue>::append(std::string& out, const AnyValue& v) { out += v.text(); }

}  // namespace mk::json

/*
 * A JSON reader that parses straight from text with a cursor, for typed decoding, plus the writers
 * and message helpers around it. Reader methods advance pos_ and throw ReadFailure carrying a
 * line, a column and a syntax flag; detail::to_read_error turns that, or any std::exception, into
 * a ReadError whose text() adds the place. Nesting is limited through depth_left_: open and
 * read_variant call enter, close and fail_container call leave, and skip applies the same limit
 * without recursing. append_string, append_double and dump_compact write the same bytes as
 * nlohmann's compact dump, while format_double lays out numbers for the reader's messages.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace mk::json {

// A number as the text wrote it: a whole number without fraction or exponent stays an integer
// (u64 when not negative, i64 when negative); anything else, and a whole number too large for
// those, is a double.
struct Reader::Number {
  // Which field holds the value: only u, only i or only f is meaningful, chosen by parse_number.
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  // The form used in invalid type and invalid value messages, e.g. "integer `300`", "integer `-3`"
  // or "floating point `1.5`".
  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned:
        return fmt::format("integer `{}`", u);
      case Kind::Signed:
        return fmt::format("integer `{}`", i);
      case Kind::Float:
        break;
    }
    return fmt::format("floating point `{}`", format_double(f));
  }
};

namespace {

// Syntax failures with these texts are thrown through fail_syntax, so labelled_text prefixes them
// with "parse error: ".
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Only JSON's four whitespace bytes count; a form feed or other byte between tokens fails as an
// unexpected value.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte; hex_escape checks for it after reading all four digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the leading digit of a number's text ("123.4" 2, "0.05" -2, "1e400" 400),
// saturated; only its sign matters to the caller.
long decimal_magnitude(std::string_view number) {
  // The sign has no effect on the magnitude; parse_number has already checked the text's form, so
  // what remains is digits, a point and an exponent.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool minus = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      minus = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Saturates at 100000, so an exponent with hundreds of digits cannot overflow a long; only the
    // sign of the result is used.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    if (minus) exponent = -exponent;
  }
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  // parse_number rejects leading zeros, so a whole part other than "0" starts with a nonzero
  // digit: "123.4" gives 3 - 1 = 2, and "1e400" gives 0 + 400.
  if (whole != "0") return static_cast<long>(whole.size()) - 1 + exponent;
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const std::size_t first = fraction.find_first_not_of('0');
  // A zero mantissa counts as tiny, so the caller rounds it to zero instead of refusing it.
  if (first == std::string_view::npos) return -100000L;
  // "0.05" has its first nonzero digit at fraction index 1, giving -2; "0.05e3" gives -2 + 3 = 1.
  return -static_cast<long>(first) - 1 + exponent;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // Examples: {"a"} gives "`a`", {"a","b"} gives "`a` or `b`", and three or more names give "one
  // of `a`, `b`, `c`".
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> names) {
  // An empty list of names gives "there are no variants" instead of an empty "expected" clause.
  if (names.empty()) {
    return fmt::format("unknown variant {}, there are no variants", backtick_quote_prefix(name));
  }
  return fmt::format("unknown variant {}, expected {}", backtick_quote_prefix(name), one_of(names));
}

}  // namespace

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Only syntax failures get the label; type and value failures read as plain text.
std::string ReadError::labelled_text() const { return syntax ? "parse error: " + text() : text(); }

std::string invalid_type_message(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value_message(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

// Shortest digits that read back as the same double, laid out as the reader's messages show
// numbers: plain decimal between 1e-5 and 1e16 (always with a fraction part), exponent outside.
std::string format_double(double value) {
  // NaN is the only value that differs from itself.
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // e.g. 1234.5 as "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  // Only the significand digits are kept, without the point: "1.2345e+03" gives "12345".
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  // from_chars for int accepts a leading '-', so "e-07" reads as -7 once a '+' has been removed.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5: the digits are "12345" (length 5) and exp10 is 3, so k = -1 and kk = 4. That is
  // the second branch, which gives "1234.5".
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // Whole numbers with up to 16 digits: 100.0 has digits "1" and k = 2, so it prints as "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  // Indent -1 is the compact form, with no escaping of non-ASCII; invalid UTF-8 is replaced with
  // U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Where this string's output begins, so the invalid-UTF-8 path can discard what was already
  // appended.
  const std::size_t mark = out.size();
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Plain bytes are copied in runs; a run is flushed only before an escape and at the end.
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    // Valid multibyte sequences are skipped over whole and copied unescaped as part of the run.
    if (c >= 0x80) {
      const utf8::Step step = utf8::step(p + i, n - i);
      if (!step.valid) {
        // Rare: the tree writer's own repair, so that the bytes stay the same.
        out.resize(mark);
        out += nlohmann::json(std::string(text))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      i += step.length;
      continue;
    }
    // Printable ASCII other than quote and backslash needs no escape, including 0x7F.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Flushes the plain run before writing the escape for byte i.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    // The escaped byte is consumed, and the next run starts right after it.
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  // Non-finite values have no JSON number form and are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The tree writer's own digits (Grisu2 with its layout), so that the bytes stay the same.
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

bool Definitions::claim(std::string_view name, const void* owner) {
  // The first claim of a name records its owner and returns true.
  const auto [it, inserted] = owners_.emplace(std::string(name), owner);
  if (inserted) return true;
  // The same name from another owner is a conflict that is refused by throwing; the same owner
  // again just gets false.
  if (it->second != owner) {
    throw std::logic_error(fmt::format("two records or enumerations are named {}", name));
  }
  return false;
}

nlohmann::ordered_json describe_integer(std::string_view name, std::string min, std::string max) {
  // An ordered object, so its keys are written as kind, name, min, max in that order. The bounds
  // arrive as text.
  return {{"kind", "integer"}, {"name", name}, {"min", std::move(min)}, {"max", std::move(max)}};
}

std::string Codec<nlohmann::json>::debug(const nlohmann::json& v) {
  // The same compact dump with replacement as the writers above, so an invalid byte in a value
  // never throws here.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Codec<nlohmann::json>::append(std::string& out, const nlohmann::json& v) {
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// e.g. "invalid length 2, expected struct Point with 3 elements".
std::string invalid_length_message(std::size_t length, std::string_view record, std::size_t count) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", length, record,
                     count);
}

ReadError to_read_error(const ReadFailure& failure) {
  return ReadError{failure.message, failure.line, failure.column, failure.syntax};
}

// Carries no place (line and column 0), so text() shows only the exception's message.
ReadError to_read_error(const std::exception& e) { return ReadError{e.what(), 0, 0}; }

}  // namespace detail

// --- Reader: places and failures -------------------------------------------------------------

void Reader::fail_at(std::size_t index, std::string message, bool syntax) const {
  // The *_at_next variants may point one past the end; clamping keeps the substring in range.
  index = std::min(index, text_.size());
  const std::string_view before = text_.substr(0, index);
  const auto last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  // Counts the newlines before the failing line's start, giving a 1-based line number; the column
  // is a byte count from that start.
  for (std::size_t i = 0; i < line_start; ++i)
    if (before[i] == '\n') ++line;
  // The column counts bytes from the line start, so the pos_ + 1 used by the *_at_next variants
  // gives the current byte's 1-based column: in "ab", a failure at 'b' through fail_at_next
  // reports column 2.
  throw ReadFailure{std::move(message), line, index - line_start, syntax};
}

void Reader::fail(std::string message) const { fail_at(pos_, std::move(message)); }

void Reader::fail_at_next(std::string message) const { fail_at(pos_ + 1, std::move(message)); }

void Reader::fail_syntax(std::string_view message) const {
  fail_at(pos_, std::string(message), true);
}

void Reader::fail_syntax_at_next(std::string_view message) const {
  fail_at(pos_ + 1, std::string(message), true);
}

// --- Reader: bytes ----------------------------------------------------------------------------

std::optional<char> Reader::peek() const {
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Consumes the whitespace for good: pos_ stays at the next token, so a later fail reports from
// there.
std::optional<char> Reader::peek_after_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return peek();
}

std::optional<char> Reader::next_char() {
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_++];
}

void Reader::expect_ident(std::string_view rest) {
  // The caller has already taken the first letter. "nul" at the end of the text fails with EOF,
  // while "nulx" fails with expected ident, located after the x.
  for (char expected : rest) {
    const auto c = next_char();
    if (!c) fail_syntax(kEofValue);
    if (*c != expected) fail_syntax(kExpectedIdent);
  }
}

void Reader::enter() {
  // Each open level counts depth_left_ down, and the enter that brings it to zero fails.
  if (--depth_left_ == 0) fail_syntax_at_next(kRecursionLimit);
}

// --- Reader: strings --------------------------------------------------------------------------

std::uint16_t Reader::hex_escape() {
  // Fewer than four bytes remain: the cursor moves to the end, so the EOF failure reports the end
  // of the text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_syntax(kEofString);
  }
  int value = 0;
  bool ok = true;
  // All four digits are read before the check, so a bad digit reports its failure after the whole
  // escape.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    // A non-hex digit adds 0 only so the loop can finish; the value is thrown away once ok is
    // false.
    value = value * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) fail_syntax(kInvalidEscape);
  return static_cast<std::uint16_t>(value);
}

// After the backslash. `out` is null when the text is only checked.
void Reader::parse_escape(std::string* out) {
  const auto c = next_char();
  if (!c) fail_syntax(kEofString);
  char plain = 0;
  switch (*c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      // Any other letter after the backslash, such as \x or \a, fails.
      fail_syntax(kInvalidEscape);
  }
  if (plain != 0) {
    if (out) out->push_back(plain);
    return;
  }
  const std::uint16_t first = hex_escape();
  std::uint32_t cp = first;
  // A low surrogate cannot begin a pair.
  if (first >= 0xDC00 && first <= 0xDFFF) fail_syntax(kLoneSurrogate);
  if (first >= 0xD800 && first <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      const auto p = peek();
      if (!p) fail_syntax_at_next(kEofString);
      // The byte is consumed before it is compared, so a wrong byte's failure is reported after
      // it.
      eat();
      if (*p != want) fail_syntax(kEndOfHexEscape);
    }
    const std::uint16_t second = hex_escape();
    if (second < 0xDC00 || second > 0xDFFF) fail_syntax(kLoneSurrogate);
    cp = ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000;
  }
  // out is null while skipping, so checked-only strings decode their escapes but keep nothing.
  if (out) utf8::append(*out, cp);
}

// After the opening quote; up to and including the closing one.
std::string Reader::parse_string_body(bool keep) {
  std::string out;
  std::size_t run_start = pos_;
  while (true) {
    if (pos_ >= text_.size()) fail_syntax(kEofString);
    const char c = text_[pos_];
    if (c == '"') {
      // The last plain run is copied at the closing quote, so unescaped text is appended in one
      // piece.
      if (keep) out.append(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      // UTF-8 is checked on the decoded result, and only when kept, so skipped strings pass
      // invalid bytes; read_raw relies on a second parse for those.
      if (keep && !utf8::is_valid(out)) fail_syntax(kInvalidCodePoint);
      return out;
    }
    if (c == '\\') {
      if (keep) out.append(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      parse_escape(keep ? &out : nullptr);
      run_start = pos_;
      continue;
    }
    // A raw byte below 0x20 cannot appear inside a string. pos_ is advanced first, so the column
    // points at that byte. Bytes of 0x80 and above pass here unchecked.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      fail_syntax(kControlCharacter);
    }
    ++pos_;
  }
}

// --- Reader: numbers --------------------------------------------------------------------------

// After a leading '-' (taken by the caller) or at the first digit.
Reader::Number Reader::parse_number(bool negative) {
  // The span starts at the '-', so from_chars sees the sign.
  const std::size_t start = negative ? pos_ - 1 : pos_;
  const auto first = next_char();
  if (!first) fail_syntax(kEofValue);
  if (!is_digit(*first)) fail_syntax(kInvalidNumber);

  std::uint64_t significand = static_cast<std::uint64_t>(*first - '0');
  bool overflow = false;
  // A leading zero cannot be followed by another digit, so "012" fails at the '1'.
  if (*first == '0') {
    if (auto p = peek(); p && is_digit(*p)) fail_syntax_at_next(kInvalidNumber);
  } else {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      // Tests significand * 10 + digit > max without overflowing. Later digits are still consumed,
      // and the number turns into a double: 18446744073709551616 (2^64) reads as floating point.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  }

  bool is_float = overflow;
  if (auto p = peek(); p && *p == '.') {
    is_float = true;
    eat();
    bool any = false;
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      any = true;
      eat();
    }
    // "1." needs fraction digits: a following byte makes it an invalid number, and the end of the
    // text makes it EOF.
    if (!any) {
      if (peek()) fail_syntax_at_next(kInvalidNumber);
      fail_syntax_at_next(kEofValue);
    }
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    is_float = true;
    eat();
    if (auto s = peek(); s && (*s == '+' || *s == '-')) {
      eat();
    }
    const auto d = next_char();
    if (!d) fail_syntax(kEofValue);
    // The exponent needs at least one digit after the optional sign: "1e" fails with EOF, and
    // "1ex" as an invalid number.
    if (!is_digit(*d)) fail_syntax(kInvalidNumber);
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      eat();
    }
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes beyond the i64 range are read as doubles.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // -0 has no i64 form different from 0 and becomes -0.0. A magnitude of 2^63 maps to INT64_MIN
    // without negating it, since 2^63 does not fit in i64. 2^63 + 1 and above become doubles.
    if (significand != 0 && significand <= kMinMagnitude) {
      n.kind = Number::Kind::Signed;
      n.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  const std::string_view span = text_.substr(start, pos_ - start);
  // Reads the whole span, sign included, as one double, so integers that took the float path parse
  // the same way.
  const auto res = std::from_chars(span.data(), span.data() + span.size(), n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Tiny magnitudes round to zero; huge ones are refused.
    if (decimal_magnitude(span) > 0) fail_syntax(kNumberOutOfRange);
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// --- Reader: values ---------------------------------------------------------------------------

// The invalid-type error for the value that stands next (taken first when it is a scalar).
void Reader::fail_invalid_type(std::string_view expected) {
  // The end of the text reads as '\0', which goes to the expected value failure.
  const auto p = peek();
  const char c = p ? *p : '\0';
  std::string unexpected;
  switch (c) {
    case 'n':
      // Scalars are consumed, so the failure is reported after them; for "[" and "{" nothing is
      // consumed, and the message names a sequence or a map.
      eat();
      expect_ident("ull");
      unexpected = "null";
      break;
    case 't':
      eat();
      expect_ident("rue");
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      expect_ident("alse");
      unexpected = "boolean `false`";
      break;
    case '-':
      eat();
      // The number is fully parsed for its description, so a malformed number fails as a syntax
      // error before any type error: expecting a string, the text 42 gives "invalid type: integer
      // `42`, expected a string".
      unexpected = parse_number(true).describe();
      break;
    case '"':
      eat();
      unexpected = "string " + debug_quote_prefix(parse_string_body(true));
      break;
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (is_digit(c)) {
        unexpected = parse_number(false).describe();
        break;
      }
      fail_syntax_at_next(kExpectedValue);
  }
  fail(invalid_type_message(unexpected, expected));
}

bool Reader::take_null() {
  // nullopt never equals 'n', so at the end of the text this returns false without failing; a
  // value that is not null is left unconsumed.
  if (peek_after_space() != 'n') return false;
  eat();
  expect_ident("ull");
  return true;
}

std::string Reader::read_string(std::string_view expected) {
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(kEofValue);
  if (*p != '"') fail_invalid_type(expected);
  eat();
  return parse_string_body(true);
}

bool Reader::read_bool(std::string_view expected) {
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(kEofValue);
  if (*p == 't') {
    eat();
    expect_ident("rue");
    return true;
  }
  if (*p == 'f') {
    eat();
    expect_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

Reader::Number Reader::read_number(std::string_view expected) {
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(kEofValue);
  if (*p != '-' && !is_digit(*p)) fail_invalid_type(expected);
  // p is a copy of the byte, so it still reads '-' after the eat and tells parse_number the sign.
  if (*p == '-') eat();
  return parse_number(*p == '-');
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const Number n = read_number(expected);
  // Doubles are the wrong type, not the wrong value: 1.0 fails even when max allows 1.
  if (n.kind == Number::Kind::Float) fail(invalid_type_message(n.describe(), expected));
  // Negative numbers and numbers above max are values out of range: with max 255, 300 gives
  // "invalid value: integer `300`, expected ...".
  if (n.kind == Number::Kind::Signed || n.u > max) {
    fail(invalid_value_message(n.describe(), expected));
  }
  return n.u;
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const Number n = read_number(expected);
  if (n.kind == Number::Kind::Float) fail(invalid_type_message(n.describe(), expected));
  if (n.kind == Number::Kind::Unsigned) {
    // A non-negative number only needs the upper bound.
    if (n.u > static_cast<std::uint64_t>(max)) fail(invalid_value_message(n.describe(), expected));
    return static_cast<std::int64_t>(n.u);
  }
  if (n.i < min || n.i > max) fail(invalid_value_message(n.describe(), expected));
  return n.i;
}

double Reader::read_double(std::string_view expected) {
  const Number n = read_number(expected);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Integers are accepted and converted; u64 values above 2^53 may round to the nearest
      // double.
      return static_cast<double>(n.u);
    case Number::Kind::Signed:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      break;
  }
  return n.f;
}

nlohmann::json Reader::read_raw() {
  peek_after_space();
  const std::size_t start = pos_;
  // skip(true) checks the structure and the depth limit but not the UTF-8 inside strings; the
  // parse below covers that.
  skip(true);
  // Exceptions are off, so a failure comes back as a discarded value instead of throwing.
  auto value = nlohmann::json::parse(text_.substr(start, pos_ - start), nullptr, false);
  // Only invalid UTF-8 inside a string gets past the check above.
  if (value.is_discarded()) fail_syntax(kInvalidCodePoint);
  return value;
}

std::string_view Reader::read_raw_text() {
  peek_after_space();
  const std::size_t start = pos_;
  skip(true);
  // A view into the reader's text, with the depth limit applied but the UTF-8 inside strings
  // unchecked.
  return text_.substr(start, pos_ - start);
}

void Reader::fail_invalid_code_point() const { fail_syntax(kInvalidCodePoint); }

// Skipped values are not counted against depth_left_, so any nesting is accepted.
void Reader::skip_value() { skip(false); }

std::string_view Reader::skip_value_text() {
  peek_after_space();
  const std::size_t start = pos_;
  skip(false);
  return text_.substr(start, pos_ - start);
}

// Checks one value without keeping it. Nesting is followed with a stack, not recursion, so
// any depth is safe; `count_depth` applies the nesting limit of kept values.
void Reader::skip(bool count_depth) {
  // A stack of open brackets, one byte per level, in place of recursion.
  std::string frames;  // '[' or '{' per open container
  while (true) {
    const auto p = peek_after_space();
    if (!p) fail_syntax_at_next(kEofValue);
    // After a value, a comma or a closer may follow. After an opener, only a closer (an empty
    // container) or a first element may follow.
    bool accept_comma = true;
    switch (*p) {
      case 'n':
        eat();
        expect_ident("ull");
        break;
      case 't':
        eat();
        expect_ident("rue");
        break;
      case 'f':
        eat();
        expect_ident("alse");
        break;
      case '"':
        eat();
        parse_string_body(false);
        break;
      case '-':
        eat();
        parse_number(true);
        break;
      case '[':
      case '{':
        // Counts the open frames against depth_left_, so the failure comes at the same depth where
        // enter() would fail.
        if (count_depth && depth_left_ - static_cast<int>(frames.size()) <= 1) {
          fail_syntax_at_next(kRecursionLimit);
        }
        eat();
        frames.push_back(*p);
        accept_comma = false;
        break;
      default:
        if (!is_digit(*p)) fail_syntax_at_next(kExpectedValue);
        parse_number(false);
    }
    // Close what ends here; stop before the next element (or key) of the innermost container.
    while (true) {
      if (frames.empty()) return;
      const char frame = frames.back();
      const auto q = peek_after_space();
      if (!q) fail_syntax_at_next(frame == '[' ? kEofList : kEofObject);
      // A comma after a value is consumed, and the outer loop reads the next element, or, in an
      // object, the next key.
      if (accept_comma && *q == ',') {
        eat();
        break;
      }
      // A closed container is itself a value, so the container around it may take a comma or close
      // too: "[[1]]" closes both here.
      if (*q == (frame == '[' ? ']' : '}')) {
        eat();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      // A value followed by something other than a comma or the closer: "[1 2]" fails at the 2.
      if (accept_comma) {
        fail_syntax_at_next(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
      // Just after an opener, anything but the closer is left for the outer loop to read as a
      // first element; "[,1]" then fails as an expected value.
      break;
    }
    // Runs after an opener and after each comma, so every object member starts with a string key
    // and a colon.
    if (frames.back() == '{') {
      const auto k = peek_after_space();
      if (!k) fail_syntax_at_next(kEofObject);
      if (*k != '"') fail_syntax_at_next(kKeyMustBeString);
      eat();
      parse_string_body(false);
      colon();
    }
  }
}

std::size_t Reader::find_variant(std::span<const std::string_view> names,
                                 const std::string& name) const {
  // A linear search by exact bytes; the index is the position in names.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  fail(unknown_variant_message(name, names));
}

std::size_t Reader::read_variant_name(std::span<const std::string_view> names) {
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(kEofValue);
  // Only the plain string form is accepted here; an object fails as an invalid type.
  if (*p != '"') fail_invalid_type("a string");
  eat();
  return find_variant(names, parse_string_body(true));
}

std::size_t Reader::read_variant(std::span<const std::string_view> names) {
  auto find = [&](const std::string& name) { return find_variant(names, name); };
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(kEofValue);
  // Either "Name", or an object with one member whose value is null: {"Name": null}.
  if (*p == '"') {
    eat();
    return find(parse_string_body(true));
  }
  if (*p != '{') fail_syntax_at_next(kExpectedValue);
  // The one-member object counts as a nesting level while it is open.
  enter();
  eat();
  const auto k = peek_after_space();
  if (!k) fail_syntax_at_next(kEofValue);
  if (*k != '"') fail_invalid_type("variant identifier");
  eat();
  const std::size_t index = find(parse_string_body(true));
  colon();
  const auto u = peek_after_space();
  if (!u) fail_syntax_at_next(kEofValue);
  // The member's value must be null; any other value fails as an invalid type against "unit".
  if (*u != 'n') fail_invalid_type("unit");
  eat();
  expect_ident("ull");
  leave();
  const auto end = peek_after_space();
  if (!end) fail_syntax(kEofObject);
  // After the null only '}' may follow, so a second member fails as an expected value.
  if (*end != '}') fail_syntax(kExpectedValue);
  eat();
  return index;
}

// --- Reader: containers -----------------------------------------------------------------------

char Reader::open(std::string_view expected, bool object_allowed, bool array_allowed) {
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(kEofValue);
  // Returns the opener that was found, which the caller passes to close(); a container of the
  // wrong kind fails as an invalid type, e.g. a sequence where only an object is allowed.
  if ((*p == '{' && object_allowed) || (*p == '[' && array_allowed)) {
    enter();
    eat();
    return *p;
  }
  fail_invalid_type(expected);
}

// The caller sets first to true before its loop. False means the closer is next; it is left for
// close() to consume.
bool Reader::next_item(bool& first, char closer, std::string_view eof_message,
                       std::string_view missing_comma_message) {
  auto p = peek_after_space();
  if (!p) fail_syntax_at_next(eof_message);
  if (*p == closer) return false;
  // A comma is required between items but not before the first; "[1 2]" fails with the
  // missing-comma message.
  if (*p == ',' && !first) {
    eat();
    p = peek_after_space();
  } else if (!first) {
    fail_syntax_at_next(missing_comma_message);
  }
  first = false;
  if (!p) fail_syntax_at_next(kEofValue);
  // A comma right before the closer is refused: "[1,]" fails as a trailing comma.
  if (*p == closer) fail_syntax_at_next(kTrailingComma);
  return true;
}

bool Reader::next_key(bool& first, std::string& key) {
  if (!next_item(first, '}', kEofObject, kExpectedObjectCommaOrEnd)) return false;
  if (peek_after_space() != '"') fail_syntax_at_next(kKeyMustBeString);
  eat();
  // Only the key is read; the caller calls colon() before reading its value.
  key = parse_string_body(true);
  return true;
}

void Reader::colon() {
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(kEofObject);
  if (*p != ':') fail_syntax_at_next(kExpectedColon);
  eat();
}

bool Reader::next_element(bool& first) {
  return next_item(first, ']', kEofList, kExpectedListCommaOrEnd);
}

void Reader::close(char open_char) {
  // Reached once the caller has read all the items it wanted, so the level is released before
  // checking what follows.
  leave();
  const char closer = open_char == '[' ? ']' : '}';
  const auto p = peek_after_space();
  if (!p) fail_syntax_at_next(open_char == '[' ? kEofList : kEofObject);
  if (*p == closer) {
    eat();
    return;
  }
  // The caller stopped before the closer. For an object a comma is always a trailing comma. For an
  // array, a comma then the closer is a trailing comma, and "[1,2]" read as a one-element record
  // fails at the 2 with trailing characters.
  if (*p == ',') {
    if (open_char == '{') fail_syntax_at_next(kTrailingComma);
    eat();
    if (peek_after_space() == closer) fail_syntax_at_next(kTrailingComma);
  }
  fail_syntax_at_next(kTrailingCharacters);
}

void Reader::fail_container(char open_char, std::string message) {
  // Moves past the closer, or past an array's comma, so the failure is reported after it and not
  // at the container's last item.
  leave();
  const char closer = open_char == '[' ? ']' : '}';
  const auto p = peek_after_space();
  if (p == closer) {
    eat();
  } else if (p == ',' && open_char == '[') {
    eat();
    peek_after_space();
  }
  fail(std::move(message));
}

void Reader::finish() {
  // Anything but whitespace after the top-level value fails, e.g. "1 2".
  if (peek_after_space()) fail_syntax_at_next(kTrailingCharacters);
}

}  // namespace mk::json

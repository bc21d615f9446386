// core/utf8.hpp: the one UTF-8 check of the code base, its lossy repair, the decoder of one
// character and the encoder.
//
// Valid means well-formed: no overlong forms, no surrogates, nothing above U+10FFFF.
//
// Nothing here allocates except `decode_lossy` and `append`, so the crash hook may use the rest
// from a signal handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mk::utf8 {

// One step through UTF-8 text: either a whole valid character of `length` bytes, or an invalid
// sequence whose `length` bytes (the maximal subpart, at least one) make one U+FFFD.
struct Step {
  bool valid;
  std::size_t length;
};

// The step at `p`, which holds `n` bytes (at least one).
inline Step step(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {true, 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return {false, i};
    const unsigned char b = p[i];
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return {false, i};
  }
  return {true, need + 1};
}

inline bool is_valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const Step s = step(p + i, text.size() - i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

// The text with every invalid sequence replaced by U+FFFD.
inline std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step s = step(p + i, bytes.size() - i);
    if (s.valid) {
      out.append(bytes.data() + i, s.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += s.length;
  }
  return out;
}

// The character at byte `i` of `text`, moving `i` past it; an invalid sequence reads as U+FFFD and
// is passed over as `step` measures it. `i` must be below `text.size()`.
inline char32_t next(std::string_view text, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const Step s = step(p, text.size() - i);
  i += s.length;
  if (!s.valid) return 0xFFFD;
  if (s.length == 1) return p[0];
  char32_t cp = p[0] & (s.length == 2 ? 0x1F : s.length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < s.length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

// Unicode's White_Space property.
inline bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without Unicode white space at either end (a view into it).
inline std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (is_white_space(next(text, i))) continue;
    if (begin == text.size()) begin = at;
    end = i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// The number of characters in `text`; an invalid sequence counts as the one U+FFFD it reads as.
inline std::size_t length(std::string_view text) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) next(text, i);
  return chars;
}

// Appends the UTF-8 form of `cp` (the caller keeps it at most U+10FFFF).
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace mk::utf8

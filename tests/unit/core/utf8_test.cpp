// Decoding one character at a time, and the white-space property the text rules use.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace mk::utf8 {
namespace {

// Collects every code point by calling next until the index reaches the end. next has to move i
// forward on every call, broken input included, or this loop never ends.
std::u32string decode_all(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

TEST(Utf8Next, DecodesCharactersAndReplacesBrokenSequences) {
  struct Row {
    const char* name;
    std::string text;
    std::u32string want;
  };
  // The counts in the want column tell the rules apart. A sequence cut short yields one U+FFFD for
  // the whole fragment. Each byte of an overlong form, a surrogate or a value above U+10FFFF
  // yields its own. A following ASCII byte is never swallowed.
  const Row rows[] = {
      {"ascii", "ab", U"ab"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x99", U"\u00E9\u20AC\U0001F399"},
      {"lone continuation byte", "a\x80z", U"a\uFFFDz"},
      {"cut short at the end", "a\xE2\x82", U"a\uFFFD"},
      {"cut short before ascii", "\xE2\x82z", U"\uFFFDz"},
      {"overlong form", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead byte", "\xFFz", U"\uFFFDz"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decode_all(r.text), r.want);
    std::string back;
    // Re-encoding the expected code points with append must give exactly the bytes decode_lossy
    // returns, so both paths replace broken input in the same places.
    for (char32_t c : r.want) append(back, c);
    EXPECT_EQ(back, decode_lossy(r.text));  // the same replacement as the lossy repair
  }
}

TEST(Utf8WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // U+FFFD and the zero-width and format characters here are outside the property, even where they
  // look blank.
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\u0000', U'\uFFFD', U'\u2060'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

// length counts characters, not bytes: the middle row keeps three characters taking six bytes, and
// a lone invalid byte left after trimming counts as one character.
TEST(Utf8Trim, DropsWhiteSpaceAtBothEndsAndCountsCharacters) {
  struct Row {
    const char* name;
    std::string_view text;
    std::string_view kept;
    std::size_t chars;
  };
  const Row rows[] = {
      {"empty", "", "", 0},
      {"only white space", " \t\n\u3000", "", 0},
      {"ASCII around", "  a b  ", "a b", 3},
      {"no-break and ideographic spaces", "\u00A0\u041F\u0440\u0438\u3000", "\u041F\u0440\u0438",
       3},
      {"zero-width space is kept", "\u200Bx", "\u200Bx", 2},
      {"an invalid byte is one character", " \xFFz ", "\xFFz", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(trim_white_space(r.text), r.kept);
    EXPECT_EQ(length(trim_white_space(r.text)), r.chars);
  }
}

}  // namespace
}  // namespace mk::utf8

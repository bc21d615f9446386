// The direct text writer and the canonical text of "any JSON value": both must give exactly the
// bytes of the tree writer they replace (nlohmann's compact dump), and AnyValue's reader must fail
// with the tree reader's errors at the same places.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_any.hpp"

namespace mk::json {
namespace {

enum class Tone { Low, High };
// High's JSON name contains a quote, so both writers must escape enum names.
MK_ENUM(Tone, MK_VARIANT(Low, "low"), MK_VARIANT(High, "hi\"gh"))

struct Inner {
  std::optional<std::string> note;
  std::vector<double> values;
};
// note is left out of the written text while empty, and values may be missing when read.
MK_RECORD(Inner, MK_FIELD(note).omit_if_absent(), MK_DEFAULT(values))

struct Everything {
  std::string text;
  bool flag = false;
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::filesystem::path path;
  nlohmann::json raw;
  AnyValue any;
  Tone tone = Tone::Low;
  std::optional<Inner> inner;
  std::optional<Inner> hidden;
  std::vector<Inner> list;
  std::optional<std::int64_t> none;
};
// raw is written under a non-ASCII key and hidden is omitted while empty, so key escaping and
// omission are compared as well.
MK_RECORD(Everything, MK_FIELD(text), MK_FIELD(flag), MK_FIELD(i8), MK_FIELD(u8), MK_FIELD(i32),
          MK_FIELD(i64), MK_FIELD(u64), MK_FIELD(f32), MK_FIELD(f64), MK_FIELD(path),
          MK_FIELD(raw).named("r\u00e4w"), MK_FIELD(any), MK_FIELD(tone), MK_FIELD(inner),
          MK_FIELD(hidden).omit_if_absent(), MK_FIELD(list), MK_FIELD(none))

std::string tree_text(const Everything& v) { return dump_compact(write_record(v)); }

AnyValue any_of(std::string_view text) {
  // A parse failure is flagged in the calling test, and a null AnyValue is returned so that test
  // can go on.
  auto read = AnyValue::parse(text);
  EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().text());
  return read.ok() ? read.value() : AnyValue();
}

TEST(DirectWriter, SameBytesAsTheTreeWriter) {
  Everything base;
  base.text = "plain";
  base.raw = nlohmann::json::parse(R"({"b":[1,2.5,"x"],"a":null})");
  base.any = any_of(R"({"z":1,"a":[true,-0,1E2]})");
  base.inner = Inner{std::nullopt, {0.1, 12.0}};
  base.list = {Inner{"n", {}}, Inner{std::nullopt, {-1e-7, 1e300}}};

  struct Row {
    const char* name;
    void (*change)(Everything&);
  };
  // Each row changes one aspect of base: escapes, invalid or cut UTF-8, integer and float
  // extremes, non-finite floats, optional presence and empty containers.
  const Row rows[] = {
      {"as set", [](Everything&) {}},
      {"escapes and control bytes",
       [](Everything& v) { v.text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14); }},
      {"a NUL inside", [](Everything& v) { v.text = std::string("a\0b", 3); }},
      {"UTF-8 of every length", [](Everything& v) { v.text = "é€😀 Привет"; }},
      {"invalid UTF-8 in the middle",
       [](Everything& v) {
         v.text =
             "ab\xff\xfe"
             "cd\xc3";
       }},
      {"a cut sequence at the end", [](Everything& v) { v.text = "ok\xe2\x82"; }},
      {"a surrogate in UTF-8", [](Everything& v) { v.text = "\xed\xa0\x80x"; }},
      {"an invalid path", [](Everything& v) { v.path = "/tmp/\xff/ä"; }},
      {"integer extremes",
       [](Everything& v) {
         v.i8 = -128;
         v.u8 = 255;
         v.i32 = std::numeric_limits<std::int32_t>::min();
         v.i64 = std::numeric_limits<std::int64_t>::min();
         v.u64 = std::numeric_limits<std::uint64_t>::max();
       }},
      {"floats of every layout",
       [](Everything& v) {
         v.f32 = 0.1f;
         v.f64 = 1e16;
         v.inner->values = {0.0,
                            -0.0,
                            1.0,
                            1e15,
                            1e16,
                            123456789012345678.0,
                            1e-4,
                            1e-5,
                            0.001,
                            5e-324,
                            1.7976931348623157e308,
                            -2.5,
                            1.0 / 3,
                            100.25,
                            4.35,
                            0.30000000000000004};
       }},
      {"non-finite floats",
       [](Everything& v) {
         v.f64 = std::numeric_limits<double>::quiet_NaN();
         v.f32 = -std::numeric_limits<float>::infinity();
         v.inner->values = {std::numeric_limits<double>::infinity()};
       }},
      {"the other enum name", [](Everything& v) { v.tone = Tone::High; }},
      {"no inner, a hidden one shown",
       [](Everything& v) {
         v.inner.reset();
         v.hidden = Inner{"h", {}};
         v.none = -5;
       }},
      {"a held tree with an invalid string",
       [](Everything& v) {
         v.raw = nlohmann::json::array({"\xc0\xaf", 1.5, -0.0});
       }},
      {"empty containers",
       [](Everything& v) {
         v.raw = nlohmann::json::object();
         v.any = any_of("[]");
         v.list.clear();
       }},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh copy of base, so the changes of earlier rows do not pile up.
    Everything v = base;
    row.change(v);
    // to_json_text writes text directly, while tree_text builds a tree with write_record and dumps
    // it; both must give the same bytes.
    EXPECT_EQ(to_json_text(v), tree_text(v)) << row.name;
  }
}

TEST(DirectWriter, ScalarsAndContainersOnTheirOwn) {
  EXPECT_EQ(to_json_text(std::vector<std::optional<double>>{1.0, std::nullopt, 2.5}),
            "[1.0,null,2.5]");
  // An invalid UTF-8 byte is replaced in the output rather than copied through or refused.
  EXPECT_EQ(to_json_text(std::string("\xff")), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(to_json_text(Tone::High), R"("hi\"gh")");
  // uint8_t elements are written as numbers, not as characters.
  EXPECT_EQ(to_json_text(std::vector<std::uint8_t>{1, 2}), "[1,2]");
}

// Canonical text: what the tree (nlohmann::json, objects as maps) dumps.
std::string tree_canonical(std::string_view text) {
  // With error_handler_t::replace, dump writes invalid UTF-8 as replacement characters instead of
  // throwing. nlohmann::json's default object type keeps keys sorted, which gives the canonical
  // key order.
  return nlohmann::json::parse(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(AnyValueText, CanonicalAsTheTreeGaveIt) {
  // The inputs cover signed zeros, exponent spellings, integers past the u64 and i64 ranges,
  // underflow and subnormals, all escapes, duplicate keys, key sorting including the empty key and
  // a NUL byte, and blanks inside containers.
  const char* inputs[] = {
      "null",
      " true ",
      "false",
      "0",
      "-0",
      "-0.0",
      "12",
      "12.0",
      "1E2",
      "1e+2",
      "2.50",
      "-1.5e-7",
      "0.1",
      "0.30000000000000004",
      "1e16",
      "123456789012345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775808",
      "1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      R"("plain")",
      R"("esc \" \\ \/ \b \f \n \r \t \u0000 \u001f \u007f \u00e9 \u20ac \ud83d\ude00")",
      R"("raw é€😀 and DEL )"
      "\x7f"
      R"(")",
      R"(["a", ["0", "1", "2", "hello"], ["x"], [0, 1, 2, 3]])",
      R"({"b": 1, "a": 2})",
      R"({"a": 1, "a": 2, "b": {"y": [], "x": {}}, "a": 3})",
      R"({"é": 1, "z": 2, "Z": 3, "": 4, "a\u0000b": 5, "a": 6})",
      R"({"k\"ey": {"n": null, "m": [1, {"d": 1, "c": 2}]}})",
      R"([[0.123,0.403,0.5678,"итак"],[1.0,1.28,0.9999,"the"]])",
      "[ 1 , [ ] , { } , \"\" ]",
  };
  for (const char* input : inputs) {
    EXPECT_EQ(any_of(input).text(), tree_canonical(input)) << input;
  }
}

// Random values over the corners of numbers, strings and objects, compared with the tree.
TEST(AnyValueText, RandomValuesMatchTheTree) {
  // A fixed seed makes the 3000 inputs the same on every run.
  std::mt19937_64 rng(19);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const char* pieces[] = {"a", "b", "é", "\\n", "\\u0001", "\\\"", "€", "\\ud83d\\ude00", " "};
  std::function<std::string(int)> make = [&](int depth) -> std::string {
    // Past depth 3 only cases 0 to 4, which are all scalars, can be picked, so nesting stays
    // bounded.
    switch (depth > 3 ? pick(5) : pick(7)) {
      case 0: {
        double d;
        // Random bits taken as a double cover subnormal, huge and tiny values; non-finite values,
        // which JSON cannot hold, become 1.5. %g with 1 to 18 significant digits varies the
        // written form.
        const std::uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) d = 1.5;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", 1 + pick(18), d);
        return buf;
      }
      case 1:
        // Shifting a random signed value right by 0 to 63 bits gives integers of every magnitude
        // and both signs.
        return std::to_string(static_cast<std::int64_t>(rng()) >> pick(64));
      case 2:
        // Unsigned values up to the u64 maximum, sometimes given ".0" so they are read as floats.
        return std::to_string(rng() >> pick(64)) + (pick(2) ? ".0" : "");
      case 3: {
        std::string s = "\"";
        // Strings join up to five pieces, mixing plain text, multi-byte UTF-8, escapes and an
        // escaped surrogate pair.
        for (int i = pick(6); i > 0; --i) s += pieces[pick(9)];
        return s + "\"";
      }
      case 4:
        return pick(2) ? "true" : "null";
      case 5: {
        std::string s = "[";
        for (int i = pick(5); i > 0; --i) s += make(depth + 1) + (i > 1 ? "," : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (int i = pick(6); i > 0; --i) {
          // Each key joins one of three short pieces with any piece, so keys often repeat within
          // an object and duplicate handling is exercised.
          s += "\"" + std::string(pieces[pick(3)]) + pieces[pick(9)] + "\":" + make(depth + 1) +
               (i > 1 ? "," : "");
        }
        return s + "}";
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string input = make(0);
    ASSERT_EQ(any_of(input).text(), tree_canonical(input)) << input;
  }
}

// The reader's faults inside a held value: the same message and place as the tree reader's.
TEST(AnyValueText, FaultsAsTheTreeReaderGaveThem) {
  // The inputs cover truncation, bad numbers, overflow, bad escapes and surrogates, raw control
  // and invalid UTF-8 bytes, trailing text, and invalid UTF-8 deep inside an object.
  const char* inputs[] = {
      "",
      "nul",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({1:2})",
      "[1 2]",
      "01",
      "1.",
      "1e",
      "-",
      "1e400",
      "-1e400",
      "\"abc",
      "\"\\x\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"tab\there\"",
      "[\"ok\", \"\xff\"]",
      "{\"\xc3\":1}",
      "[1] x",
      "{\"a\":[{\"b\":\"\xe2\x82\"}]}",
  };
  for (const char* input : inputs) {
    const auto held = read_value<AnyValue>(input);
    const auto tree = read_value<nlohmann::json>(input);
    ASSERT_FALSE(held.ok()) << input;
    ASSERT_FALSE(tree.ok()) << input;
    EXPECT_EQ(held.error(), tree.error()) << input;
  }
  // Nesting: 127 levels are kept, 128 are refused, as before.
  const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // For the 126-bracket text only agreement with the tree reader is checked; the 128-bracket text
  // must fail in both with equal errors.
  EXPECT_EQ(read_value<AnyValue>(deep_ok).ok(), read_value<nlohmann::json>(deep_ok).ok());
  const auto held = read_value<AnyValue>(too_deep);
  const auto tree = read_value<nlohmann::json>(too_deep);
  ASSERT_FALSE(held.ok());
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(held.error(), tree.error());
}

TEST(AnyValueText, ShapeQuestionsAndTheTree) {
  struct Row {
    const char* text;
    std::size_t size;
  };
  const Row rows[] = {{"[]", 0},
                      {"[1]", 1},
                      {R"(["a,b",[1,2],{"x":[3,4]},"\"]"])", 4},
                      {R"({"a":[1,2]})", 0},
                      {R"("[1,2]")", 0},
                      {"null", 0}};
  for (const auto& row : rows) {
    const AnyValue v = any_of(row.text);
    // array_size counts only top-level elements, so commas and brackets inside strings or nested
    // values are ignored; objects, strings and null give 0.
    EXPECT_EQ(v.array_size(), row.size) << row.text;
    EXPECT_EQ(v.array_size(), v.is_array() ? v.to_json().size() : 0u) << row.text;
  }
  EXPECT_TRUE(AnyValue().is_null());
  // from_json yields the canonical text, with keys sorted and 2.0 still written as a float.
  EXPECT_EQ(AnyValue::from_json(nlohmann::json::parse(R"({"b":1,"a":2.0})")).text(),
            R"({"a":2.0,"b":1})");
  // Written into a record as it is held.
  EXPECT_EQ(to_json_text(std::vector<AnyValue>{any_of(R"({"q":1,"a":2})"), AnyValue()}),
            R"([{"a":2,"q":1},null])");
  EXPECT_EQ(dump_compact(write_record(any_of(R"({"q":1,"a":2})"))), R"({"a":2,"q":1})");
}

}  // namespace
}  // namespace mk::json

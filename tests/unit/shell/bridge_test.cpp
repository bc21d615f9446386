// The bounded JSON reader that every text from a page or a second start goes through.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mk::shell::detail {
namespace {

// Puts levels openers before as many closers; for example, nested(2) gives [[]].
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(ParseUntrustedJson, RefusesNestingBeyondTheLimitWithoutRecursing) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
    const char* error;  // when refused
  };
  // The limit is 256 levels, as the messages show. Inputs far past it, whether closed or not, are
  // refused with the same message as one level past it. Brackets inside strings, including after
  // an escaped quote, do not count toward the depth.
  const Row rows[] = {
      {"flat object", R"({"confId":"c1","n":5})", true, ""},
      {"at the limit", nested(kMaxJsonDepth), true, ""},
      {"one past the limit", nested(kMaxJsonDepth + 1), false, "nested deeper than 256 levels"},
      {"objects count too", std::string(kMaxJsonDepth + 1, '{'), false,
       "nested deeper than 256 levels"},
      {"hostile depth", nested(50000), false, "nested deeper than 256 levels"},
      {"hostile depth, unclosed", std::string(1000000, '['), false,
       "nested deeper than 256 levels"},
      {"brackets inside strings do not count",
       "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true, ""},
      {"escaped quote does not end the string", R"(["\"[[[[", 1])", true, ""},
      {"closers first do not go below zero", "]]]" + nested(kMaxJsonDepth), false, "not JSON"},
      {"not JSON", "{confId: 1}", false, "not JSON"},
      {"lone surrogate escape", R"({"c":"\udc00"})", false, "not JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_untrusted_json(row.text);
    EXPECT_EQ(parsed.ok(), row.accepted);
    // The message is checked only for rows that should be refused and were, so a wrong acceptance
    // is reported once, by the line above.
    if (!row.accepted && !parsed.ok()) {
      EXPECT_EQ(parsed.error().message(), row.error);
    }
  }
  // Mixed objects and arrays deeper than the limit.
  std::string mixed;
  // Each round opens an object and then an array, so 256 rounds give 512 levels.
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) mixed += R"({"a":[)";
  auto deep = parse_untrusted_json(mixed);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "nested deeper than 256 levels");
}

TEST(ParseUntrustedJson, KeepsValues) {
  auto parsed = parse_untrusted_json(R"({"t":"\"</script>\u2028","list":[null,true,1.5]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value()["t"], "\"</script>\u2028");
  EXPECT_EQ(parsed.value()["list"], (nlohmann::json{nullptr, true, 1.5}));
  // The second argument lowers the limit; [[1]] is 2 levels deep, one past 1.
  auto limited = parse_untrusted_json("[[1]]", 1);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message(), "nested deeper than 1 levels");
}

}  // namespace
}  // namespace mk::shell::detail

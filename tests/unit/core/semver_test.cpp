// Semantic versions: the strict syntax and both orders.
#include "core/semver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mk::semver {
namespace {

// Each row is judged only on whether parse succeeds. The rows show that build identifiers may have
// leading zeros or be digits only, while the numeric core and numeric pre-release identifiers may
// not. Empty identifiers, a missing or extra core part, surrounding space and a core number too
// large to hold are all refused.
TEST(SemVer, StrictSyntax) {
  struct Row {
    const char* text;
    bool valid;
  };
  const Row rows[] = {
      {"0.13.0", true},
      {"1.0.0-rc.1+build.5", true},
      {"1.0.0+20250101", true},
      {"1.0.0-x-y.z", true},
      {"1.0.0+001", true},
      {"1.0.0-0", true},
      {"v0.14.0", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3+a_b", false},
      {"", false},
      {"1.2.x", false},
      {"99999999999999999999.0.0", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse(r.text).has_value(), r.valid);
  }
  // One full parse checks that the dot-separated pre-release and build identifiers come back as
  // separate strings, in the order they were written.
  auto v = parse("1.2.3-rc.1+b.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b", "7"}));
}

TEST(SemVer, TotalOrderBreaksPrecedenceTiesByBuildMetadata) {
  // Each is lower than the next under `compare`.
  const char* ascending[] = {"0.12.9",      "0.13.0-alpha",  "0.13.0-alpha.1", "0.13.0-alpha.beta",
                             "0.13.0-beta", "0.13.0-beta.2", "0.13.0-beta.11", "0.13.0-rc.1",
                             "0.13.0",      "0.13.0+2",      "0.13.0+10",      "0.13.0+10.a",
                             "0.13.0+a",    "0.13.1",        "1.0.0",          "10.0.0"};
  // Only neighbours are compared, in both directions, so the whole chain depends on compare being
  // transitive. beta.2 before beta.11 shows numeric identifiers compared by value, and alpha
  // before alpha.1 shows a shorter list is lower when it is a prefix.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse(ascending[i]);
    auto b = parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare(*a, *b) < 0);
    EXPECT_TRUE(compare(*b, *a) > 0);
  }
  // Precedence alone does not see the build.
  EXPECT_TRUE(precedence(*parse("0.13.0"), *parse("0.13.0+2")) == 0);
  EXPECT_TRUE(compare(*parse("0.13.0+2"), *parse("0.13.0+2")) == 0);
  // Leading zeros are allowed in build metadata; the value decides first.
  EXPECT_TRUE(compare(*parse("1.0.0+02"), *parse("1.0.0+10")) < 0);
}

}  // namespace
}  // namespace mk::semver

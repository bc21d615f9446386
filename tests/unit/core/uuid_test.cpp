// UUIDs: the version and variant bits, the time prefix of version 7, the text forms.
#include "core/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace mk::uuid {
namespace {

// All-ones and all-zero bytes show just the bits set on top of them: with ones the version digit
// falls to 4 and the variant digit to b, with zeros they rise to 4 and 8.
constexpr Bytes kOnes = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Bytes kZeros = {};

TEST(Uuid, FixedBytesGiveTheExactText) {
  struct Row {
    const char* name;
    std::string text;
    const char* want;
  };
  // The last row keeps only the low 48 bits of the time: 0xfff0123456789abc becomes 123456789abc,
  // written big-endian as the first 12 hex digits.
  const Row rows[] = {
      {"v4 of ones", format(with_version(kOnes, 4)), "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"v4 of zeros", format(with_version(kZeros, 4)), "00000000-0000-4000-8000-000000000000"},
      {"v4 without hyphens", format(with_version(kZeros, 4), false),
       "00000000000040008000000000000000"},
      {"v7 keeps the time big-endian", format(v7_bytes(0x0123456789ab, kZeros)),
       "01234567-89ab-7000-8000-000000000000"},
      {"v7 keeps 48 bits of the time", format(v7_bytes(0xfff0123456789abcULL, kOnes)),
       "12345678-9abc-7fff-bfff-ffffffffffff"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.text, r.want);
  }
}

TEST(Uuid, RandomOnesHaveTheirVersionAndDiffer) {
  std::set<std::string> seen;
  // Fifty rounds of three identifiers must give 150 distinct strings. So none repeats within a
  // kind or across kinds, even for v7 with one fixed time.
  for (int i = 0; i < 50; ++i) {
    const std::string a = v4();
    const std::string s = v4_simple();
    const std::string t = v7(1'700'000'000'123);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
    ASSERT_EQ(s.size(), 32u);
    // Without hyphens the version digit moves from index 14 to 12, because the two hyphens at 8
    // and 13 come before it.
    EXPECT_EQ(s[12], '4');
    EXPECT_EQ(s.find('-'), std::string::npos);
    EXPECT_TRUE(t.starts_with("018bcfe5-687b-7")) << t;
    seen.insert(a);
    seen.insert(s);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 150u);
}

}  // namespace
}  // namespace mk::uuid

// RFC 2822 dates: the forms the "Date" header takes, and the ones refused.
#include "core/dates.hpp"

#include <gtest/gtest.h>

namespace mk::dates {
namespace {

constexpr std::int64_t kBase = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(Rfc2822, ReadsTheZonesYearsAndEdgesOfTheForm) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Row rows[] = {
      {"sun, 06 nov 1994 08:49:37 gmt", kBase},       // names in any case
      {"  Sun ,06 Nov 1994 08:49:37 GMT  ", kBase},   // space around the parts
      {"Sun, 06 Nov 1994 08:49:37 Z", kBase},         // a military zone is UTC
      {"Sun, 06 Nov 1994 08:49:37 J", std::nullopt},  // J is not a zone
      {"Sun, 06 Nov 1994 00:49:37 PST", kBase},
      {"Sun, 06 Nov 1994 08:19:37 -0030", kBase},  // zone minutes
      {"Sun, 06 Nov 1994 08:49:37 +0060", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +100", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 XYZ", std::nullopt},
      {"Sun, 06 Nov 094 08:49:37 GMT", kBase},         // three digits: 1900 + year
      {"Fri, 01 Jan 49 00:00:00 GMT", 2493072000000},  // two digits below 50: 20xx
      {"Sun, 01 Jan 50 00:00:00 GMT", -631152000000},  // from 50: 19xx
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1000},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228799000},  // a leap second counts as :59
      {"Sat, 31 Dec 2016 23:59:61 GMT", std::nullopt},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400000},  // divisible by 400: leap
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},  // divisible by 100: not
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},  // hours take two digits
      {"Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},  // a day name needs its comma
      {"Son, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nowember 1994 08:49:37 GMT", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_rfc2822_ms(row.text), row.ms);
  }
}

TEST(Iso8601, ReadsTheBackendsFormsAndRefusesTheRest) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Row rows[] = {
      {"1994-11-06T08:49:37", kBase},  // no zone: UTC
      {"1994-11-06 08:49:37", kBase},
      {"1994-11-06T08:49:37Z", kBase},
      {"1994-11-06T08:49:37.5Z", kBase + 500},
      {"1994-11-06T08:49:37.123456", kBase + 123},  // beyond milliseconds: dropped
      {"1994-11-06T09:49:37+01:00", kBase},
      {"1994-11-06T08:19:37-0030", kBase},
      {"1994-11-06T10:49:37+02", kBase},
      {"1994-11-06T08:49", kBase - 37000},
      {"2000-02-29T00:00:00", 951782400000},
      {"1900-02-29T00:00:00", std::nullopt},
      {"1994-13-06T08:49:37", std::nullopt},
      {"1994-11-06T24:00:00", std::nullopt},
      {"1994-11-06T08:49:37.", std::nullopt},
      {"1994-11-06T08:49:37+1:00", std::nullopt},
      {"1994-11-06T08:49:37 GMT", std::nullopt},
      {"1994-11-06", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_iso8601_ms(row.text), row.ms);
  }
}

}  // namespace
}  // namespace mk::dates

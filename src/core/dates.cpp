/*
 * Turns date text into milliseconds since the Unix epoch. Each parser walks the string with one
 * position index and small lambdas that read digits, words or single characters. Once the whole
 * text is consumed, it checks the calendar ranges, turns the date into a day count with
 * days_from_civil, and adds the time of day minus the zone offset. Both parsers refuse trailing
 * text, and both count a leap second :60 as :59.
 */
#include "core/dates.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace mk::dates {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts the leap day at its end, so January and February belong to
  // the year before; for 1970-01-01, y becomes 1969.
  y -= m <= 2;
  // Floor division into 400-year eras that also holds for negative years; 1969 gives era 4.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: (153*k+2)/5 yields the 31/30 month pattern, and January
  // (k=10) gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, doe is 369*365+92-3+306 = 135080, and 4*146097+135080 is exactly 719468, so
  // the epoch maps to day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// [day-of-week ","] day month year hh:mm[:ss] zone.
std::optional<std::int64_t> parse_rfc2822_ms(std::string_view text) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  };
  auto read_word = [&] {
    skip_space();
    const std::size_t start = pos;
    while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
    return text.substr(start, pos - start);
  };
  // Reads min_digits to max_digits decimal digits after optional blanks and stops at max_digits,
  // so "123" read with a maximum of 2 yields 12 and leaves the 3.
  auto read_number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
    skip_space();
    const std::size_t start = pos;
    int value = 0;
    while (pos < text.size() && pos - start < max_digits &&
           std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos - start < min_digits) return std::nullopt;
    return value;
  };
  auto iequal = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };

  skip_space();
  static constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu",
                                                         "fri", "sat", "sun"};
  // The day-of-week is optional; when present it must be a known name followed by a comma, but it
  // is never checked against the date.
  if (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) {
    const auto name = read_word();
    if (std::none_of(kDays.begin(), kDays.end(), [&](auto d) { return iequal(d, name); })) {
      return std::nullopt;
    }
    skip_space();
    if (pos >= text.size() || text[pos] != ',') return std::nullopt;
    ++pos;
  }
  const auto day = read_number(1, 2);
  static constexpr std::array<std::string_view, 12> kMonths{
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const auto month_name = read_word();
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (iequal(kMonths[i], month_name)) month = i + 1;
  }
  // Records where the year's digits begin, after blanks, so that the digit count can choose the
  // century.
  const std::size_t year_start = (skip_space(), pos);
  auto year = read_number(2, 9);
  // One check covers a missing day, an unknown month name and a missing year.
  if (!day || month == 0 || !year) return std::nullopt;
  const std::size_t year_digits = pos - year_start;
  // Two digits: "94" becomes 1994 and "49" becomes 2049; three digits add 1900, so "094" is 1994
  // as well.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;

  const auto hour = read_number(2, 2);
  if (!hour || pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  const auto minute = read_number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    const auto s = read_number(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }

  skip_space();
  int offset_min = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const std::size_t start = pos;
    const auto hhmm = read_number(4, 4);
    // read_number skips blanks, so counting from just after the sign refuses "+ 0530"; the minutes
    // part must also stay below 60.
    if (!hhmm || pos - start != 4) return std::nullopt;
    if (*hhmm % 100 > 59) return std::nullopt;
    // +0530 gives 5*60+30 = 330 minutes; -0800 gives -480.
    offset_min = sign * (*hhmm / 100 * 60 + *hhmm % 100);
  } else {
    const auto zone = read_word();
    struct Zone {
      std::string_view name;
      int hours;
    };
    static constexpr std::array<Zone, 11> kZones{{{"gmt", 0},
                                                  {"ut", 0},
                                                  {"utc", 0},
                                                  {"est", -5},
                                                  {"edt", -4},
                                                  {"cst", -6},
                                                  {"cdt", -5},
                                                  {"mst", -7},
                                                  {"mdt", -6},
                                                  {"pst", -8},
                                                  {"pdt", -7}}};
    // An unlisted name passes only as a single letter other than J, with offset 0; an empty zone,
    // which is what a missing zone reads as, is refused.
    bool known = false;
    for (const auto& z : kZones) {
      if (iequal(z.name, zone)) {
        offset_min = z.hours * 60;
        known = true;
      }
    }
    // Military zones are treated as UTC, as RFC 2822 advises.
    if (!known && !(zone.size() == 1 && zone[0] != 'j' && zone[0] != 'J')) return std::nullopt;
  }
  skip_space();
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  static constexpr std::array<int, 12> kMonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 29 passes only in leap years, so 29 Feb 1900 is refused.
  const int month_days = kMonthDays[month - 1] + (month == 2 && is_leap(*year) ? 1 : 0);
  // Second 60 passes here, and min(second, 59) below counts it as :59.
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
  // Subtracting the offset turns local time into UTC: 10:00 +0200 becomes 08:00.
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + std::min(second, 59) -
                            static_cast<std::int64_t>(offset_min) * 60;
  return secs * 1000;
}

// Fields have fixed widths and no blanks, apart from the date-time separator;
// "1994-11-06T08:49:37.5Z" gives 784111777500.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text) {
  std::size_t pos = 0;
  // Reads exactly n digits and moves pos only on success.
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  const auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  const auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  const auto day = digits(2);
  if (!day) return std::nullopt;
  // The date and the time are separated by T, t or a single blank.
  if (!expect('T') && !expect('t') && !expect(' ')) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !expect(':')) return std::nullopt;
  const auto minute = digits(2);
  if (!minute) return std::nullopt;
  int second = 0;
  int millis = 0;
  if (expect(':')) {
    const auto s = digits(2);
    if (!s) return std::nullopt;
    second = *s;
    if (expect('.') || expect(',')) {
      const std::size_t start = pos;
      // Fraction digits are weighted 100, 10, 1, then 0, so ".5" is 500 ms and ".123456" is 123
      // ms; the loop still consumes every digit.
      int scale = 100;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        millis += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }

  int offset_min = 0;
  // A character other than Z, + or - is left unconsumed and then fails the end check.
  if (pos < text.size()) {
    const char z = text[pos];
    if (z == 'Z' || z == 'z') {
      ++pos;
    } else if (z == '+' || z == '-') {
      ++pos;
      const int sign = z == '-' ? -1 : 1;
      const auto oh = digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      // Minutes are read only when text follows the hours: "+05" at the end is a whole offset, and
      // "+05:30" and "+0530" both give 330.
      if (pos < text.size()) {
        (void)expect(':');
        const auto m = digits(2);
        if (!m) return std::nullopt;
        om = *m;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      offset_min = sign * (*oh * 60 + om);
    }
  }
  if (pos != text.size()) return std::nullopt;

  static constexpr std::array<int, 12> kMonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kMonthDays, since here it comes from digits and not
  // from a name table.
  if (*month < 1 || *month > 12) return std::nullopt;
  const int month_days = kMonthDays[*month - 1] + (*month == 2 && is_leap(*year) ? 1 : 0);
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + std::min(second, 59) -
                            static_cast<std::int64_t>(offset_min) * 60;
  // The fraction is added after the offset is applied; it always moves forward in time, also
  // before 1970.
  return secs * 1000 + millis;
}

}  // namespace mk::dates

// core/dates.hpp: the readers of dates: RFC 2822 (the "Date" header of HTTP replies) and the
// ISO 8601 text of the backend's records.
//
//   auto ms = dates::parse_rfc2822_ms("Sun, 06 Nov 1994 08:49:37 GMT");  // 784111777000
//   auto at = dates::parse_iso8601_ms("1994-11-06T08:49:37.5Z");         // 784111777500
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mk::dates {

// Milliseconds since the Unix epoch of an RFC 2822 date: [day-of-week ","] day month year
// hh:mm[:ss] zone. Names in any case; two-digit years below 50 are 20xx, others 19xx; a leap
// second counts as :59; the zone is "+hhmm"/"-hhmm", UT, GMT, UTC, the US zones, or a military
// letter (taken as UTC). None for anything else, or a date that does not exist.
std::optional<std::int64_t> parse_rfc2822_ms(std::string_view text);

// Milliseconds since the Unix epoch of "YYYY-MM-DD[T or blank]hh:mm[:ss[.fraction]][zone]", the
// zone "Z", "+hh:mm", "+hhmm" or "+hh" (or with "-"); without a zone the time is UTC, as the
// backend writes it. Digits beyond milliseconds are dropped. None for anything else, or a date
// that does not exist.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text);

}  // namespace mk::dates

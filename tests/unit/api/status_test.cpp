// Status mapping, business keys, HTTP dates and the base addresses from the environment.
#include <map>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "core/dates.hpp"

namespace mk::api {
namespace {

// Builds a reply with only status, body and headers set; the body and headers are moved in, so
// rows can pass temporaries directly.
HttpResponse response(long status, std::string body = "", HeaderList headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// check_response is expected to let 2xx through and turn 401 and 498 into Unauthorized and 429
// into RateLimited. Every other status in the table becomes an Api error whose code carries the
// status and the body as parameters.
TEST(CheckResponse, MapsStatuses) {
  struct Row {
    long status;
    AppError::Kind kind;
  };
  // The rows probe the edges of the success range: 200, 204 and 299 pass, while 100 and 302 fail.
  // So only 200 to 299 counts as success, and a redirect is an error, not something to follow.
  const Row rows[] = {
      {200, AppError::Kind::Internal},  // Internal stands for "no error" in this table
      {204, AppError::Kind::Internal},     {299, AppError::Kind::Internal},
      {401, AppError::Kind::Unauthorized}, {498, AppError::Kind::Unauthorized},
      {429, AppError::Kind::RateLimited},  {100, AppError::Kind::Api},
      {302, AppError::Kind::Api},          {400, AppError::Kind::Api},
      {403, AppError::Kind::Api},          {404, AppError::Kind::Api},
      {499, AppError::Kind::Api},          {500, AppError::Kind::Api},
      {503, AppError::Kind::Api},
  };
  for (const Row& row : rows) {
    // SCOPED_TRACE prints the status with any failure, so a failing row can be identified within
    // the loop.
    SCOPED_TRACE(row.status);
    // Every row sends the same body "oops", so the Api rows can compare the body parameter
    // exactly.
    auto r = check_response(response(row.status, "oops"));
    if (row.kind == AppError::Kind::Internal) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    // ASSERT stops the row before error() is read on a result that unexpectedly succeeded.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), row.kind);
    // Only Api errors carry the "api.http_error" code with parameters; for the Unauthorized and
    // RateLimited rows, only the kind is checked.
    if (row.kind == AppError::Kind::Api) {
      EXPECT_EQ(r.error().api_code(), ApiErrorCode("api.http_error")
                                          .with_param("status", std::to_string(row.status))
                                          .with_param("body", "oops"));
    }
  }
}

// A 500 body containing the byte 0xFF, which is not valid UTF-8, must reach the body parameter
// with that byte replaced by the three bytes of the replacement character. The text on both sides
// stays unchanged.
TEST(CheckResponse, BodyThatIsNotUtf8IsMadeSafe) {
  auto r = check_response(response(500, std::string("bad \xff byte")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().api_code().params().at("body"), "bad \xEF\xBF\xBD byte");
}

// Only a whole non-negative decimal with an optional leading plus is read as seconds, up to the
// full uint64 range. Anything else falls back to 30, including an HTTP date, a sign, a fraction,
// control bytes, or the header being absent.
TEST(RetryAfter, ParsesSecondsOrDefaultsToThirty) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::uint64_t secs;
  };
  // The "max" and "overflow" rows differ by one. 18446744073709551615 fits uint64 exactly, while
  // one more overflows and must give the default 30, not a wrapped value.
  const Row rows[] = {
      {"plain", "120", 120},
      {"plus", "+5", 5},
      {"zero", "0", 0},
      {"max", "18446744073709551615", UINT64_MAX},
      {"overflow", "18446744073709551616", 30},
      {"http date", "Wed, 21 Oct 2015 07:28:00 GMT", 30},
      {"negative", "-1", 30},
      {"fraction", "1.5", 30},
      {"empty", "", 30},
      {"only plus", "+", 30},
      {"control byte", "1\x01", 30},
      {"missing", std::nullopt, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeaderList headers;
    // The "missing" row adds no header at all, which differs from the "empty" row's header with an
    // empty value; both still end at 30.
    if (row.value) headers.emplace_back("Retry-After", *row.value);
    EXPECT_EQ(retry_after_secs(response(429, "", headers)), row.secs);
    // check_response on the same 429 must agree with retry_after_secs, so the RateLimited error
    // carries exactly the seconds read from the header.
    auto mapped = check_response(response(429, "", headers));
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error(), AppError::rate_limited(row.secs));
  }
  // The first value counts.
  EXPECT_EQ(retry_after_secs(response(429, "", {{"retry-after", "7"}, {"Retry-After", "9"}})), 7u);
}

// map_access_expired turns a 403 whose detail list holds a "conference_access_expired" item into
// the "conferences.access_expired" code. It copies "until" and "days" from that item's props only
// when they have the expected types.
TEST(MapAccessExpired, ReadsTheBusinessItem) {
  // The business item sits second, behind a validation item without a key, so the search has to
  // walk the whole list instead of reading the first item.
  const std::string expired_second =
      R"({"detail":[{"type":"value_error","loc":["x"],"msg":"m"},)"
      R"({"key":"conference_access_expired","props":{"until":"2025-01-31","days":3}}]})";
  struct Row {
    const char* name;
    long status;
    std::string body;
    std::optional<ApiErrorCode> code;
  };
  // days -1 and 2.5 are dropped, so "days" is kept only as a non-negative integer. until 7 is
  // dropped, so "until" is kept only as text. A 404 gives nothing even with the matching body. A
  // detail that is an object rather than a list is not searched.
  const Row rows[] = {
      {"second item", 403, expired_second,
       ApiErrorCode("conferences.access_expired")
           .with_param("until", "2025-01-31")
           .with_param("days", "3")},
      {"negative days", 403,
       R"({"detail":[{"key":"conference_access_expired","props":{"until":"u","days":-1}}]})",
       ApiErrorCode("conferences.access_expired").with_param("until", "u")},
      {"fractional days", 403,
       R"({"detail":[{"key":"conference_access_expired","props":{"days":2.5,"until":7}}]})",
       ApiErrorCode("conferences.access_expired")},
      {"no props", 403, R"({"detail":[{"key":"conference_access_expired"}]})",
       ApiErrorCode("conferences.access_expired")},
      {"other status", 404, expired_second, std::nullopt},
      {"other key", 403, R"({"detail":[{"key":"conference_access_denied"}]})", std::nullopt},
      {"not json", 403, "<html>", std::nullopt},
      {"detail not a list", 403, R"({"detail":{"key":"conference_access_expired"}})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(map_access_expired(row.status, row.body), row.code);
  }
  // Through check_response, the business code replaces the generic "api.http_error" for this body.
  auto r = check_response(response(403, expired_second));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_api_code(r.error(), "conferences.access_expired"));
  // An empty detail list has no business key, so the 403 falls back to the generic code; its
  // status parameter is the decimal text "403".
  auto plain = check_response(response(403, R"({"detail":[]})"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().api_code().params().at("status"), "403");
}

// first_business_key returns the key of the first detail item whose "key" is a string. Items
// without a key, or with a numeric key, are skipped. The body must be an object whose detail is a
// list; otherwise the result is nothing.
TEST(FirstBusinessKey, TakesTheFirstTextKey) {
  struct Row {
    const char* body;
    std::optional<std::string> key;
  };
  // In the second row the "msg" item and the numeric key 5 are passed over, so "b" is the first
  // text key.
  const Row rows[] = {
      {R"({"detail":[{"key":"a"},{"key":"b"}]})", "a"},
      {R"({"detail":[{"msg":"no key"},{"key":5},{"key":"b"}]})", "b"},
      {R"({"detail":[]})", std::nullopt},
      {R"({"detail":{"key":"a"}})", std::nullopt},
      {R"([{"key":"a"}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(first_business_key(row.body), row.key);
  }
}

// parse_rfc2822_ms returns milliseconds since the Unix epoch. It accepts an optional weekday, a
// one- or two-digit day, a two-digit year, numeric offsets, named zones, and times without
// seconds. Other HTTP date forms, a missing zone, impossible dates and trailing text give nothing.
TEST(Rfc2822, ParsesHttpDates) {
  const std::int64_t kBase = 784111777000;  // 1994-11-06 08:49:37 UTC
  struct Row {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Every accepted row names the same instant as kBase. The +0200 row has its hour two later, the
  // EST row five hours earlier, and "94" is read as 1994. The minutes-only row loses 37 seconds,
  // hence kBase - 37000. A leap day parses in a leap year and is refused in a non-leap year; hour
  // 24 is refused.
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kBase},
      {"Sun, 6 Nov 1994 08:49:37 GMT", kBase},
      {"06 Nov 1994 08:49:37 +0000", kBase},
      {"Sun, 06 Nov 1994 10:49:37 +0200", kBase},
      {"Sun, 06 Nov 1994 03:49:37 EST", kBase},
      {"Sun, 06 Nov 94 08:49:37 UT", kBase},
      {"Sun, 06 Nov 1994 08:49 GMT", kBase - 37000},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800000},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},       // no zone
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", std::nullopt},        // asctime
      {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals makes a value where nothing was expected fail, and the other way round.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(dates::parse_rfc2822_ms(row.text), row.ms);
  }
}

// base_url_from_env takes any https address as given, and plain http only for loopback hosts
// (127.x.x.x, localhost, [::1]). It returns the built-in address when the variable is unset or not
// UTF-8, and an empty string for every other refused value.
TEST(BaseUrlFromEnv, HttpsOrLoopbackOnly) {
  constexpr std::string_view kBuiltin = "https://builtin.test";
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::string expected;
  };
  const Row rows[] = {
      {"unset", std::nullopt, "https://builtin.test"},
      {"https", "https://staging.test", "https://staging.test"},
      {"https with trailing slash kept", "https://staging.test/", "https://staging.test/"},
      {"loopback http", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"loopback range", "http://127.5.0.1:1", "http://127.5.0.1:1"},
      {"localhost", "http://localhost:9", "http://localhost:9"},
      {"ipv6 loopback", "http://[::1]:9", "http://[::1]:9"},
      {"plain http elsewhere", "http://staging.test", ""},
      {"http to a lookalike", "http://127.0.0.1.evil.test", ""},
      {"other scheme", "ftp://staging.test", ""},
      {"empty", "", ""},
      {"not a URL", "staging.test", ""},
      {"not utf-8", std::string("https://st\xffging.test"), "https://builtin.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The injected getenv ignores the name it is given and returns the row's value, or nullptr for
    // "unset", so the real process environment is never read.
    auto getenv = [&](const char*) -> const char* {
      return row.value ? row.value->c_str() : nullptr;
    };
    EXPECT_EQ(base_url_from_env("MIREKODA_API_URL", kBuiltin, getenv), row.expected);
  }
}

}  // namespace
}  // namespace mk::api

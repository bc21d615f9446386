/*
 * These tests pin every outward form of AppError: the JSON the page receives (code, kind, message
 * and params, keys sorted), the debug text, the mapping of transport failures to network kinds and
 * the cap on error bodies shown to the page. Rows compare exact dumped strings, so any change of
 * wording, key order or escaping shows up here. The end checks how Result, MK_TRY and
 * MK_TRY_STATUS carry an error up through nested calls.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace mk {
namespace {

struct JsonRow {
  const char* name;
  AppError error;
  const char* json;  // exact text the page receives
};

// The rows show that cancelled is an Api-kind error with code "cancelled", and that internal, io
// and json share code "generic" and kind Internal, with params.message repeating the prefixed
// message; retry_after is sent as a string.
TEST(AppError, JsonFormPerVariant) {
  const JsonRow rows[] = {
      {"unauthorized", AppError::unauthorized(),
       R"({"code":"auth.unauthorized","kind":"Unauthorized","message":"Unauthorized","params":{}})"},
      {"timeout", AppError::network(NetworkErrorKind::Timeout),
       R"({"code":"network.timeout","kind":"Network","message":"Network error: Timeout","params":{}})"},
      {"connect timeout", AppError::network(NetworkErrorKind::ConnectTimeout),
       R"({"code":"network.connect_timeout","kind":"Network","message":"Network error: ConnectTimeout","params":{}})"},
      {"no connection", AppError::network(NetworkErrorKind::NoConnection),
       R"({"code":"network.no_connection","kind":"Network","message":"Network error: NoConnection","params":{}})"},
      {"other", AppError::network(NetworkErrorKind::Other),
       R"({"code":"network.other","kind":"Network","message":"Network error: Other","params":{}})"},
      {"rate limited", AppError::rate_limited(30),
       R"({"code":"network.rate_limited","kind":"RateLimited","message":"Rate limited, retry after 30s","params":{"retry_after":"30"}})"},
      {"rate limited zero", AppError::rate_limited(0),
       R"({"code":"network.rate_limited","kind":"RateLimited","message":"Rate limited, retry after 0s","params":{"retry_after":"0"}})"},
      {"cancelled", AppError::cancelled(),
       R"({"code":"cancelled","kind":"Api","message":"API error: ApiErrorCode { code: \"cancelled\", params: {} }","params":{}})"},
      {"audio", AppError::audio("no mic"),
       R"({"code":"audio.generic","kind":"Audio","message":"Audio error: no mic","params":{"message":"no mic"}})"},
      {"file too large", AppError::file_too_large(),
       R"({"code":"recording.file_too_large","kind":"FileTooLarge","message":"File too large","params":{}})"},
      {"duration exceeded", AppError::duration_exceeded(),
       R"({"code":"recording.duration_exceeded","kind":"DurationExceeded","message":"Duration exceeded","params":{}})"},
      {"permission denied", AppError::permission_denied("mic"),
       R"({"code":"permission.denied","kind":"PermissionDenied","message":"Permission denied: mic","params":{"message":"mic"}})"},
      {"internal empty", AppError::internal(""),
       R"({"code":"generic","kind":"Internal","message":"","params":{"message":""}})"},
      {"io empty", AppError::io(""),
       R"({"code":"generic","kind":"Internal","message":"IO error: ","params":{"message":"IO error: "}})"},
      {"json", AppError::json("bad"),
       R"({"code":"generic","kind":"Internal","message":"JSON error: bad","params":{"message":"JSON error: bad"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.to_json().dump(), row.json);
  }
}

// The params come out sorted by key whatever the order of with_param calls. The code field keeps
// the raw quote, while the message quotes and escapes both the code and the values.
TEST(AppError, ApiParamsSortedAndQuoted) {
  auto err =
      AppError::api(ApiErrorCode("x.\"q\"").with_param("z", "1").with_param("a", "say \"hi\""));
  auto j = err.to_json();
  EXPECT_EQ(j["code"], "x.\"q\"");
  EXPECT_EQ(j["params"].dump(), R"({"a":"say \"hi\"","z":"1"})");
  // The message quotes and escapes the texts.
  EXPECT_NE(j["message"].get<std::string>().find(R"(code: "x.\"q\"")"), std::string::npos);
  EXPECT_NE(j["message"].get<std::string>().find(R"("a": "say \"hi\"")"), std::string::npos);
}

// What the page may receive of an error body: valid UTF-8, cut to the cap at a whole character.
TEST(AppError, PageBodyIsValidAndCapped) {
  // The variable a is exactly cap ASCII bytes. For example, a.substr(1) + "ж" is cap - 1 + 2 = cap
  // + 1 bytes, so the whole character is dropped; a.substr(4) + a four-byte emoji is exactly cap
  // and stays. A lone \xff becomes the three-byte U+FFFD, so a.substr(2) + "\xff" would reach cap
  // + 1 and the replacement is dropped too.
  const std::size_t cap = kPageBodyCapBytes;
  const std::string a(cap, 'a');
  struct Row {
    const char* name;
    std::string body;
    std::string page;
  };
  const Row rows[] = {
      {"short text as it is", "ошибка", "ошибка"},
      {"bad bytes become U+FFFD", "a\xff\xc3(", "a\xEF\xBF\xBD\xEF\xBF\xBD("},
      {"exactly the cap", a, a},
      {"one byte over", a + "b", a},
      {"two-byte character across the cap", a.substr(1) + "ж", a.substr(1)},
      {"three-byte character across the cap", a.substr(2) + "€", a.substr(2)},
      {"four-byte character ending at the cap", a.substr(4) + "😀", a.substr(4) + "😀"},
      {"replacement across the cap", a.substr(2) + "\xff", a.substr(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(page_body_text(row.body), row.page);
    const auto page =
        AppError::api(
            ApiErrorCode("api.http_error").with_param("status", "500").with_param("body", row.body))
            .to_json();
    EXPECT_EQ(page["params"]["body"], row.page);
    EXPECT_EQ(page["params"]["status"], "500");
    // The message repeats the body as it was cut, not the whole one.
    const std::string message = page["message"];
    EXPECT_NE(message.find("\"body\": " + debug_quote(row.page)), std::string::npos);
    // The bound of quoted body plus 100 shows that the message carries the capped body only once
    // and never the original.
    EXPECT_LT(message.size(), debug_quote(row.page).size() + 100);
  }
  // Only an error body is cut: other texts reach the page whole.
  const std::string long_text(cap + 10, 'x');
  // The cap applies only to the "body" parameter of an api error; internal messages and other
  // params such as "until" pass at full length.
  EXPECT_EQ(AppError::internal(long_text).to_json()["message"], long_text);
  EXPECT_EQ(AppError::api(ApiErrorCode("x.y").with_param("until", long_text))
                .to_json()["params"]["until"],
            long_text);
}

// A repeated key replaces the earlier value instead of adding a second entry.
TEST(ApiErrorCode, RepeatedKeyKeepsLastValue) {
  auto code = ApiErrorCode("a.b").with_param("k", "1").with_param("k", "2");
  ASSERT_EQ(code.params().size(), 1u);
  EXPECT_EQ(code.params().at("k"), "2");
}

TEST(AppError, DiagnosticForm) {
  const std::pair<AppError, const char*> rows[] = {
      {AppError::network(NetworkErrorKind::Timeout), "Network(Timeout)"},
      {AppError::rate_limited(30), "RateLimited { retry_after: 30 }"},
      {AppError::cancelled(), R"(Api(ApiErrorCode { code: "cancelled", params: {} }))"},
      {AppError::unauthorized(), "Unauthorized"},
      {AppError::file_too_large(), "FileTooLarge"},
      {AppError::internal(std::string("a\"b\\c\nd\te\0f\x01", 12)),
       R"(Internal("a\"b\\c\nd\te\0f\u{1}"))"},
      {AppError::audio("x"), R"(Audio("x"))"},
      {AppError::permission_denied("y"), R"(PermissionDenied("y"))"},
  };
  for (const auto& [error, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error.debug(), text);
  }
}

TEST(AppError, HttpTransportClassification) {
  struct Row {
    bool connecting, timed_out;
    NetworkErrorKind kind;
  };
  // A timeout while connecting is ConnectTimeout, any other failure while connecting is
  // NoConnection, a timeout after connecting is Timeout, and everything else is Other; all four
  // count as network errors.
  const Row rows[] = {{true, true, NetworkErrorKind::ConnectTimeout},
                      {true, false, NetworkErrorKind::NoConnection},
                      {false, true, NetworkErrorKind::Timeout},
                      {false, false, NetworkErrorKind::Other}};
  for (const auto& r : rows) {
    auto e = AppError::http_transport(r.connecting, r.timed_out);
    ASSERT_TRUE(is_network(e));
    EXPECT_EQ(e.network_kind(), r.kind);
  }
}

Result<int> parse_positive(int v) {
  if (v <= 0) return AppError::internal("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On success MK_TRY declares x from the value; on error it returns that error from doubled at
  // once, so the doubling never runs for -1.
  MK_TRY(int x, parse_positive(v));
  return x * 2;
}

Status check(int v) {
  // MK_TRY_STATUS returns the error as a Status and drops the value on success.
  MK_TRY_STATUS(doubled(v));
  return ok_status();
}

TEST(Result, TryPropagatesErrorsAndValues) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not positive");
  EXPECT_TRUE(check(1).ok());
  EXPECT_FALSE(check(0).ok());
  EXPECT_TRUE(is_cancelled(AppError::cancelled()));
  // is_cancelled goes by the variant, not by the message text.
  EXPECT_FALSE(is_cancelled(AppError::internal("cancelled")));
}

}  // namespace
}  // namespace mk

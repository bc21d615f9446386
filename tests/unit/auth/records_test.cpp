// The sign-in's records: the token reply, the profile, the tagged login reply, the resend reply,
// the registration body and the login command's value.
#include "api/models/auth.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "core/json.hpp"

namespace mk::api::models {
namespace {

using json::read_value;

// Only id is required. The other seven fields take their defaults on reading, and writing always
// emits all eight keys in this fixed order.
TEST(UserProfileRecord, ReadsDefaultsAndWritesAllEightKeys) {
  auto profile = read_value<UserProfile>(R"({"id": 7})");
  ASSERT_TRUE(profile.ok()) << profile.error().text();
  EXPECT_EQ(profile.value(), (UserProfile{.id = 7}));
  EXPECT_EQ(json::to_json_text(profile.value()),
            R"({"id":7,"full_name":"","email":"","is_confirmed":false,"creation_date":"",)"
            R"("role":"","did_accept_terms_of_use":false,"is_postpaid":false})");
}

TEST(UserProfileRecord, ReadsOnlyWhatTheRulesAllow) {
  struct Row {
    const char* name;
    const char* body;
    bool readable;
  };
  // Rules shown by the rows: full_name may be null, unknown keys of any shape are skipped, a flag
  // may not be null, id must be present and a number, and a repeated key makes the body
  // unreadable.
  const Row rows[] = {
      {"null full_name", R"({"id":1,"full_name":null})", true},
      {"unknown keys", R"({"id":1,"extra":{"a":[1,2]},"plan":"x"})", true},
      {"null flag", R"({"id":1,"is_postpaid":null})", false},
      {"no id", R"({"full_name":"A"})", false},
      {"null id", R"({"id":null})", false},
      {"text id", R"({"id":"7"})", false},
      {"duplicate email", R"({"id":1,"email":"a","email":"b"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_value<UserProfile>(row.body).ok(), row.readable);
  }
}

TEST(OtpLoginReply, ChoosesTheFormByItsTag) {
  struct Row {
    const char* name;
    const char* body;
    int form;  // 0 ok, 1 otp_required, -1 unreadable
  };
  // The "status" tag picks the form wherever it sits in the object, and keys of the other form are
  // skipped. The tag must appear exactly once and be one of the exact lowercase strings. Refresh
  // fields may be missing or null. resend_after is required and must be a non-negative integer.
  const Row rows[] = {
      {"challenge",
       R"({"status":"otp_required","challenge_token":"c","email":"a@b.c",)"
       R"("expires_in":600,"resend_after":60})",
       1},
      {"tokens, tag last, no refresh",
       R"({"token_type":"bearer","access_token":"a","access_token_expires_in":3600,"status":"ok"})",
       0},
      {"null refresh values",
       R"({"status":"ok","token_type":"b","access_token":"a","access_token_expires_in":1.5,)"
       R"("refresh_token":null,"refresh_token_expires_in":null})",
       0},
      {"keys of the other form are skipped",
       R"({"status":"ok","token_type":"b","access_token":"a","access_token_expires_in":1,)"
       R"("challenge_token":"c"})",
       0},
      {"array form", R"(["otp_required","c","a@b.c",600,60])", -1},
      {"upper-case tag",
       R"({"status":"OK","token_type":"b","access_token":"a",)"
       R"("access_token_expires_in":1})",
       -1},
      {"numeric tag", R"({"status":1})", -1},
      {"no tag", R"({"token_type":"b","access_token":"a","access_token_expires_in":1})", -1},
      {"tag twice",
       R"({"status":"ok","status":"ok","token_type":"b","access_token":"a",)"
       R"("access_token_expires_in":1})",
       -1},
      {"no resend_after",
       R"({"status":"otp_required","challenge_token":"c","email":"e",)"
       R"("expires_in":600})",
       -1},
      {"fractional resend_after",
       R"({"status":"otp_required","challenge_token":"c",)"
       R"("email":"e","expires_in":600,"resend_after":60.0})",
       -1},
      {"negative resend_after",
       R"({"status":"otp_required","challenge_token":"c",)"
       R"("email":"e","expires_in":600,"resend_after":-1})",
       -1},
      {"a text", R"("ok")", -1},
      {"null", "null", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = read_otp_login_response(row.body);
    if (row.form < 0) {
      EXPECT_FALSE(reply.ok());
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply.value().is_ok(), row.form == 0);
  }
  // The first two rows are read again to check the values they carry, not just which form they
  // took.
  auto challenge = read_otp_login_response(rows[0].body);
  EXPECT_EQ(challenge.value().challenge(), (OtpChallenge{"c", "a@b.c", 600, 60}));
  EXPECT_FALSE(read_otp_login_response(rows[1].body).value().ok().refresh_token.has_value());
}

TEST(AuthResponseRecord, ExpiryTakesNumbersOnly) {
  struct Row {
    const char* name;
    const char* body;
    bool readable;
  };
  // Access-token expiry takes any JSON number, fractional included, but not text or null. The
  // access token itself may not be null.
  const Row rows[] = {
      {"fractional expiry",
       R"({"token_type":"b","access_token":"a","access_token_expires_in":0.5})", true},
      {"nested extra key",
       R"({"token_type":"b","access_token":"a","access_token_expires_in":1,)"
       R"("x":{"y":{"z":1}}})",
       true},
      {"text expiry", R"({"token_type":"b","access_token":"a","access_token_expires_in":"1"})",
       false},
      {"null expiry", R"({"token_type":"b","access_token":"a","access_token_expires_in":null})",
       false},
      {"null access token", R"({"token_type":"b","access_token":null,"access_token_expires_in":1})",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_value<AuthResponse>(row.body).ok(), row.readable);
  }
}

TEST(OtpResendRecord, PageReceivesOnlyTheDelay) {
  auto reply = read_value<OtpResendResponse>(R"({"resend_after":45,"note":"x"})");
  ASSERT_TRUE(reply.ok());
  // Writing keeps only resend_after; the unknown "note" key read in is not written back.
  EXPECT_EQ(json::to_json_text(reply.value()), R"({"resend_after":45})");
}

TEST(RegisterRequestRecord, KeysInOrderWithFreshIds) {
  // Names and emails pass through untrimmed. Each call produces a fresh visitor_id and request_id.
  auto first = auth::make_register_request(" Anna ", " a@b.c ", "secret1", false, true, false);
  auto second = auth::make_register_request("B", "b@b.c", "secret2", true, true, true);
  const std::string text = json::to_json_text(first);
  const std::string expected_prefix =
      R"({"full_name":" Anna ","email":" a@b.c ","password":"secret1","did_accept_policy":false,)"
      R"("did_accept_terms_of_use":true,"did_accept_newsletter":false,"visitor_id":")";
  EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_NE(text.find(R"(,"onboarding":true,"utm_marks":{}})"), std::string::npos) << text;

  const std::set<std::string> ids = {first.visitor_id, first.request_id, second.visitor_id,
                                     second.request_id};
  // Four distinct ids across two calls: no id repeats within or between requests.
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    // Each id has the UUID text shape: 36 characters, '4' at index 14 and one of 8, 9, a or b at
    // index 19.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');  // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

TEST(LoginResultValue, StatusComesFirst) {
  // "status" always comes first. The ok form nests the profile under "user", while the challenge
  // form puts its fields beside the tag.
  const LoginResult ok{UserProfile{.id = 3, .email = "a@b.c"}};
  EXPECT_EQ(
      json::dump_compact(to_json(ok)),
      R"({"status":"ok","user":{"id":3,"full_name":"","email":"a@b.c","is_confirmed":false,)"
      R"("creation_date":"","role":"","did_accept_terms_of_use":false,"is_postpaid":false}})");
  const LoginResult challenge{OtpChallenge{"tok", "a@b.c", 600, 60}};
  EXPECT_EQ(json::dump_compact(to_json(challenge)),
            R"({"status":"otp_required","challenge_token":"tok","email":"a@b.c",)"
            R"("expires_in":600,"resend_after":60})");
}

}  // namespace
}  // namespace mk::api::models

// The records of a workspace's people and figures (members, received and sent invitations,
// usage): how each reply reads and what the page receives back, to the byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/models/organizations.hpp"
#include "records_table.hpp"

namespace mk::api::models {
namespace {

using testing::check_cases;
using testing::RecordCase;

// Each case gives a name, the reply JSON, a JSON pointer into the value written back (empty for
// the whole value) and the expected text, or ERR and the read's error; missing member fields take
// defaults (empty text, 0, is_active true, null created_at), and output keys follow field order,
// not input order.
TEST(WorkspaceRecords, Member) {
  // user_id takes the full unsigned 64-bit range but refuses -1, while balance_seconds is signed
  // and reads -120; a fractional balance or a user_id given as text is refused, not converted.
  check_cases<OrganizationMember>({
      {"only user_id: every default, all seven keys", R"({"user_id":5})", "",
       R"({"user_id":5,"full_name":"","email":"","balance_seconds":0,"role":"","is_active":true,)"
       R"("created_at":null})"},
      {"in full, keys in any order, extra keys dropped",
       R"({"created_at":"2026-03-01T10:00:00","role":"admin","is_active":false,"email":"b@x",)"
       R"("avatar":{"url":"u"},"full_name":"Bob","balance_seconds":-120,"user_id":18446744073709551615})",
       "",
       R"({"user_id":18446744073709551615,"full_name":"Bob","email":"b@x","balance_seconds":-120,)"
       R"("role":"admin","is_active":false,"created_at":"2026-03-01T10:00:00"})"},
      {"any role text passes", R"({"user_id":1,"role":"совладелец"})", "/role", R"("совладелец")"},
      {"an empty role passes", R"({"user_id":1,"role":""})", "/role", R"("")"},
      {"null created_at is none", R"({"user_id":1,"created_at":null})", "/created_at", "null"},
      {"no user_id", R"({"full_name":"A"})", "", "ERR missing field `user_id`"},
      {"negative user_id", R"({"user_id":-1})", "",
       "ERR invalid value: integer `-1`, expected u64"},
      {"null is_active", R"({"user_id":1,"is_active":null})", "",
       "ERR invalid type: null, expected a boolean"},
      {"null role", R"({"user_id":1,"role":null})", "",
       "ERR invalid type: null, expected a string"},
      {"fractional balance", R"({"user_id":1,"balance_seconds":12.5})", "",
       "ERR invalid type: floating point `12.5`, expected i64"},
      {"user_id as text", R"({"user_id":"1"})", "", "ERR invalid type: string \"1\", expected u64"},
      {"user_id twice", R"({"user_id":1,"user_id":2})", "", "ERR duplicate field `user_id`"},
  });
}

// A list reads whole or not at all, so one bad member fails it; the pointer /1/user_id picks the
// second element, which shows that order and repeats are kept.
TEST(WorkspaceRecords, MemberListsReadWholeOrNotAtAll) {
  check_cases<std::vector<OrganizationMember>>({
      {"empty", " [] ", "", "[]"},
      {"the backend's order, repeats kept", R"([{"user_id":2},{"user_id":1},{"user_id":2}])",
       "/1/user_id", "1"},
      {"one bad member fails the list", R"([{"user_id":1},{"user_id":2,"is_active":null}])", "",
       "ERR invalid type: null, expected a boolean"},
      {"an object instead of a list", R"({"user_id":1})", "",
       "ERR invalid type: map, expected a sequence"},
  });
}

TEST(WorkspaceRecords, ReceivedInvitation) {
  // A missing or empty owner reads as id 0 with an empty name and a null email, but an explicit
  // null owner is refused; every written form in these cases has all five keys, with all three
  // owner keys.
  check_cases<OrganizationInvitation>({
      {"no owner: an owner of id 0 is written", R"({"name":"Sales","guid":"g"})", "",
       R"({"name":"Sales","guid":"g","type":"","owner":{"id":0,"full_name":"","email":null},)"
       R"("invite_token":null})"},
      {"in full, extra keys dropped",
       R"({"invite_token":"t","owner":{"email":"o@x","full_name":"O","id":9,"phone":"1"},)"
       R"("type":"team","guid":"g","name":"Sales","seats":3})",
       "",
       R"({"name":"Sales","guid":"g","type":"team","owner":{"id":9,"full_name":"O","email":"o@x"},)"
       R"("invite_token":"t"})"},
      {"an empty owner", R"({"name":"N","guid":"g","owner":{}})", "/owner",
       R"({"id":0,"full_name":"","email":null})"},
      // The owner's id is unsigned, as the backend's user ids are.
      {"an owner id past the signed range",
       R"({"name":"N","guid":"g","owner":{"id":18446744073709551615}})", "/owner/id",
       "18446744073709551615"},
      {"a negative owner id", R"({"name":"N","guid":"g","owner":{"id":-4}})", "",
       "ERR invalid value: integer `-4`, expected u64"},
      {"null owner", R"({"name":"N","guid":"g","owner":null})", "",
       "ERR invalid type: null, "
       "expected struct "
       "InvitationOwner"},
      {"no name", R"({"guid":"g"})", "", "ERR missing field `name`"},
      {"no guid", R"({"name":"N"})", "", "ERR missing field `guid`"},
      {"null type", R"({"name":"N","guid":"g","type":null})", "",
       "ERR invalid type: null, expected a string"},
      {"null token is none", R"({"name":"N","guid":"g","invite_token":null})", "/invite_token",
       "null"},
  });
}

TEST(WorkspaceRecords, OutgoingInvitation) {
  // Only email is required: status defaults to empty text and created_at to null, and the reply's
  // id is not written back.
  check_cases<OutgoingInvitation>({
      {"only email", R"({"email":"b+1@x"})", "",
       R"({"email":"b+1@x","status":"","created_at":null})"},
      {"in full", R"({"created_at":"2026-03-01","status":"pending","email":"b@x","id":7})", "",
       R"({"email":"b@x","status":"pending","created_at":"2026-03-01"})"},
      {"no email", R"({"status":"pending"})", "", "ERR missing field `email`"},
      {"null status", R"({"email":"b@x","status":null})", "",
       "ERR invalid type: null, expected a string"},
  });
}

TEST(WorkspaceRecords, Usage) {
  // Both figures default to 0 and are unsigned, minutes in the reply is dropped and not read into
  // seconds, and the record must be a JSON object, not an array by position or a text.
  check_cases<UsageMetrics>({
      {"empty object: both 0", "{}", "", R"({"seconds":0,"files_count":0})"},
      {"figures, extra keys dropped", R"({"files_count":12,"seconds":3600,"minutes":60})", "",
       R"({"seconds":3600,"files_count":12})"},
      {"negative seconds", R"({"seconds":-1})", "",
       "ERR invalid value: integer `-1`, expected u64"},
      {"null seconds", R"({"seconds":null})", "", "ERR invalid type: null, expected u64"},
      {"fractional files", R"({"files_count":1.5})", "",
       "ERR invalid type: floating point `1.5`, expected u64"},
      {"the fields by position", "[3600,12]", "",
       "ERR invalid type: sequence, expected struct UsageMetrics"},
      {"a text instead of an object", R"("3600")", "",
       "ERR invalid type: string \"3600\", expected struct UsageMetrics"},
  });
}

}  // namespace
}  // namespace mk::api::models

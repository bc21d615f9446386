// Subscription state, plan, billing, plan change, payment, seat and payment page records: strict
// reads, the tolerant billing block with its masked warning, writing.
#include "api/models/subscription.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "records_table.hpp"
#include "support/log_capture.hpp"

namespace mk::api::models {
namespace {

using json::read_value;
using json::to_json_text;

// Folds the read and the write into one string: on success the value is written back as JSON text,
// so a single comparison checks both directions; on failure the result is "ERR " plus the error's
// full text, which carries the line and column.
template <class T>
std::string outcome(std::string_view text) {
  auto read = read_value<T>(text);
  return read.ok() ? to_json_text(read.value()) : "ERR " + read.error().text();
}

// The bare reader message (no place) of a failed read, or "" when it read.
template <class T>
std::string message_of(std::string_view text) {
  auto read = read_value<T>(text);
  return read.ok() ? "" : read.error().message;
}

// Builds a state whose subscription holds every member the strict read insists on, with the object
// left open so `extra` lands inside the subscription. An extra that starts with "}" closes the
// subscription and adds a sibling key at the state level instead, which is how the seat summary
// row reaches the state.
std::string subscription_with(std::string_view extra) {
  return std::string(R"({"subscription":{"plan_code":"pro","status":"active",)"
                     R"("period_start":"2024-01-01","period_end":"2024-02-01",)"
                     R"("quota":{"used_minutes":3},"cancelled":false)") +
         std::string(extra) + "}}";
}

// The smallest billing block the strict read accepts; tests cut off its final brace to append
// further members.
constexpr std::string_view kBilling =
    R"({"status":"active","plan_code":"pro","plan_name":"Pro","amount":"990.00","currency":"RUB"})";

// Collects the warnings of the records module.
class BillingLog : public ::testing::Test {
 protected:
  // Only Warn-level messages under the records module's target count, so other logging in the
  // process cannot change the expected lists.
  std::vector<std::string> warnings() {
    return logs_.messages_from("mirekoda_recorder::api::models", logging::Level::Warn);
  }

  // Captures log output for each fixture test; rows that each expect exactly one warning clear it
  // between reads.
  mk::testing::LogCapture logs_;
};

// An empty object and one with explicit nulls read the same, and the writer emits all three
// top-level keys as null in both cases, so a round trip cannot tell a missing block from a null
// one.
TEST(SubscriptionState, EmptyObjectReadsAsNothingAndWritesThreeNulls) {
  EXPECT_EQ(outcome<SubscriptionState>("{}"),
            R"({"subscription":null,"billing":null,"seats_summary":null})");
  EXPECT_EQ(outcome<SubscriptionState>(R"({"subscription":null,"seats_summary":null})"),
            R"({"subscription":null,"billing":null,"seats_summary":null})");
}

TEST(SubscriptionState, DefaultsAndWrittenOrder) {
  // The unknown key "zz" with a nested value is accepted and dropped; the written text checked
  // below has no trace of it.
  auto state = read_value<SubscriptionState>(subscription_with(R"(,"zz":{"x":[1]})"));
  ASSERT_TRUE(state.ok()) << state.error().text();
  const Subscription& sub = *state.value().subscription;
  // Absent seats reads as 1, absent has_seat as true and absent granted as false, and these
  // defaults are written out like read values.
  EXPECT_EQ(sub.seats, 1u);
  EXPECT_TRUE(sub.has_seat);
  EXPECT_FALSE(sub.granted);
  // The written order is declaration order, not input order, and every absent optional is written
  // as null, so the text has a fixed set of keys.
  EXPECT_EQ(to_json_text(state.value()),
            R"({"subscription":{"plan_code":"pro","status":"active","period_start":"2024-01-01",)"
            R"("period_end":"2024-02-01","quota":{"limit_minutes":null,"used_minutes":3,)"
            R"("remaining_minutes":null},"cancelled":false,"seats":1,"pending_seats":null,)"
            R"("has_seat":true,"chat_questions":null,"mcp_tool_calls":null,"plan":null,)"
            R"("granted":false,"granted_until":null},"billing":null,"seats_summary":null})");
  // The debug form shows the absent quota minutes as None, unlike the JSON form, which writes
  // null.
  EXPECT_EQ(json::debug_text(sub.quota),
            "SubscriptionQuota { limit_minutes: None, used_minutes: 3, remaining_minutes: None }");
}

TEST(SubscriptionState, StrictValuesOutsideBilling) {
  struct Row {
    const char* name;
    std::string extra;
    std::string message;  // "" = reads
  };
  // Members with defaults (has_seat, seats) refuse an explicit null, while the optional
  // pending_seats and plan take null as absent. seats is u32: 4294967296 is one past its largest
  // value, and 2.0 is refused as floating point even though it is whole. The used count of
  // chat_questions is signed, so -5 reads, but remaining of mcp_tool_calls is u32, so -1 fails.
  const Row rows[] = {
      {"has_seat null", R"(,"has_seat":null)", "invalid type: null, expected a boolean"},
      {"seats null", R"(,"seats":null)", "invalid type: null, expected u32"},
      {"pending_seats null", R"(,"pending_seats":null)", ""},
      {"plan null", R"(,"plan":null)", ""},
      {"seats negative", R"(,"seats":-1)", "invalid value: integer `-1`, expected u32"},
      {"seats too large", R"(,"seats":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {"seats fraction", R"(,"seats":2.0)", "invalid type: floating point `2.0`, expected u32"},
      {"negative used counts", R"(,"chat_questions":{"limit":5,"used":-5,"remaining":0})", ""},
      {"chat questions empty", R"(,"chat_questions":{})", "missing field `limit`"},
      {"mcp calls remaining negative", R"(,"mcp_tool_calls":{"limit":5,"used":1,"remaining":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"plan empty", R"(,"plan":{})", "missing field `code`"},
      {"seat summary lacks a key", "}, \"seats_summary\":{\"seats\":2,\"assigned\":1,\"free\":1",
       "missing field `members_without_seat`"},
  };
  // Only the bare message is compared, so the column of the fault inside the built text does not
  // matter to these rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message_of<SubscriptionState>(subscription_with(row.extra)), row.message);
  }
  // Whole-record faults of the subscription itself.
  EXPECT_EQ(message_of<SubscriptionState>(
                R"({"subscription":{"plan_code":"pro","status":"a","period_start":"a",)"
                R"("period_end":"b","quota":{"used_minutes":1},"cancelled":null}})"),
            "invalid type: null, expected a boolean");
  // quota is required and cannot be null; the type error names the struct it expected.
  EXPECT_EQ(message_of<SubscriptionState>(
                R"({"subscription":{"plan_code":"pro","status":"a","period_start":"a",)"
                R"("period_end":"b","quota":null,"cancelled":false}})"),
            "invalid type: null, expected struct SubscriptionQuota");
  // An empty quota fails only on used_minutes, because limit_minutes and remaining_minutes read as
  // absent.
  EXPECT_EQ(message_of<SubscriptionState>(
                R"({"subscription":{"plan_code":"pro","status":"a","period_start":"a",)"
                R"("period_end":"b","quota":{},"cancelled":false}})"),
            "missing field `used_minutes`");
  // The object both lacks status and carries a negative used_minutes. Only the missing status is
  // reported, because used_minutes is signed. The missing field is found when the subscription
  // object closes: the prefix up to its closing brace is 16+19+19+28+17 = 99 characters, hence
  // column 99.
  EXPECT_EQ(
      outcome<SubscriptionState>(
          R"({"subscription":{"plan_code":"pro","period_start":"a","quota":{"used_minutes":-5},)"
          R"("cancelled":true}})"),
      "ERR missing field `status` at line 1 column 99");
}

TEST(PlanList, ReadsInOrderAndFailsAsAWhole) {
  // An empty list reads and writes back as an empty list.
  EXPECT_EQ(outcome<std::vector<SubscriptionPlan>>("[]"), "[]");
  // With only code, name and empty entitlements, is_public becomes true, features becomes an empty
  // list and every other entitlement is written as null.
  EXPECT_EQ(outcome<std::vector<SubscriptionPlan>>(
                R"([{"code":"free","name":"Free","entitlements":{}}])"),
            R"([{"code":"free","name":"Free","price_rub":null,"is_public":true,"entitlements":)"
            R"({"max_recording_minutes":null,"quota_minutes":null,"monthly_quota_minutes":null,)"
            R"("features":[],"retention_days":null,"model_tier":null,"queue_priority":null,)"
            R"("max_seats":null,"chat_questions_per_period":null,"mcp_tool_calls_per_period":null,)"
            R"("max_reports_per_conference":null}}])");

  struct Row {
    const char* name;
    std::string entitlements_or_price;
    std::string message;
  };
  // features must be a list of strings and cannot be null, max_seats is u32, queue_priority takes
  // negatives, price_rub is f64 taking whole or fractional numbers but not a string, and
  // entitlements is required and non-nullable.
  const Row rows[] = {
      {"features null", R"("entitlements":{"features":null})",
       "invalid type: null, expected a sequence"},
      {"feature not a text", R"("entitlements":{"features":["mcp",null]})",
       "invalid type: null, expected a string"},
      {"max seats negative", R"("entitlements":{"max_seats":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"queue priority negative", R"("entitlements":{"queue_priority":-3})", ""},
      {"price whole", R"("price_rub":990,"entitlements":{})", ""},
      {"price fraction", R"("price_rub":990.5,"entitlements":{})", ""},
      {"price as text", R"("price_rub":"990","entitlements":{})",
       R"(invalid type: string "990", expected f64)"},
      {"entitlements null", R"("entitlements":null)",
       "invalid type: null, expected struct PlanEntitlements"},
  };
  // Each fragment follows the code and name inside a one-element list, so a failure comes through
  // the list read.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message_of<std::vector<SubscriptionPlan>>(R"([{"code":"p","name":"P",)" +
                                                        row.entitlements_or_price + "}]"),
              row.message);
  }
  // The second element lacks name, so the whole list fails with no partial result. Column 73 is
  // that element's closing brace: the first element and its comma take 43 characters, and the
  // second takes 30 more.
  EXPECT_EQ(outcome<std::vector<SubscriptionPlan>>(
                R"([{"code":"a","name":"A","entitlements":{}},{"code":"b","entitlements":{}},)"
                R"({"code":"c","name":"C","entitlements":{}}])"),
            "ERR missing field `name` at line 1 column 73");
  // A whole price of 990 is written back as 990.0 because the value is held as floating point.
  auto priced =
      read_value<SubscriptionPlan>(R"({"code":"p","name":"P","price_rub":990,"entitlements":{}})");
  ASSERT_TRUE(priced.ok());
  EXPECT_NE(to_json_text(priced.value()).find(R"("price_rub":990.0,)"), std::string::npos);
}

// The empty billing object fails the strict billing read, yet the state still reads. billing
// becomes absent, the subscription and seat summary survive, and one warning carries the reason
// and the raw block.
TEST_F(BillingLog, BadBlockInStateBecomesAbsentWithAWarning) {
  // insert(1, ...) places billing and seats_summary right after the state's opening brace, ahead
  // of the subscription key.
  auto state = read_value<SubscriptionState>(
      subscription_with("").insert(1, R"("billing":{},"seats_summary":{"seats":2,"assigned":1,)"
                                      R"("free":1,"members_without_seat":0},)"));
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_FALSE(state.value().billing);
  EXPECT_TRUE(state.value().subscription);
  EXPECT_TRUE(state.value().seats_summary);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{
                "billing parse failed, treating as unavailable: missing field `status`; "
                "raw={}"});
}

// Each row reads the block twice: strictly as Billing, and tolerantly as the billing member of a
// state. A block survives in the state exactly when its strict read succeeds, with one exception:
// a duplicate key fails the strict read but is kept in the state.
TEST_F(BillingLog, TolerantAndStrictReadsOfTheSameBlock) {
  struct Row {
    const char* name;
    std::string block;
    std::string strict;  // the bare message of the strict read, "" = reads
    bool in_state;       // the state keeps the block
  };
  // kBilling without its closing brace, so rows can append members and close the object
  // themselves.
  const std::string base(kBilling.substr(0, kBilling.size() - 1));
  const Row rows[] = {
      {"well-formed", std::string(kBilling), "", true},
      {"lacks plan name and currency", R"({"status":"a","plan_code":"p","amount":"1"})",
       "missing field `plan_name`", false},
      {"amount as a number",
       R"({"status":"a","plan_code":"p","plan_name":"P","amount":990,"currency":"RUB"})",
       "invalid type: integer `990`, expected a string", false},
      {"cancel_at_period_end null", base + R"(,"cancel_at_period_end":null})",
       "invalid type: null, expected a boolean", false},
      {"block is a string", R"("active")",
       R"(invalid type: string "active", expected struct Billing)", false},
      {"block is an array", "[]", "invalid type: sequence, expected struct Billing", false},
      {"card digits as a number", base + R"(,"payment_method":{"card":{"last4":1234}}})",
       "invalid type: integer `1234`, expected a string", false},
      {"method type as a flag", base + R"(,"payment_method":{"type":true}})",
       "invalid type: boolean `true`, expected a string", false},
      {"plan_code twice", base + R"(,"plan_code":"max"})", "duplicate field `plan_code`", true},
      {"undeclared keys everywhere",
       base + R"(,"zz":1,"payment_method":{"zz":[],"title":"T","card":{"zz":{},"last4":"1"}}})", "",
       true},
  };
  // The state read must succeed for every row; only whether billing survives differs between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message_of<Billing>(row.block), row.strict);
    auto state = read_value<SubscriptionState>(R"({"billing":)" + row.block + "}");
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_EQ(state.value().billing.has_value(), row.in_state);
  }
  // When plan_code appears twice inside the state, the later value, "max", is the one kept.
  auto twice = read_value<SubscriptionState>(R"({"billing":)" + base + R"(,"plan_code":"max"}})");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice.value().billing->plan_code, "max");
  // Malformed JSON inside the block fails the whole state.
  EXPECT_EQ(outcome<SubscriptionState>(R"({"billing":{"status":}})"),
            "ERR expected value at line 1 column 22");
}

// The raw block in the warning is re-serialised with its keys in alphabetical order and the input
// whitespace removed. The offending value is masked as "***" in the reader message, while the raw
// copy still shows amount as 5.
TEST_F(BillingLog, WarningShowsTheRawBlockWithSortedKeys) {
  auto state = read_value<SubscriptionState>(
      R"({"billing": {"status": "a", "plan_code": "p", "plan_name": "P", "amount": 5,)"
      R"( "current_period_end": "e", "currency": "RUB"}})");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state.value().billing);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{
                "billing parse failed, treating as unavailable: invalid type: integer `***`, "
                "expected a string; raw={\"amount\":5,\"currency\":\"RUB\",\"current_period_end\":"
                "\"e\",\"plan_code\":\"p\",\"plan_name\":\"P\",\"status\":\"a\"}"});
  // null is absent without a warning.
  auto none = read_value<SubscriptionState>(R"({"billing":null})");
  // null is taken as absent without a warning, so the count stays at the single warning from the
  // first read.
  ASSERT_TRUE(none.ok());
  // Checking the count rather than the text confirms that the null read logged nothing new.
  EXPECT_EQ(warnings().size(), 1u);
}

// A payment method whose texts are all empty and whose card is absent is written as null. A card
// with an empty last4 is dropped even when its other fields are set. A method holding only a title
// is kept, with an empty type. A card holding only last4 is kept, and its other texts are written
// as "".
TEST(Billing, EmptyMethodsAndCardsAreDropped) {
  const std::string base(kBilling.substr(0, kBilling.size() - 1));
  struct Row {
    const char* name;
    std::string method;
    std::string written;  // the written "payment_method"
  };
  const Row rows[] = {
      {"empty object", "{}", "null"},
      {"empty texts and null card", R"({"type":"","title":"","card":null})", "null"},
      {"title only", R"({"title":"Visa"})", R"({"type":"","title":"Visa","card":null})"},
      {"card without last4 is dropped",
       R"({"type":"card","card":{"first6":"411111","last4":"","card_type":"VISA"}})",
       R"({"type":"card","title":"","card":null})"},
      {"card with only last4", R"({"card":{"last4":"4242"}})",
       R"({"type":"","title":"","card":{"first6":"","last4":"4242","card_type":"",)"
       R"("expiry_month":"","expiry_year":""}})"},
      {"null method", "null", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each method is appended to kBilling with its closing brace removed.
    auto billing = read_value<Billing>(base + R"(,"payment_method":)" + row.method + "}");
    ASSERT_TRUE(billing.ok()) << billing.error().text();
    // write_record yields a JSON object; indexing it and dumping the member compares
    // payment_method alone, not the whole record.
    EXPECT_EQ(json::write_record(billing.value())["payment_method"].dump(), row.written);
  }
}

// Reading the minimal block writes all thirteen keys: cancel_at_period_end defaults to false and
// every other absent member is written as null.
TEST(Billing, WrittenWithAllThirteenKeys) {
  auto billing = read_value<Billing>(kBilling);
  ASSERT_TRUE(billing.ok());
  EXPECT_EQ(to_json_text(billing.value()),
            R"({"status":"active","plan_code":"pro","plan_name":"Pro","amount":"990.00",)"
            R"("currency":"RUB","current_period_start":null,"current_period_end":null,)"
            R"("next_charge_at":null,"next_charge_amount":null,"cancel_at_period_end":false,)"
            R"("pending_plan_code":null,"payment_method":null,"last_attach_error":null})");
}

// The state is filled with edge values: the largest u32 seat count, the largest i64 for mcp used,
// the smallest i64 queue priority, a negative quota used, a quoted non-ASCII plan name and an
// empty last_attach_error. All of them must survive a write and a read both by equality and by
// identical text.
TEST(SubscriptionRecords, RoundTripKeepsEverything) {
  SubscriptionState state;
  Subscription sub;
  sub.plan_code = "team";
  sub.status = "active";
  sub.period_start = "2024-05-01T00:00:00Z";
  sub.period_end = "2024-06-01T00:00:00Z";
  // The quota members are limit, used and remaining; the used value of -2 must come back unchanged
  // because that field is signed.
  sub.quota = {600, -2, 598};
  sub.cancelled = true;
  sub.seats = 4294967295u;
  sub.pending_seats = 3;
  sub.has_seat = false;
  sub.chat_questions = ChatQuestions{10, -1, 11};
  // used holds the largest i64 and remaining the largest u32, checking both widths at their
  // limits.
  sub.mcp_tool_calls = McpToolCalls{0, 9223372036854775807, 4294967295u};
  SubscriptionPlan plan{"team", "Team \"Ü\"", 1990.5, false, {}};
  plan.entitlements.max_recording_minutes = 240;
  plan.entitlements.features = {"mcp", "reports"};
  // Written as -9223372036854775807 - 1 because the literal 9223372036854775808 does not fit a
  // signed 64-bit integer; the result is the smallest i64.
  plan.entitlements.queue_priority = -9223372036854775807 - 1;
  plan.entitlements.model_tier = "large";
  sub.plan = plan;
  sub.granted = true;
  sub.granted_until = "2025-01-01";
  state.subscription = sub;
  Billing billing{"active", "team", "Team", "1990.50", "RUB"};
  billing.cancel_at_period_end = true;
  billing.payment_method =
      PaymentMethod{"card", "Visa", Card{"411111", "4242", "VISA", "12", "29"}};
  // An empty last_attach_error must read back as "", not as absent, or the equality below would
  // fail.
  billing.last_attach_error = "";
  state.billing = billing;
  state.seats_summary = SeatsSummary{5, 3, 2, 1};

  const std::string text = to_json_text(state);
  auto back = read_value<SubscriptionState>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Equality checks the values and the text comparison checks the write, so a difference in key
  // order or number form is also caught.
  EXPECT_EQ(back.value(), state);
  EXPECT_EQ(to_json_text(back.value()), text);

  // Two identical plans in a list round-trip, which checks list writing and reading of plans with
  // entitlements set.
  auto plans = read_value<std::vector<SubscriptionPlan>>(to_json_text(std::vector{plan, plan}));
  ASSERT_TRUE(plans.ok());
  EXPECT_EQ(plans.value(), (std::vector{plan, plan}));
}

// For each malformed block, the warning masks card fields, the e-mail member and a value shaped
// like an address, even where it sits in a flag. Inside last_attach_error only the address part is
// replaced, keeping the text around it. Plain members such as title, amount and status stay
// readable, and nested keys are sorted like the outer ones.
TEST_F(BillingLog, WarningNeverShowsCardDataOrAddresses) {
  const std::string base(kBilling.substr(0, kBilling.size() - 1));
  struct Row {
    const char* name;
    std::string block;
    std::string warning;
  };
  const Row rows[] = {
      {"card digits as a number",
       base + R"(,"billing_email":"anna@example.com","payment_method":{"title":"t","card":)"
              R"({"first6":"411111","last4":4242,"expiry_month":"07","expiry_year":"2031"}}})",
       "billing parse failed, treating as unavailable: invalid type: integer `***`, expected a "
       "string; raw={\"amount\":\"990.00\",\"billing_email\":\"***\",\"currency\":\"RUB\","
       "\"payment_method\":{\"card\":{\"expiry_month\":\"***\",\"expiry_year\":\"***\","
       "\"first6\":\"***\",\"last4\":\"***\"},\"title\":\"t\"},\"plan_code\":\"pro\","
       "\"plan_name\":\"Pro\",\"status\":\"active\"}"},
      {"an address where a flag belongs",
       R"({"status":"a","plan_code":"p","plan_name":"P","amount":"1","currency":"RUB",)"
       R"("cancel_at_period_end":"bob@mail.example.ru","last_attach_error":"for bob@x.io: 3DS"})",
       "billing parse failed, treating as unavailable: invalid type: string \"***\", expected a "
       "boolean; raw={\"amount\":\"1\",\"cancel_at_period_end\":\"***\",\"currency\":\"RUB\","
       "\"last_attach_error\":\"for ***: 3DS\",\"plan_code\":\"p\",\"plan_name\":\"P\","
       "\"status\":\"a\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing first makes each row expect exactly its own single warning.
    logs_.clear();
    auto state = read_value<SubscriptionState>(R"({"billing":)" + row.block + "}");
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_FALSE(state.value().billing);
    EXPECT_EQ(warnings(), std::vector<std::string>{row.warning});
  }
}

using testing::check_cases;
using testing::RecordCase;

// Every required preview member, left without a closing brace so that helpers can append optional
// members.
constexpr std::string_view kPreviewHead =
    R"({"kind":"upgrade","plan_code":"pro","plan_name":"Pro","currency":"RUB",)"
    R"("effective_at":"2024-05-01T00:00:00Z","expires_at":"2024-05-01T00:15:00Z","quote_id":"q1")";
// The four required breakdown members, also left open for extra members.
constexpr std::string_view kBreakdown =
    R"({"new_plan_amount":"2490.00","current_plan_amount":"990.00","remaining_days":10,)"
    R"("period_days":30)";

// A preview with `extra` members after the required ones.
std::string preview_with(std::string_view extra) {
  return std::string(kPreviewHead) + std::string(extra) + "}";
}
// A preview whose breakdown has `extra` members after its required ones.
std::string breakdown_with(std::string_view extra) {
  // Nests an open breakdown with `extra` inside a preview, then closes the breakdown; preview_with
  // adds the preview's closing brace.
  return preview_with(R"(,"charge_now_breakdown":)" + std::string(kBreakdown) + std::string(extra) +
                      "}");
}

// Judging by the expected texts, an empty path expects the whole written record, a path such as
// /charge_now expects only that member, and "ERR" rows expect the bare read message. The last rows
// show that a null required text is a type error, and that with several keys missing the first one
// in declaration order (kind) is named; quote_id is likewise required.
TEST(ChangePlanPreview, ReadsStrictlyAndWritesTwelveKeys) {
  check_cases<ChangePlanPreview>({
      {"required keys only: every optional one null", preview_with(""), "",
       R"({"kind":"upgrade","plan_code":"pro","plan_name":"Pro","currency":"RUB",)"
       R"("charge_now":null,"charge_now_breakdown":null,"effective_at":"2024-05-01T00:00:00Z",)"
       R"("next_charge_at":null,"next_charge_amount":null,"payment_method":null,)"
       R"("expires_at":"2024-05-01T00:15:00Z","quote_id":"q1"})"},
      {"keys in any order, undeclared ones dropped",
       R"({"quote_id":"q","zz":{"a":[1]},"expires_at":"e","effective_at":"f","currency":"c",)"
       R"("plan_name":"n","plan_code":"p","kind":"k","charge_now":"1500.00"})",
       "",
       R"({"kind":"k","plan_code":"p","plan_name":"n","currency":"c","charge_now":"1500.00",)"
       R"("charge_now_breakdown":null,"effective_at":"f","next_charge_at":null,)"
       R"("next_charge_amount":null,"payment_method":null,"expires_at":"e","quote_id":"q"})"},
      {"null optional texts", preview_with(R"(,"charge_now":null,"next_charge_at":null)"),
       "/charge_now", "null"},
      {"breakdown in full", breakdown_with(R"(,"new_seats":3,"current_seats":1)"),
       "/charge_now_breakdown",
       R"({"new_plan_amount":"2490.00","current_plan_amount":"990.00","remaining_days":10,)"
       R"("period_days":30,"new_seats":3,"current_seats":1})"},
      {"breakdown seats null or missing", breakdown_with(R"(,"new_seats":null)"),
       "/charge_now_breakdown",
       R"({"new_plan_amount":"2490.00","current_plan_amount":"990.00","remaining_days":10,)"
       R"("period_days":30,"new_seats":null,"current_seats":null})"},
      {"breakdown null", preview_with(R"(,"charge_now_breakdown":null)"), "/charge_now_breakdown",
       "null"},
      {"empty payment method dropped", preview_with(R"(,"payment_method":{"type":""})"),
       "/payment_method", "null"},
      {"payment method with its card",
       preview_with(R"(,"payment_method":{"type":"card","card":{"last4":"4242"}})"),
       "/payment_method",
       R"({"type":"card","title":"","card":{"first6":"","last4":"4242","card_type":"",)"
       R"("expiry_month":"","expiry_year":""}})"},
      {"amount as a number", preview_with(R"(,"charge_now":1500)"), "",
       "ERR invalid type: integer `1500`, expected a string"},
      {"empty breakdown", preview_with(R"(,"charge_now_breakdown":{})"), "",
       "ERR missing field `new_plan_amount`"},
      {"a count twice", breakdown_with(R"(,"remaining_days":10)"), "",
       "ERR duplicate field `remaining_days`"},
      {"quote twice", preview_with(R"(,"quote_id":"q1")"), "", "ERR duplicate field `quote_id`"},
      {"required text null", R"({"kind":null})", "", "ERR invalid type: null, expected a string"},
      {"first missing key in declaration order",
       R"({"plan_code":"p","plan_name":"n","currency":"c","effective_at":"f","expires_at":"e"})",
       "", "ERR missing field `kind`"},
      {"quote missing",
       R"({"kind":"k","plan_code":"p","plan_name":"n","currency":"c","effective_at":"f",)"
       R"("expires_at":"e"})",
       "", "ERR missing field `quote_id`"},
  });
}

TEST(ChangePlanPreview, BreakdownCountsAreUnsigned32BitIntegers) {
  // Required breakdown amounts with the object left open; each row supplies the counts and the
  // test adds the closing brace.
  const std::string fields = R"({"new_plan_amount":"1","current_plan_amount":"1",)";
  struct Row {
    const char* name;
    std::string counts;
    std::string message;  // "" = reads
  };
  // 4294967295 is the largest u32 and reads. Any floating form is refused, even 5.0 and 1e3, the
  // latter reported as 1000.0. new_seats is u32 as well.
  const Row rows[] = {
      {"zero and the largest", R"("remaining_days":0,"period_days":4294967295)", ""},
      {"negative", R"("remaining_days":-1,"period_days":30)",
       "invalid value: integer `-1`, expected u32"},
      {"fraction", R"("remaining_days":2.5,"period_days":30)",
       "invalid type: floating point `2.5`, expected u32"},
      {"whole number with a fraction part", R"("remaining_days":5.0,"period_days":30)",
       "invalid type: floating point `5.0`, expected u32"},
      {"exponent", R"("remaining_days":1e3,"period_days":30)",
       "invalid type: floating point `1000.0`, expected u32"},
      {"past 32 bits", R"("remaining_days":4294967296,"period_days":30)",
       "invalid value: integer `4294967296`, expected u32"},
      {"as a text", R"("remaining_days":"10","period_days":30)",
       "invalid type: string \"10\", expected u32"},
      {"days missing", R"("remaining_days":10)", "missing field `period_days`"},
      {"seats negative", R"("remaining_days":1,"period_days":30,"new_seats":-2)",
       "invalid value: integer `-2`, expected u32"},
  };
  // The breakdown has no tolerant path: the same bare message comes from a standalone read and
  // from a read nested in a preview.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message_of<ChargeNowBreakdown>(fields + row.counts + "}"), row.message);
    // A breakdown that fails fails the whole preview.
    EXPECT_EQ(message_of<ChangePlanPreview>(
                  preview_with(R"(,"charge_now_breakdown":)" + fields + row.counts + "}")),
              row.message);
  }
}

// The required payment members after payment_id, left open for extra members.
constexpr std::string_view kPaymentTail =
    R"("kind":"renewal","attempt_number":1,"amount":"990.00","status":"succeeded",)"
    R"("created_at":"2024-05-01T10:00:00Z")";

// A payment `id` with `extra` members after the required ones.
std::string payment_with(std::string_view extra, std::string_view id = "p1") {
  // payment_id comes first so rows can vary the id while keeping the rest of the required members.
  return R"({"payment_id":")" + std::string(id) + R"(",)" + std::string(kPaymentTail) +
         std::string(extra) + "}";
}

// The nine written keys include period_start, period_end and failure_reason as null when absent.
// attempt_number is u32, amount must be a string, status cannot be null, and a repeated payment_id
// fails the read.
TEST(Payment, ReadsStrictlyAndWritesNineKeys) {
  check_cases<Payment>({
      {"required keys only", payment_with(""), "",
       R"({"payment_id":"p1","kind":"renewal","attempt_number":1,"amount":"990.00",)"
       R"("status":"succeeded","period_start":null,"period_end":null,"failure_reason":null,)"
       R"("created_at":"2024-05-01T10:00:00Z"})"},
      {"every key, undeclared ones dropped",
       payment_with(R"(,"period_start":"a","period_end":"b","failure_reason":"declined","x":1)"),
       "",
       R"({"payment_id":"p1","kind":"renewal","attempt_number":1,"amount":"990.00",)"
       R"("status":"succeeded","period_start":"a","period_end":"b","failure_reason":"declined",)"
       R"("created_at":"2024-05-01T10:00:00Z"})"},
      {"null optional texts", payment_with(R"(,"failure_reason":null,"period_end":null)"),
       "/failure_reason", "null"},
      {"amount as a number",
       R"({"payment_id":"p","kind":"k","attempt_number":1,"amount":990,"status":"s",)"
       R"("created_at":"c"})",
       "", "ERR invalid type: integer `990`, expected a string"},
      {"negative attempt",
       R"({"payment_id":"p","kind":"k","attempt_number":-1,"amount":"1","status":"s",)"
       R"("created_at":"c"})",
       "", "ERR invalid value: integer `-1`, expected u32"},
      {"no created_at",
       R"({"payment_id":"p","kind":"k","attempt_number":1,"amount":"1","status":"s"})", "",
       "ERR missing field `created_at`"},
      {"status null",
       R"({"payment_id":"p","kind":"k","attempt_number":1,"amount":"1","status":null,)"
       R"("created_at":"c"})",
       "", "ERR invalid type: null, expected a string"},
      {"payment id twice", payment_with(R"(,"payment_id":"p2")"), "",
       "ERR duplicate field `payment_id`"},
  });
}

// The history is a bare JSON array: surrounding whitespace is accepted, while null and an object
// wrapping the list are refused with type errors.
TEST(PaymentHistory, IsABareListReadWhole) {
  using History = std::vector<Payment>;
  EXPECT_EQ(outcome<History>(" [ ] "), "[]");
  // p2 comes first to show that input order is kept, not sorted by id.
  auto ordered = read_value<History>("[" + payment_with("", "p2") + "," + payment_with("") + "]");
  ASSERT_TRUE(ordered.ok()) << ordered.error().text();
  ASSERT_EQ(ordered.value().size(), 2u);
  EXPECT_EQ(ordered.value()[0].payment_id, "p2");
  EXPECT_EQ(ordered.value()[1].payment_id, "p1");
  EXPECT_EQ(message_of<History>("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(message_of<History>(R"({"items":[]})"), "invalid type: map, expected a sequence");
  // One bad element fails the whole list.
  EXPECT_EQ(message_of<History>("[" + payment_with("") + R"(,{"payment_id":"p2"}])"),
            "missing field `kind`");
}

// seat_id is a required u64 that cannot be null or a string. user_id is an optional u64, so -1
// fails. email and assigned_at are optional texts. used_minutes is a signed integer that defaults
// to 0 when absent but refuses null and fractions. 18446744073709551615 is the largest u64.
TEST(Seat, OnlyUsedMinutesHasADefault) {
  check_cases<Seat>({
      {"seat id alone", R"({"seat_id":1})", "",
       R"({"seat_id":1,"user_id":null,"email":null,"used_minutes":0,"assigned_at":null})"},
      {"every key, largest ids, negative minutes",
       R"({"assigned_at":"t","used_minutes":-5,"email":"a@x.ru","user_id":18446744073709551615,)"
       R"("seat_id":18446744073709551615,"zz":null})",
       "",
       R"({"seat_id":18446744073709551615,"user_id":18446744073709551615,"email":"a@x.ru",)"
       R"("used_minutes":-5,"assigned_at":"t"})"},
      {"empty seat: user and e-mail null", R"({"seat_id":2,"user_id":null,"email":null})", "",
       R"({"seat_id":2,"user_id":null,"email":null,"used_minutes":0,"assigned_at":null})"},
      {"minutes null", R"({"seat_id":1,"used_minutes":null})", "",
       "ERR invalid type: null, expected i64"},
      {"seat id as a text", R"({"seat_id":"1"})", "",
       "ERR invalid type: string \"1\", expected u64"},
      {"seat id null", R"({"seat_id":null})", "", "ERR invalid type: null, expected u64"},
      {"no seat id", R"({"user_id":1})", "", "ERR missing field `seat_id`"},
      {"negative user", R"({"seat_id":1,"user_id":-1})", "",
       "ERR invalid value: integer `-1`, expected u64"},
      {"minutes with a fraction", R"({"seat_id":1,"used_minutes":1.5})", "",
       "ERR invalid type: floating point `1.5`, expected i64"},
  });
  // One bad seat fails the list.
  EXPECT_EQ(message_of<std::vector<Seat>>(R"([{"seat_id":1},{"seat_id":2,"used_minutes":null}])"),
            "invalid type: null, expected i64");
}

// redirect_url is one required string read only at the top level: other members, including a
// nested redirect_url under data, are ignored. An empty string is accepted, while null, a number
// or a repeated key fail the read.
TEST(RedirectUrl, OneRequiredText) {
  check_cases<RedirectUrl>({
      {"the address", R"({"redirect_url":"https://pay.example/p/1?t=x"})", "",
       R"({"redirect_url":"https://pay.example/p/1?t=x"})"},
      {"other members dropped", R"({"id":5,"redirect_url":"u","data":{"redirect_url":"v"}})", "",
       R"({"redirect_url":"u"})"},
      {"empty text is a text", R"({"redirect_url":""})", "", R"({"redirect_url":""})"},
      {"missing", R"({"url":"u"})", "", "ERR missing field `redirect_url`"},
      {"null", R"({"redirect_url":null})", "", "ERR invalid type: null, expected a string"},
      {"a number", R"({"redirect_url":1})", "", "ERR invalid type: integer `1`, expected a string"},
      {"twice", R"({"redirect_url":"u","redirect_url":"u"})", "",
       "ERR duplicate field `redirect_url`"},
      {"nested under data", R"({"data":{"redirect_url":"u"}})", "",
       "ERR missing field `redirect_url`"},
  });
}

}  // namespace
}  // namespace mk::api::models

// The rules that turn an order's state into a draft's state, and the shared draft marks.
#include "upload/outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/drafts.hpp"
#include "support/temp_dir.hpp"

namespace mk::upload {
namespace {

using api::models::OrderFileProcessing;
using api::models::OrderProcessingStatus;
using storage::drafts::Draft;
using storage::drafts::DraftStatus;

// Turns a null C string into nullopt, so table rows can write a missing word as nullptr.
std::optional<std::string> word(const char* w) {
  return w ? std::optional<std::string>(w) : std::nullopt;
}

// Each status word maps to a retry plan and to a stuck verdict when the order is alive or dead.
// Matching is exact: "Completed", "denied " with a trailing space, the empty word and a missing
// word all behave like an unknown word such as "processing". That means Resubmit, Keep when alive,
// and SendInterrupted{false} when dead.
TEST(UploadOutcome, StatusWords) {
  struct Row {
    const char* word;
    RetryPlan plan;
    StuckVerdict alive;
    StuckVerdict dead;
  };
  const Row rows[] = {
      {"paid", RetryPlan::AlreadyProcessed, Keep{}, Keep{}},
      {"completed", RetryPlan::AlreadyProcessed, Keep{}, Keep{}},
      {"failed", RetryPlan::AlreadyProcessed, Keep{}, Keep{}},
      {"not_fully_completed", RetryPlan::AlreadyProcessed, Keep{}, Keep{}},
      {"denied", RetryPlan::StartOver, SendInterrupted{true}, SendInterrupted{true}},
      {"cancelled", RetryPlan::StartOver, SendInterrupted{true}, SendInterrupted{true}},
      {"processing", RetryPlan::Resubmit, Keep{}, SendInterrupted{false}},
      {"Completed", RetryPlan::Resubmit, Keep{}, SendInterrupted{false}},  // exact case only
      {"denied ", RetryPlan::Resubmit, Keep{}, SendInterrupted{false}},
      {"", RetryPlan::Resubmit, Keep{}, SendInterrupted{false}},
      {nullptr, RetryPlan::Resubmit, Keep{}, SendInterrupted{false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word ? row.word : "<none>");
    EXPECT_EQ(retry_plan(word(row.word)), row.plan);
    // The second argument picks the row's column: true for alive, false for dead.
    EXPECT_EQ(verdict_on_status(word(row.word), true), row.alive);
    EXPECT_EQ(verdict_on_status(word(row.word), false), row.dead);
  }
}

// A file counts only when its guid is present and non-empty; the first such file decides.
// Processed gives Done. Unprocessed with a non-empty reason gives Declined. Otherwise the result
// is Pending. No such file at all gives nullopt.
TEST(UploadOutcome, OrderOutcomeTakesFirstFileWithRecording) {
  auto file = [](bool processed, const char* guid, const char* reason) {
    return OrderFileProcessing{processed, word(guid), word(reason)};
  };
  struct Row {
    const char* name;
    std::vector<OrderFileProcessing> files;
    std::optional<OrderOutcome> expected;
  };
  const std::vector<Row> rows = {
      {"no files", {}, std::nullopt},
      {"no guid anywhere", {file(true, nullptr, "x"), file(true, "", nullptr)}, std::nullopt},
      {"pending", {file(false, "g1", nullptr)}, Pending{"g1"}},
      {"done", {file(true, "g1", nullptr)}, Done{"g1"}},
      {"declined", {file(false, "g1", "too_short")}, Declined{"g1", "too_short"}},
      {"empty reason does not decline", {file(true, "g1", "")}, Done{"g1"}},
      {"files without guid are passed over",
       {file(true, "", "x"), file(false, nullptr, "y"), file(false, "g2", nullptr)},
       Pending{"g2"}},
      {"the first decides even when a later one is declined",
       {file(true, "g1", nullptr), file(false, "g2", "bad")},
       Done{"g1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The order's own status word is "completed" in every row, so only the files decide the
    // outcome.
    OrderProcessingStatus status{row.files, std::string("completed")};
    EXPECT_EQ(order_outcome(status), row.expected);
  }
}

// apply_outcome returns true for Done and Declined and false for Pending.
TEST(UploadOutcome, ApplyOutcome) {
  // failed carries an error, an error code and an old declining reason; processing carries only an
  // error. Together they show which fields each outcome touches.
  Draft failed;
  failed.status = DraftStatus::Failed;
  failed.error = "boom";
  failed.error_code = "k";
  failed.declining_reason_code = "old";
  Draft processing;
  processing.status = DraftStatus::Processing;
  processing.error = "kept";

  struct Row {
    const char* name;
    Draft before;
    OrderOutcome outcome;
    bool final_state;
    ResolvedFields after;
  };
  // Declined keeps error and error_code and replaces the reason, with nullopt clearing it. Done
  // clears all three. Pending revives a Failed draft and clears its errors, but on a draft that is
  // already Processing it leaves error as it was.
  const Row rows[] = {
      {"declined keeps the errors",
       failed,
       Declined{"g", "reason"},
       true,
       {DraftStatus::Failed, "g", "boom", "k", "reason"}},
      {"declined without reason clears it",
       failed,
       Declined{"g", std::nullopt},
       true,
       {DraftStatus::Failed, "g", "boom", "k", std::nullopt}},
      {"done clears the errors",
       failed,
       Done{"g"},
       true,
       {DraftStatus::Completed, "g", std::nullopt, std::nullopt, std::nullopt}},
      {"pending revives a failed draft",
       failed,
       Pending{"g"},
       false,
       {DraftStatus::Processing, "g", std::nullopt, std::nullopt, std::nullopt}},
      {"pending on processing sets only the conference",
       processing,
       Pending{"g"},
       false,
       {DraftStatus::Processing, "g", "kept", std::nullopt, std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Draft d = row.before;
    EXPECT_EQ(apply_outcome(d, row.outcome), row.final_state);
    EXPECT_EQ(resolved_fields(d), row.after);
  }
}

// The key comes from the body's first "detail" entry, and only when that entry's "key" is text. A
// body that is not JSON, is empty or is missing gives no key. Without a body key the code's own
// name is used, and a body key beats it. failure_key adds "network" for network errors.
TEST(UploadOutcome, ErrorKeys) {
  // Builds an api.http_error carrying the status and, when given, the body as parameters.
  auto http = [](const char* status, const char* body) {
    ApiErrorCode code("api.http_error");
    code.with_param("status", status);
    if (body) code.with_param("body", body);
    return AppError::api(std::move(code));
  };
  struct Row {
    const char* name;
    AppError error;
    std::optional<std::string> key;
    std::optional<std::string> failure;
  };
  const Row rows[] = {
      {"body with a keyed detail", http("404", R"({"detail":[{"key":"item_not_found"}]})"),
       "item_not_found", "item_not_found"},
      {"first detail decides", http("400", R"({"detail":[{"msg":"x"},{"key":"later"}]})"),
       std::nullopt, std::nullopt},
      {"key that is no text", http("400", R"({"detail":[{"key":5}]})"), std::nullopt, std::nullopt},
      {"empty detail", http("400", R"({"detail":[]})"), std::nullopt, std::nullopt},
      {"body not JSON", http("502", "<html>bad gateway</html>"), std::nullopt, std::nullopt},
      {"no body", http("500", nullptr), std::nullopt, std::nullopt},
      {"own code", AppError::api(ApiErrorCode("no_own_workspace")), "no_own_workspace",
       "no_own_workspace"},
      {"body wins over the own code",
       AppError::api(ApiErrorCode("other").with_param("body", R"({"detail":[{"key":"k"}]})")), "k",
       "k"},
      {"network", AppError::network(NetworkErrorKind::Timeout), std::nullopt, "network"},
      {"internal", AppError::internal("x"), std::nullopt, std::nullopt},
      {"unauthorized", AppError::unauthorized(), std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extract_error_key(row.error), row.key);
    EXPECT_EQ(failure_key(row.error), row.failure);
    // order_gone holds only for the key "item_not_found". Comparing a nullopt key with that string
    // is false.
    EXPECT_EQ(order_gone(row.error), row.key == "item_not_found");
  }
}

// Variant name, then fields in braces with quoted strings. Optionals print as Some(...) or None,
// and variants without fields print their name alone.
TEST(UploadOutcome, DebugTexts) {
  EXPECT_EQ(debug_text(OrderOutcome{Done{"g"}}), R"(Done { conference_guid: "g" })");
  EXPECT_EQ(debug_text(OrderOutcome{Pending{"g"}}), R"(Pending { conference_guid: "g" })");
  EXPECT_EQ(debug_text(OrderOutcome{Declined{"g", "r"}}),
            R"(Declined { conference_guid: "g", reason: Some("r") })");
  EXPECT_EQ(debug_text(OrderOutcome{Declined{"g", std::nullopt}}),
            R"(Declined { conference_guid: "g", reason: None })");
  EXPECT_EQ(debug_text(StuckVerdict{Keep{}}), "Keep");
  EXPECT_EQ(debug_text(StuckVerdict{SendInterrupted{true}}),
            "SendInterrupted { drop_order: true }");
  EXPECT_EQ(debug_text(StuckVerdict{RecordGone{}}), "RecordGone");
}

// Absent fields are still written, as null, and keys come out in a fixed order: draft_id, status,
// conference_id, error, error_code, order_code.
TEST(UploadOutcome, ProcessingStatusPayloadWritesEveryKey) {
  EXPECT_EQ(to_json(ProcessingStatusPayload{"d", "processing", std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt})
                .dump(),
            R"({"draft_id":"d","status":"processing","conference_id":null,"error":null,)"
            R"("error_code":null,"order_code":null})");
  EXPECT_EQ(to_json(ProcessingStatusPayload{"d", "failed", "c", "e", "k", "o"}).dump(),
            R"({"draft_id":"d","status":"failed","conference_id":"c","error":"e",)"
            R"("error_code":"k","order_code":"o"})");
}

// The marks write through a real store.
class UploadMarks : public ::testing::Test {
 protected:
  // Creates a store under root_, switches to user 42 and adds a Processing draft with order code
  // "ORD". emit_ records each event's name and its payload as dumped text.
  void SetUp() override {
    root_ = tmp_.path() / "rec";
    store_ = std::make_shared<storage::drafts::DraftStore>(root_);
    ASSERT_TRUE(store_->switch_user(42, root_, {root_}).ok());
    draft_.id = "d-1";
    draft_.filename = "d-1.mp3";
    // The recording's path lies inside the draft's own folder. on_disk relies on this to find
    // meta.json beside it.
    draft_.file_path = (root_ / storage::drafts::user_dir_name(42) / "d-1" / "r.mp3").string();
    draft_.status = DraftStatus::Processing;
    draft_.order_code = "ORD";
    ASSERT_TRUE(store_->add(draft_).ok());
    emit_ = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      events_.emplace_back(std::string(event), payload.dump());
    };
  }
  // Reads the persisted meta.json rather than asking the store, so the assertions check what was
  // written to disk.
  Draft on_disk() const {
    return storage::drafts::read_draft(
               mk::testing::read_text(std::filesystem::path(draft_.file_path).parent_path() /
                                      "meta.json"))
        .value();
  }

  mk::testing::TempDir tmp_;
  std::filesystem::path root_;
  std::shared_ptr<storage::drafts::DraftStore> store_;
  Draft draft_;
  Emit emit_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(UploadMarks, MarkAlreadyProcessed) {
  ASSERT_TRUE(store_
                  ->update("d-1",
                           [](Draft& d) {
                             d.status = DraftStatus::Failed;
                             d.error = "old";
                             d.error_code = "old_key";
                           })
                  .ok());
  // A processed file with guid conf-1 is a Done outcome: the draft becomes Completed and its old
  // errors are cleared. The emitted payload still carries status "processing", as asserted below.
  OrderProcessingStatus status{{OrderFileProcessing{true, "conf-1", std::nullopt}}, "completed"};
  ASSERT_TRUE(mark_already_processed("d-1", "ORD", status, *store_, emit_).ok());
  EXPECT_EQ(resolved_fields(on_disk()), (ResolvedFields{DraftStatus::Completed, "conf-1",
                                                        std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second,
            R"({"draft_id":"d-1","status":"processing","conference_id":"conf-1","error":null,)"
            R"("error_code":null,"order_code":"ORD"})");

  // No outcome: processing with errors cleared, no conference in the event.
  events_.clear();
  // No files means no outcome. The draft returns to Processing and the event has a null
  // conference.
  ASSERT_TRUE(
      mark_already_processed("d-1", "ORD", OrderProcessingStatus{{}, "paid"}, *store_, emit_).ok());
  EXPECT_EQ(store_->get("d-1")->status, DraftStatus::Processing);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_NE(events_[0].second.find(R"("conference_id":null)"), std::string::npos);

  // A draft that is gone is an error and nothing goes out.
  events_.clear();
  // An unknown draft id fails before anything is emitted.
  EXPECT_FALSE(mark_already_processed("gone", "ORD", status, *store_, emit_).ok());
  EXPECT_TRUE(events_.empty());
}

TEST_F(UploadMarks, MarkUploadInterruptedStartsFromTheCachedCopy) {
  Draft stale = draft_;
  stale.topic = "stale copy";
  ASSERT_TRUE(store_->update("d-1", [](Draft& d) { d.topic = "newer"; }).ok());
  // The stale copy is passed in, yet the stored topic "newer" survives. Only status, error and
  // error_code are set, on the record the store holds.
  ASSERT_TRUE(mark_upload_interrupted(*store_, stale).ok());
  Draft d = on_disk();
  EXPECT_EQ(d.status, DraftStatus::Failed);
  EXPECT_EQ(d.error, "Upload was interrupted");
  EXPECT_EQ(d.error_code, "upload_interrupted");
  EXPECT_EQ(d.topic, "newer");
  EXPECT_EQ(store_->get("d-1")->error_code, "upload_interrupted");
}

TEST_F(UploadMarks, ReportFailure) {
  // A NoConnection network error becomes error_code "network" with the text "Network error:
  // NoConnection". The order code is taken from the stored draft.
  report_failure(*store_, emit_, "d-1", AppError::network(NetworkErrorKind::NoConnection));
  Draft d = on_disk();
  EXPECT_EQ(d.status, DraftStatus::Failed);
  EXPECT_EQ(d.error_code, "network");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "processing-status");
  EXPECT_EQ(events_[0].second,
            R"({"draft_id":"d-1","status":"failed","conference_id":null,)"
            R"("error":"Network error: NoConnection","error_code":"network","order_code":"ORD"})");

  // A draft that is gone: the event still goes out, without an order code.
  events_.clear();
  // For an unknown draft the event is still sent. order_code is null because no draft supplies it,
  // and error_code is null because an internal error has no failure key.
  report_failure(*store_, emit_, "gone", AppError::internal("Draft gone not found"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second,
            R"({"draft_id":"gone","status":"failed","conference_id":null,)"
            R"("error":"Draft gone not found","error_code":null,"order_code":null})");
}

}  // namespace
}  // namespace mk::upload

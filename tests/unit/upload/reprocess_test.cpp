// Reprocessing a retried draft's existing order, and the submission's choice of workspace.
#include "upload/reprocess.hpp"

#include <gtest/gtest.h>

#include "core/inflight.hpp"
#include "upload/submit.hpp"
#include "upload_rig.hpp"

namespace mk::upload {
namespace {

using testing::Draft;
using testing::DraftStatus;
using testing::UploadRig;

// These tests cover `reprocess`, which acts on a draft that already has an order on the backend,
// plus the workspace choice and the target used when an order is processed. `sent_and_failed` runs
// the full pipeline once so that an order exists, then marks the draft failed. Each test then sets
// what the backend reports for that order, runs `reprocess_now`, and reads the draft on disk, the
// backend's orders and process calls, the events and the logs. Depending on the order's status
// word, reprocessing adopts the existing result, starts over with a new order (reusing the chunks
// already uploaded), or asks the backend to process the same order again.
class UploadReprocess : public UploadRig {
 protected:
  // A draft sent once (its order exists on the backend), then failed as a retry finds it.
  Draft sent_and_failed(const std::string& id) {
    const Draft d = add_draft(id, 1000);
    run(id);
    // `cached` reads the store's copy, which is enough to confirm the first run reached Processing
    // before the draft is marked failed.
    EXPECT_EQ(cached(id).status, DraftStatus::Processing) << cached(id).error.value_or("");
    EXPECT_TRUE(store_
                    ->update(id,
                             [](Draft& x) {
                               x.status = DraftStatus::Failed;
                               x.error = "earlier failure";
                               x.error_code = "earlier";
                             })
                    .ok());
    // Events from the first run are dropped, so each test sees only what reprocessing emits.
    clear_events();
    return cached(id);
  }
  // This mirrors the rig's `run`, but calls `reprocess` with the same client, store, busy registry
  // and emitter.
  void reprocess_now(const std::string& id) { reprocess(api_, store_, busy_, id, emit_); }
};

TEST_F(UploadReprocess, OrderStateDecidesTheRoad) {
  enum class Road { Adopt, StartOver, Resubmit };
  struct Row {
    const char* name;
    std::optional<std::string> word;
    bool forget;  // the backend no longer knows the order
    Road road;
  };
  const Row rows[] = {
      {"completed", "completed", false, Road::Adopt},
      {"paid", "paid", false, Road::Adopt},
      {"failed", "failed", false, Road::Adopt},
      {"not fully completed", "not_fully_completed", false, Road::Adopt},
      {"denied", "denied", false, Road::StartOver},
      {"cancelled", "cancelled", false, Road::StartOver},
      {"status read says item_not_found", std::nullopt, true, Road::StartOver},
      {"no status word", std::nullopt, false, Road::Resubmit},
      {"another word", "processing", false, Road::Resubmit},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "re-" + std::to_string(++i);
    const Draft before = sent_and_failed(id);
    const std::string order = *before.order_code;
    // The order count is taken before reprocessing, so the start-over road can be checked as
    // exactly one new order.
    const std::size_t orders_before = backend_.orders().size();
    backend_.set_order_status(order, row.word);
    if (row.forget) backend_.forget_order(order);
    // What the retry command does before it starts the reprocessing.
    ASSERT_TRUE(store_
                    ->update(id,
                             [](Draft& x) {
                               x.status = DraftStatus::Processing;
                               x.error.reset();
                               x.error_code.reset();
                             })
                    .ok());

    reprocess_now(id);
    const Draft after = on_disk(before);
    EXPECT_FALSE(inflight::is_alive(id));
    EXPECT_TRUE(busy_->snapshot().empty());
    // Whichever road is taken, the draft must not end Failed and the last event must say
    // "processing".
    EXPECT_NE(after.status, DraftStatus::Failed) << after.error.value_or("");
    EXPECT_EQ(after.error, std::nullopt);
    const auto status = events("processing-status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().payload["status"], "processing");
    switch (row.road) {
      case Road::Adopt:
        // The single process call is the one from the first run, so adopting the order adds none.
        EXPECT_EQ(backend_.process_calls(order), 1);
        EXPECT_EQ(backend_.orders().size(), orders_before);
        EXPECT_EQ(after.order_code, order);
        EXPECT_EQ(
            logs_.count_prefix("Draft " + id + ": order " + order + " already processed (Some(\""),
            1u);
        break;
      case Road::StartOver:
        ASSERT_EQ(backend_.orders().size(), orders_before + 1);
        EXPECT_EQ(after.order_code, backend_.orders().back());
        EXPECT_EQ(logs_.count_exact("Order for draft " + id +
                                    " is gone server-side — falling back to full upload"),
                  1u);
        // The chunks were still on the backend: none went up twice.
        EXPECT_EQ(backend_.chunk_receipts(id, 1), 1);
        break;
      case Road::Resubmit:
        // The process calls are the first run's call plus the resubmit.
        EXPECT_EQ(backend_.process_calls(order), 2);
        EXPECT_EQ(backend_.orders().size(), orders_before);
        EXPECT_EQ(after.order_code, order);
        break;
    }
  }
}

TEST_F(UploadReprocess, ProcessRefusedAsUnknownAsksTheStatusAgain) {
  struct Row {
    const char* name;
    std::optional<std::string> second_word;
    DraftStatus status;
    std::optional<std::string> key;
  };
  const Row rows[] = {
      {"processed meanwhile", "completed", DraftStatus::Processing, std::nullopt},
      {"still unknown", std::nullopt, DraftStatus::Failed, "target_not_found"},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "refused-" + std::to_string(++i);
    const Draft before = sent_and_failed(id);
    const std::string order = *before.order_code;
    // With no status word, the first read takes the resubmit road, which leads to the process call
    // that the observer below sabotages.
    backend_.set_order_status(order, std::nullopt);
    // Between the first status read and the process call (the draft turns processing), the
    // backend refuses the process and the order's word changes.
    store_->set_status_observer([&](DraftStatus previous, const Draft& d) {
      // The observer acts only on this row's draft and only on its change out of Failed, which
      // happens just before the process call.
      if (d.id != id || previous != DraftStatus::Failed) return;
      backend_.fail_next(404, 1, "/conference_order/process",
                         R"({"detail":[{"key":"item_not_found"}]})");
      backend_.set_order_status(order, row.second_word);
    });
    reprocess_now(id);
    store_->set_status_observer(nullptr);

    const Draft after = on_disk(before);
    // Only whether the draft failed is compared: a draft adopted after the refusal counts as a
    // success whatever its exact status.
    EXPECT_EQ(after.status == DraftStatus::Failed, row.status == DraftStatus::Failed);
    EXPECT_EQ(after.error_code, row.key);
    // In both rows the draft keeps its original order; no new order is made.
    EXPECT_EQ(after.order_code, order);
    const auto status = events("processing-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload["status"], row.key ? "failed" : "processing");
    EXPECT_EQ(status[0].payload["order_code"], order);
  }
}

TEST_F(UploadReprocess, FailuresEndInAFailedDraft) {
  // A network failure of the status read keeps the key "network".
  Draft d = sent_and_failed("net");
  // Dropping the next request makes the status read fail at the network level.
  backend_.drop_next(1);
  reprocess_now("net");
  Draft after = on_disk(d);
  EXPECT_EQ(after.status, DraftStatus::Failed);
  EXPECT_EQ(after.error_code, "network");
  EXPECT_EQ(logs_.count_prefix("Reprocess failed for draft net: Network error"), 1u);
  auto status = events("processing-status");
  ASSERT_EQ(status.size(), 1u);
  // The failure event still carries the draft's existing order code.
  EXPECT_EQ(status[0].payload["order_code"], *d.order_code);

  // A draft without an order.
  clear_events();
  const Draft bare = add_draft("bare", 10);
  reprocess_now("bare");
  after = on_disk(bare);
  EXPECT_EQ(after.status, DraftStatus::Failed);
  // A draft that was never sent has no order code, so reprocessing fails it with this message
  // without calling the backend.
  EXPECT_EQ(after.error, "Draft has no order to reprocess");
  ASSERT_EQ(events("processing-status").size(), 1u);

  // An unknown draft: only the event.
  clear_events();
  reprocess_now("nobody");
  status = events("processing-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload["error"], "Draft nobody not found");
  // For an unknown draft there is nothing to write, so the only trace is an event with a null
  // order code.
  EXPECT_EQ(status[0].payload["order_code"], nullptr);
}

TEST_F(UploadReprocess, DuplicateStartOnlyLogs) {
  const Draft d = sent_and_failed("dup");
  // Observations are reset so that the zero request count below covers only the duplicate start.
  backend_.reset_observations();
  {
    auto running = inflight::claim("dup");
    reprocess_now("dup");
  }
  EXPECT_EQ(logs_.count_exact("Reprocess for draft dup already running — duplicate start ignored"),
            1u);
  EXPECT_EQ(backend_.requests().size(), 0u);
  // The ignored start leaves the draft on disk exactly as `sent_and_failed` returned it.
  EXPECT_EQ(on_disk(d), d);
}

TEST(UploadSubmit, OwnWorkspaceChoice) {
  using api::models::Organization;
  using api::models::OrganizationOwner;
  auto org = [](const char* guid, const char* type, std::optional<std::uint64_t> owner) {
    Organization o;
    o.guid = guid;
    o.type = type;
    if (owner) o.owner = OrganizationOwner{.id = *owner};
    return o;
  };
  struct Row {
    const char* name;
    std::vector<Organization> list;
    std::optional<std::string> chosen;
  };
  // The expected choices below follow one rule: among workspaces owned by user 7, pick the first
  // whose type is exactly "personal", otherwise the first owned one. A workspace without an owner
  // never matches, and an empty or unowned list gives nothing.
  const std::vector<Row> rows = {
      {"personal listed after another owned one",
       {org("team", "organization", 7), org("mine", "personal", 7)},
       "mine"},
      {"only other types: the first owned",
       {org("theirs", "organization", 8), org("a", "organization", 7), org("b", "team", 7)},
       "a"},
      {"someone else's personal does not count",
       {org("p8", "personal", 8), org("a", "organization", 7)},
       "a"},
      {"the type compares exactly",
       {org("cap", "Personal", 7), org("space", "personal ", 7), org("mine", "personal", 7)},
       "mine"},
      {"no exact personal type: the first owned",
       {org("cap", "Personal", 7), org("space", "personal ", 7)},
       "cap"},
      {"no owner never matches", {org("x", "personal", std::nullopt)}, std::nullopt},
      {"an owner past the signed range is someone else, listed first",
       {org("top", "personal", UINT64_MAX), org("a", "organization", 7)},
       "a"},
      {"nothing owned", {org("p8", "personal", 8)}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  // The second call below uses an owner id of UINT64_MAX, which as a signed 64-bit value has the
  // same bits as -1; the negative user still matches nothing.
  EXPECT_EQ(choose_own_workspace({org("p", "personal", 7)}, -1), std::nullopt)
      << "a negative user id is no user";
  EXPECT_EQ(choose_own_workspace({org("p", "personal", UINT64_MAX)}, -1), std::nullopt)
      << "not even an owner whose unsigned id has the same bits";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row is checked against user 7.
    EXPECT_EQ(choose_own_workspace(row.list, 7), row.chosen);
  }
}

class UploadSubmitRig : public UploadRig {};

TEST_F(UploadSubmitRig, TargetWorkspaceAndFolderReachProcessing) {
  struct Row {
    const char* name;
    std::optional<std::string> org;
    std::optional<std::string> folder;
    std::string expected_query;
    bool lists_workspaces;
  };
  const Row rows[] = {
      {"no target: the personal workspace", std::nullopt, std::nullopt,
       "organization_guid=personal-" + std::to_string(user_), true},
      {"target with folder", "ws-target", "folder-1",
       "organization_guid=ws-target&folder_guid=folder-1", false},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "sub-" + std::to_string(++i);
    (void)add_draft(id, 10, [&](Draft& x) {
      x.target_org_guid = row.org;
      x.target_folder_guid = row.folder;
    });
    backend_.reset_observations();
    run(id);
    bool listed = false;
    std::string process_target;
    for (const auto& r : backend_.requests()) {
      // Listing the user's workspaces is needed only when the draft names no target workspace.
      if (r.path == "/organizations/my") listed = true;
      // `target` holds the request target, query string included, which is what the expected query
      // is searched in.
      if (r.path == "/conference_order/process") process_target = r.target;
    }
    EXPECT_EQ(listed, row.lists_workspaces);
    // Without a target, the personal workspace guid "personal-" plus the user id is used; with a
    // target, its guid and folder guid are passed as given.
    EXPECT_NE(process_target.find(row.expected_query), std::string::npos) << process_target;
  }
}

}  // namespace
}  // namespace mk::upload

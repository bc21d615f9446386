// The reconciliation pass against the backend test server: which drafts it asks about, what the
// order's answers and vanished orders do to a draft, how it counts, the recording's name, the
// look-up of drafts without an order, and one pass at a time.
#include "commands/recording/reconcile.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/inflight.hpp"
#include "rt/busy.hpp"
#include "unit/commands/reconcile_rig.hpp"

namespace mk::commands::recording {
namespace {

using storage::drafts::Draft;
using storage::drafts::DraftStatus;
using testing::ReconcileRig;

constexpr char kStatusPath[] = "/conference_order/status";

// Drafts already recorded, completed, or failed with a declining reason are left out of the pass.
// It sends no request, writes no Resolve line, emits no event and leaves no busy entry behind.
// With the store unloaded there are no drafts at all, and the pass again returns 0 without
// logging.
TEST(Reconcile, SettledDraftsCostNothing) {
  ReconcileRig rig;
  rig.add("rec", DraftStatus::Recorded, [](Draft& d) { d.order_code = "o-1"; });
  rig.add("done", DraftStatus::Completed, [](Draft& d) { d.order_code = "o-2"; });
  rig.add("declined", DraftStatus::Failed, [](Draft& d) {
    d.order_code = "o-3";
    d.declining_reason_code = "bad_audio";
  });

  EXPECT_EQ(resolve_pending_drafts(rig.env), 0u);
  EXPECT_TRUE(rig.backend.requests().empty());
  EXPECT_EQ(rig.logs.count_containing("Resolve:"), 0u);
  EXPECT_TRUE(rig.seen_events().empty());
  EXPECT_TRUE(rig.state->busy_registry->snapshot().empty()) << "the entry outlived the pass";

  rig.store->unload();  // nobody signed in: no drafts at all
  EXPECT_EQ(resolve_pending_drafts(rig.env), 0u);
  EXPECT_EQ(rig.logs.count_containing("Resolve:"), 0u);
}

// An order the service no longer knows ("item_not_found"), by the draft's state.
TEST(Reconcile, VanishedOrderVerdicts) {
  // Each row sets the draft's state, whether it already has a conference, and whether an upload
  // holds it. It then expects the status afterwards, the error code, whether the order code
  // survives, the changed count and the log line the pass writes.
  struct Row {
    const char* name;
    DraftStatus status;
    bool with_conference;
    bool upload_running;
    DraftStatus after;
    std::optional<std::string> error_code;
    bool order_kept;
    std::uint32_t counted;
    const char* line;
  };
  // A processing draft that never reached a recording fails and loses its order. With a conference
  // it fails as RecordGone but keeps the order. An upload in flight leaves the draft processing
  // and uncounted. Uploading drafts and drafts the client itself failed only log that the status
  // was unavailable, and stay as they were.
  const Row rows[] = {
      {"processing, never reached a recording", DraftStatus::Processing, false, false,
       DraftStatus::Failed, "send_not_started", false, 1,
       "Resolve: draft d order gone-1 → SendInterrupted { drop_order: true }"},
      {"processing with a recording", DraftStatus::Processing, true, false, DraftStatus::Failed,
       "order_gone", true, 1, "Resolve: draft d order gone-1 → RecordGone"},
      {"processing, an upload holds it", DraftStatus::Processing, false, true,
       DraftStatus::Processing, std::nullopt, true, 0, nullptr},
      {"uploading", DraftStatus::Uploading, false, false, DraftStatus::Uploading, std::nullopt,
       true, 0, "Resolve: draft d order gone-1 status unavailable: "},
      {"failed by the client", DraftStatus::Failed, false, false, DraftStatus::Failed, std::nullopt,
       true, 0, "Resolve: draft d order gone-1 status unavailable: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReconcileRig rig;
    rig.add("d", row.status, [&](Draft& d) {
      d.order_code = "gone-1";  // never made on the server: 404 "item_not_found"
      if (row.with_conference) d.conference_id = "conf-1";
    });
    // The guard claims "d" for the whole row, and it is destroyed at the end of the iteration.
    // While it lives, the pass treats the draft as held by an upload and gives no verdict that
    // changes it.
    std::optional<inflight::InflightGuard> upload;
    if (row.upload_running) upload = inflight::claim("d");

    EXPECT_EQ(resolve_pending_drafts(rig.env), row.counted);
    const Draft d = rig.get("d");
    EXPECT_EQ(d.status, row.after);
    EXPECT_EQ(d.error_code, row.error_code);
    EXPECT_EQ(d.order_code.has_value(), row.order_kept);
    if (row.line != nullptr) EXPECT_EQ(rig.logs.count_prefix(row.line), 1u);
    // Every row checks exactly one draft. The closing count line matches the return value, and one
    // event is emitted per changed draft, so an unchanged row emits none.
    EXPECT_EQ(rig.logs.count_exact("Resolve: 1 draft(s) to check with the server"), 1u);
    EXPECT_EQ(rig.logs.count_exact("Resolve: " + std::to_string(row.counted) + " draft(s) changed"),
              1u);
    EXPECT_EQ(rig.seen_events().size(), row.counted);
  }
}

// A processing draft whose order shows no recording: the order's status word decides.
TEST(Reconcile, StatusWordVerdicts) {
  struct Row {
    const char* name;
    std::optional<std::string> word;
    bool upload_running;
    DraftStatus after;
    bool order_kept;
  };
  // "denied" and "cancelled" fail the draft and drop its order. "paid" and "not_fully_completed"
  // keep it processing with its order. An unknown or missing word fails the draft but keeps the
  // order, unless an upload holds the draft, which then stays processing.
  const Row rows[] = {
      {"denied", "denied", false, DraftStatus::Failed, false},
      {"cancelled", "cancelled", false, DraftStatus::Failed, false},
      {"paid", "paid", false, DraftStatus::Processing, true},
      {"not fully completed", "not_fully_completed", false, DraftStatus::Processing, true},
      {"unknown word", "someday", false, DraftStatus::Failed, true},
      {"no word", std::nullopt, false, DraftStatus::Failed, true},
      {"unknown word, an upload holds it", "someday", true, DraftStatus::Processing, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReconcileRig rig;
    // The order is created but never processed, so the server has no recording for it. Only the
    // status word set on the next line is left to decide.
    const std::string code = rig.make_order("d", /*process=*/false);
    rig.backend.set_order_status(code, row.word);
    rig.add("d", DraftStatus::Processing, [&](Draft& d) { d.order_code = code; });
    std::optional<inflight::InflightGuard> upload;
    if (row.upload_running) upload = inflight::claim("d");

    // A failed draft counts as one change and a kept one as none. Every failing word leads to the
    // same error code and text, whatever the word was.
    const bool fails = row.after == DraftStatus::Failed;
    EXPECT_EQ(resolve_pending_drafts(rig.env), fails ? 1u : 0u);
    const Draft d = rig.get("d");
    EXPECT_EQ(d.status, row.after);
    EXPECT_EQ(d.order_code.has_value(), row.order_kept);
    if (fails) {
      EXPECT_EQ(d.error_code, "send_not_started");
      EXPECT_EQ(d.error, "Sending was interrupted before processing started");
    } else {
      // A draft kept in processing is logged with this exact line, naming the draft and its order
      // code.
      EXPECT_EQ(
          rig.logs.count_exact("Resolve: draft d order " + code + " — сервер записи ещё не завёл"),
          1u);
    }
  }
}

// What an order's outcome does to the draft, how it is counted and whether the name is fetched.
TEST(Reconcile, OutcomesCountingAndTheName) {
  struct Row {
    const char* name;
    DraftStatus status;
    int reads_until_processed;
    bool decline;
    DraftStatus after;
    std::uint32_t counted;
    bool name_fetched;
  };
  // When the order is done, a failed draft becomes completed and its name is fetched. A pending
  // order brings a failed draft back to processing. A processing draft on a pending order is still
  // counted because it gains a conference id. A declined order fails a processing draft and
  // records the server's reason.
  const Row rows[] = {
      {"failed draft, order done", DraftStatus::Failed, 1, false, DraftStatus::Completed, 1, true},
      {"failed draft, order pending", DraftStatus::Failed, 5, false, DraftStatus::Processing, 1,
       false},
      {"processing draft, order pending", DraftStatus::Processing, 5, false,
       DraftStatus::Processing, 1, false},  // counted: it learns its recording's id
      {"processing draft, order declined", DraftStatus::Processing, 5, true, DraftStatus::Failed, 1,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReconcileRig rig;
    // With 1, the pass's single status read already finds the order processed; with 5, the order
    // is still pending when the pass reads it.
    rig.backend.set_reads_until_processed(row.reads_until_processed);
    // The chunk's name is padded with spaces, so the completed row shows that the fetched name is
    // trimmed before it becomes the topic and the file name.
    const std::string code = rig.make_order("d", /*process=*/true, "  Weekly sync  ");
    if (row.decline) rig.backend.decline_order(code, "too_short");
    rig.add("d", row.status, [&](Draft& d) {
      d.order_code = code;
      // An earlier error is planted on every draft, so the completed row can show that completion
      // clears the error code.
      d.error = "earlier failure";
      d.error_code = "network";
    });

    EXPECT_EQ(resolve_pending_drafts(rig.env), row.counted);
    const Draft d = rig.get("d");
    EXPECT_EQ(d.status, row.after);
    EXPECT_TRUE(d.conference_id.has_value());
    EXPECT_EQ(rig.backend.count("/get-conference") > 0, row.name_fetched);
    if (row.name_fetched) {
      EXPECT_EQ(d.topic, "Weekly sync");
      EXPECT_EQ(std::filesystem::path(d.file_path).filename(), "Weekly sync.mp3");
      EXPECT_FALSE(d.error_code.has_value());
    } else {
      EXPECT_EQ(d.topic, "Topic d");
    }
    if (row.decline) EXPECT_EQ(d.declining_reason_code, "too_short");
    // The per-draft log line names the status the draft had before the pass, as status_log_text
    // writes it.
    EXPECT_EQ(rig.logs.count_prefix("Resolve: draft d (" +
                                    std::string(storage::drafts::status_log_text(row.status)) +
                                    ") order " + code + " → "),
              1u);
    // A pass that changed something emits a single drafts-changed event with a null payload.
    EXPECT_EQ(rig.seen_events(), std::vector<std::string>{"drafts-changed null"});
  }
}

// The first pass counts the draft because it learns the conference id. The second pass learns
// nothing new, so it returns 0, still logs its closing count line, and emits no second event.
TEST(Reconcile, ACheckThatChangesNothingStillClosesItsCount) {
  ReconcileRig rig;
  rig.backend.set_reads_until_processed(5);
  const std::string code = rig.make_order("d", /*process=*/true);
  rig.add("d", DraftStatus::Processing, [&](Draft& d) { d.order_code = code; });
  ASSERT_EQ(resolve_pending_drafts(rig.env), 1u);  // learns the recording's id

  EXPECT_EQ(resolve_pending_drafts(rig.env), 0u);
  EXPECT_EQ(rig.logs.count_exact("Resolve: 0 draft(s) changed"), 1u);
  EXPECT_EQ(rig.seen_events().size(), 1u) << "no event for a pass without changes";
}

// The observer removes the draft as soon as its status is set. The topic update that follows
// therefore fails and is logged, yet the draft still counts as changed.
TEST(Reconcile, ADraftGoneAfterItsUpdateIsCountedAndKeepsNoName) {
  ReconcileRig rig;
  rig.backend.set_reads_until_processed(1);
  const std::string code = rig.make_order("d", /*process=*/true, "Named");
  rig.add("d", DraftStatus::Failed, [&](Draft& d) { d.order_code = code; });
  // The page deletes the draft as soon as it turns completed.
  rig.store->set_status_observer(
      [&](DraftStatus, const Draft& updated) { (void)rig.store->remove(updated.id); });

  EXPECT_EQ(resolve_pending_drafts(rig.env), 1u);
  EXPECT_FALSE(rig.store->get("d").has_value());
  EXPECT_EQ(rig.logs.count_prefix("Draft d: topic update failed: "), 1u);
}

// Drafts without an order are looked up among the first 50 recordings of their workspace.
TEST(Reconcile, DraftsWithoutAnOrderAreMatchedInTheirWorkspace) {
  ReconcileRig rig;
  const std::string team = rig.backend.add_organization(rig.user);
  // This recording carries draft_id "up-1" in the team workspace, which the "up-1" draft targets,
  // so the match is made there and not in the personal workspace.
  rig.backend.add_conference(team, R"({"id":1,"creation_date":"2023-11-15T10:00:00",)"
                                   R"("draft_id":"up-1","topic":"x","status":2,)"
                                   R"("conference":{"guid":"g-up"},"user":{"id":0}})");
  // Newest first: 50 later recordings push the old one to the second page.
  rig.backend.add_conference(rig.personal(),
                             R"({"id":2,"creation_date":"2023-11-15T10:00:00",)"
                             R"("draft_id":"deep","status":2,"conference":{"guid":"g-deep"}})");
  // Fifty newer recordings fill the first page of the personal workspace, leaving "deep" beyond
  // the look-up's reach.
  for (int i = 0; i < 50; ++i) {
    rig.backend.add_conference(rig.personal(),
                               R"({"creation_date":"2023-11-16T10:00:00","draft_id":"other-)" +
                                   std::to_string(i) + R"(","status":1,"conference":{"guid":"g-)" +
                                   std::to_string(i) + R"("}})");
  }
  // This recording carries no draft_id and belongs to the signed-in user. Its topic "Standup" is
  // what links the "titled" draft.
  rig.backend.add_conference(rig.personal(),
                             R"({"id":900,"creation_date":"2023-11-17T10:00:00","topic":"Standup",)"
                             R"("status":2,"conference":{"guid":"g-title"},"user":{"id":)" +
                                 std::to_string(rig.user) + "}}");

  rig.add("up-1", DraftStatus::Uploading, [&](Draft& d) { d.target_org_guid = team; });
  rig.add("deep", DraftStatus::Processing);
  rig.add("titled", DraftStatus::Failed, [](Draft& d) { d.topic = "Standup"; });

  // Only "up-1" changes status: a draft_id match completes the draft and sets its conference id.
  EXPECT_EQ(resolve_pending_drafts(rig.env), 1u);
  EXPECT_EQ(rig.get("up-1").status, DraftStatus::Completed);
  EXPECT_EQ(rig.get("up-1").conference_id, "g-up");
  EXPECT_EQ(rig.get("deep").status, DraftStatus::Processing) << "found on the second page";
  EXPECT_FALSE(rig.get("deep").conference_id.has_value());
  // A title is linked, never taken as proof that the draft was processed.
  EXPECT_EQ(rig.get("titled").status, DraftStatus::Failed);
  EXPECT_EQ(rig.get("titled").conference_id, "g-title");
  // Drafts matched this way get their conference from the listing, not from a name fetch.
  EXPECT_EQ(rig.backend.count("/get-conference"), 0u);
  // The draft with a target asks for no workspace list.
  EXPECT_EQ(rig.backend.count("/organizations/my"), 2u);
}

// In a team workspace a title is shared by anyone's recordings: only the user's own recording,
// made after the draft, is linked by title, and the link never settles the draft.
TEST(Reconcile, ATitleInATeamWorkspaceIsTheUsersOwnOrNothing) {
  struct Row {
    const char* name;
    bool own;             // the recording is the signed-in user's
    const char* created;  // the draft was finalized at 2023-11-14T22:13:20Z
    DraftStatus status;
    std::optional<std::string> linked;  // the draft's conference afterwards
  };
  const Row rows[] = {
      {"someone else's, processing draft", false, "2023-11-15T10:00:00", DraftStatus::Processing,
       std::nullopt},
      {"someone else's, failed draft", false, "2023-11-15T10:00:00", DraftStatus::Failed,
       std::nullopt},
      {"own, made before the draft", true, "2023-11-14T20:00:00", DraftStatus::Processing,
       std::nullopt},
      {"own, made after the draft", true, "2023-11-15T10:00:00", DraftStatus::Processing,
       "g-title"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReconcileRig rig;
    // The colleague owns the team workspace, and the signed-in user is added as a member of it.
    const std::int64_t colleague = rig.backend.add_user("boris@example.com", "Boris");
    const std::string team = rig.backend.add_organization(colleague, "team", {rig.user});
    const std::int64_t author = row.own ? rig.user : colleague;
    rig.backend.add_conference(team, std::string(R"({"id":7,"creation_date":")") + row.created +
                                         R"(","topic":"Standup","status":2,)"
                                         R"("conference":{"guid":"g-title"},"user":{"id":)" +
                                         std::to_string(author) + "}}");
    rig.add("d", row.status, [&](Draft& d) {
      d.topic = "Standup";
      d.target_org_guid = team;
    });

    // No row counts a change: even when the title links the draft, its status stays as it was.
    EXPECT_EQ(resolve_pending_drafts(rig.env), 0u) << "no status changed";
    const Draft after = rig.get("d");
    EXPECT_EQ(after.status, row.status);
    EXPECT_EQ(after.conference_id, row.linked);
    EXPECT_FALSE(after.declining_reason_code.has_value());
  }
}

// A first pass is stalled on a status request while other calls run. They return 0 at once and
// send nothing, because only one pass may run at a time.
TEST(Reconcile, OnePassAtATimeEvenWhenItIsSlow) {
  ReconcileRig rig;
  rig.add("a", DraftStatus::Uploading, [](Draft& d) { d.order_code = "o-a"; });
  rig.add("b", DraftStatus::Uploading, [](Draft& d) { d.order_code = "o-b"; });

  // The next status answer is held back until release_stalls, which keeps the first pass running.
  rig.backend.stall_next(1);
  auto first = std::async(std::launch::async, [&] { return resolve_pending_drafts(rig.env); });
  // Destroyed before the future: a failed assertion does not leave the pass stalled.
  struct Unstall {
    mk::testing::FakeBackend& backend;
    ~Unstall() { backend.release_stalls(); }
  } unstall{rig.backend};
  // Once the first status request has arrived, the first pass is under way before the second call
  // is made.
  ASSERT_TRUE(rig.wait_for_requests(kStatusPath, 1));
  EXPECT_EQ(resolve_pending_drafts(rig.env), 0u);

  // The pass outlives its entry's time-to-live over two slow calls; the entry stays alive.
  rig.clock.advance(std::chrono::seconds(100));
  // The second draft's status request is stalled before the first is released, so the pass is
  // still running when the clock moves forward again.
  rig.backend.stall_next(1);
  rig.backend.release_stalls();
  ASSERT_TRUE(rig.wait_for_requests(kStatusPath, 2));
  rig.clock.advance(std::chrono::seconds(100));
  EXPECT_EQ(resolve_pending_drafts(rig.env), 0u);

  rig.backend.release_stalls();
  // Both drafts are uploading and their orders are unknown to the server, so, as in the
  // vanished-order rows, the first pass changes nothing.
  EXPECT_EQ(first.get(), 0u);
  EXPECT_EQ(rig.backend.count(kStatusPath), 2u) << "the second callers asked nothing";
  EXPECT_EQ(rig.logs.count_exact("Resolve: 2 draft(s) to check with the server"), 1u);
  EXPECT_TRUE(rig.state->busy_registry->snapshot().empty());
}

// Keep changes nothing and logs nothing. SendInterrupted and RecordGone fail a processing draft
// and log the verdict, and SendInterrupted with drop_order also removes the order code. A draft
// that is already failed is left as it is. The return value tells whether the draft changed.
TEST(Reconcile, ApplyStuckVerdictOnlyChangesProcessingDrafts) {
  struct Row {
    const char* name;
    DraftStatus status;
    upload::StuckVerdict verdict;
    bool changed;
  };
  const Row rows[] = {
      {"keep", DraftStatus::Processing, upload::Keep{}, false},
      {"interrupted, order dropped", DraftStatus::Processing,
       upload::SendInterrupted{.drop_order = true}, true},
      {"interrupted on a failed draft", DraftStatus::Failed,
       upload::SendInterrupted{.drop_order = true}, false},
      {"record gone", DraftStatus::Processing, upload::RecordGone{}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReconcileRig rig;
    rig.add("d", row.status, [](Draft& d) { d.order_code = "o-1"; });
    EXPECT_EQ(apply_stuck_verdict(rig.env, "d", "o-1", row.verdict), row.changed);
    const Draft d = rig.get("d");
    EXPECT_EQ(d.status, row.changed ? DraftStatus::Failed : row.status);
    const bool dropped = std::holds_alternative<upload::SendInterrupted>(row.verdict) &&
                         row.status == DraftStatus::Processing;
    EXPECT_EQ(d.order_code.has_value(), !dropped);
    EXPECT_EQ(rig.logs.count_prefix("Resolve: draft d order o-1 → "),
              std::holds_alternative<upload::Keep>(row.verdict) ? 0u : 1u);
  }
  // An id missing from the store returns false and logs that the update failed.
  ReconcileRig rig;
  EXPECT_FALSE(apply_stuck_verdict(rig.env, "nobody", "o-1", upload::RecordGone{}));
  EXPECT_EQ(rig.logs.count_prefix("Resolve: draft nobody update failed: "), 1u);
}

// A set target is returned as it stands, even when empty, and costs no request. Without a target,
// one organizations request finds the personal workspace. With the store unloaded, the look-up
// fails with the code no_own_workspace.
TEST(Reconcile, WorkspaceOfADraft) {
  ReconcileRig rig;
  Draft d;
  d.target_org_guid = "";
  EXPECT_EQ(org_guid_for_draft(rig.env, d).value(), "") << "a target is taken as it stands";
  d.target_org_guid.reset();
  EXPECT_EQ(org_guid_for_draft(rig.env, d).value(), rig.personal());
  EXPECT_EQ(rig.backend.count("/organizations/my"), 1u);

  rig.store->unload();
  auto none = org_guid_for_draft(rig.env, d);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().api_code().code(), "no_own_workspace");
}

// apply_server_name trims surrounding whitespace, including the escaped multibyte sequences in the
// rows. It then renames both the topic and the recording file after the result. A name that is
// blank after trimming, or missing, leaves the topic and the file as they were.
TEST(Reconcile, ServerNameIsTrimmedAndBlankNamesChangeNothing) {
  struct Row {
    const char* name;
    std::optional<std::string> given;
    std::string topic;
    std::string file;
  };
  const Row rows[] = {
      {"spaces around", std::string(" \t Retro\xe2\x80\x83 "), "Retro", "Retro.mp3"},
      {"blank", std::string(" \xc2\xa0 "), "Topic d", "recording.mp3"},
      {"none", std::nullopt, "Topic d", "recording.mp3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReconcileRig rig;
    rig.add("d", DraftStatus::Completed);
    apply_server_name(rig.env, "d", row.given);
    const Draft d = rig.get("d");
    EXPECT_EQ(d.topic, row.topic);
    EXPECT_EQ(std::filesystem::path(d.file_path).filename(), row.file);
  }
}

}  // namespace
}  // namespace mk::commands::recording

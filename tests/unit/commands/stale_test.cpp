// The stale-draft check: which drafts it fails, the look-up of processing drafts, drafts that an
// upload holds, the duration refinement of recovered drafts and its reply.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/recording/reconcile.hpp"
#include "core/inflight.hpp"
#include "unit/commands/reconcile_rig.hpp"

namespace mk::commands::recording {
namespace {

using media::probe::ProbeError;
using media::probe::ProbeInfo;
using media::probe::ProbeResult;
using storage::drafts::DraftIntegrity;
using storage::drafts::Draft;
using storage::drafts::DraftStatus;
using testing::ReconcileRig;

ProbeFn no_probe(int& calls) {
  return [&calls](const std::filesystem::path&) -> ProbeResult {
    ++calls;
    return ProbeError{.kind = ProbeError::Kind::SidecarUnavailable};
  };
}

// With no user signed in, the check answers an empty array and sends nothing to the backend. The
// Uploading draft is added before the store is unloaded, so the empty reply comes from the
// unloaded store and not from an empty one.
TEST(StaleCheck, NobodySignedInGetsAnEmptyList) {
  ReconcileRig rig;
  rig.add("d", DraftStatus::Uploading);
  rig.store->unload();
  int probes = 0;
  auto reply = drafts_check_stale(rig.env, no_probe(probes));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), nlohmann::ordered_json::array());
  EXPECT_TRUE(rig.backend.requests().empty());
}

// Each row is a draft: its status, recovered flag and integrity, and whether an upload claims it.
// The row also gives the status and error fields the first pass must leave. Only a Recorded draft
// that is Ok, not recovered and unclaimed fails, with "send_not_started". Only an unclaimed
// Uploading draft fails, with "upload_interrupted". Recovered, Suspect, claimed and Completed
// drafts keep their status.
TEST(StaleCheck, TheFirstPassByStatus) {
  struct Row {
    const char* id;
    DraftStatus status;
    bool recovered;
    DraftIntegrity integrity;
    bool upload_running;
    DraftStatus after;
    std::optional<std::string> error_code;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"rec", DraftStatus::Recorded, false, DraftIntegrity::Ok, false, DraftStatus::Failed,
       "send_not_started", "Upload did not start"},
      {"rec-recovered", DraftStatus::Recorded, true, DraftIntegrity::Ok, false,
       DraftStatus::Recorded, std::nullopt, std::nullopt},
      {"rec-suspect", DraftStatus::Recorded, false, DraftIntegrity::Suspect, false,
       DraftStatus::Recorded, std::nullopt, std::nullopt},
      {"rec-live", DraftStatus::Recorded, false, DraftIntegrity::Ok, true, DraftStatus::Recorded,
       std::nullopt, std::nullopt},
      {"up", DraftStatus::Uploading, false, DraftIntegrity::Ok, false, DraftStatus::Failed,
       "upload_interrupted", "Upload was interrupted"},
      {"up-live", DraftStatus::Uploading, false, DraftIntegrity::Ok, true,
       DraftStatus::Uploading, std::nullopt, std::nullopt},
      {"done", DraftStatus::Completed, false, DraftIntegrity::Ok, false, DraftStatus::Completed,
       std::nullopt, std::nullopt},
  };
  ReconcileRig rig;
  // The guards are moved into this vector so the claims stay held until the test ends. While the
  // check runs, rec-live and up-live therefore count as held by an upload.
  std::vector<inflight::InflightGuard> uploads;
  for (const Row& row : rows) {
    // The edit runs on the new draft before it is stored. It sets the row's flags and points the
    // draft at the personal workspace.
    rig.add(row.id, row.status, [&](Draft& d) {
      d.recovered = row.recovered;
      d.integrity = row.integrity;
      // A target without recordings: the reconciliation that follows finds nothing.
      d.target_org_guid = rig.personal();
    });
    if (row.upload_running) uploads.push_back(std::move(*inflight::claim(row.id)));
  }
  int probes = 0;
  auto reply = drafts_check_stale(rig.env, no_probe(probes));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // Untouched drafts are in the reply too: seven rows give seven entries.
  EXPECT_EQ(reply.value().size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const Draft d = rig.get(row.id);
    EXPECT_EQ(d.status, row.after);
    EXPECT_EQ(d.error_code, row.error_code);
    EXPECT_EQ(d.error, row.error);
    bool in_reply = false;
    for (const auto& j : reply.value()) {
      if (j["id"] == row.id) {
        in_reply = true;
        // Each reply entry carries the status the draft has after the pass, e.g. "rec" reports the
        // text of Failed.
        EXPECT_EQ(j["status"], storage::drafts::status_text(row.after));
      }
    }
    EXPECT_TRUE(in_reply);
  }
  EXPECT_EQ(rig.logs.count_exact("Stuck recorded draft rec — marking as failed (send not started)"),
            1u);
  EXPECT_EQ(rig.logs.count_exact("Stale uploading draft up — marking as failed"), 1u);
  EXPECT_EQ(probes, 1) << "only the recovered recorded draft is probed";
}

// Processing drafts are matched only against the first page of 20 conferences, newest first. A
// draft can match by its conference_id link, by the entry's draft_id, or by topic plus owner. A
// topic match only links the conference and keeps the draft Processing. A linked conference that
// is not on the page keeps the draft Processing and is logged.
TEST(StaleCheck, ProcessingDraftsAreLookedUpOnTheFirstPage) {
  ReconcileRig rig;
  // The user id as text, spliced into the conference JSON so that the "Standup" entry belongs to
  // the signed-in user.
  const std::string me = std::to_string(rig.user);
  // Newest first: 20 later recordings push "g-old" off the first page of 20.
  rig.backend.add_conference(rig.personal(),
                             R"({"creation_date":"2023-11-15T09:00:00","status":2,)"
                             R"("conference":{"guid":"g-old"}})");
  // The 20 entries at 10:00 fill a page, together with the three at 11:00. That leaves 23 entries
  // newer than "g-old".
  for (int i = 0; i < 20; ++i) {
    rig.backend.add_conference(rig.personal(),
                               R"({"creation_date":"2023-11-15T10:00:00","status":1,)"
                               R"("conference":{"guid":"g-)" +
                                   std::to_string(i) + R"("}})");
  }
  rig.backend.add_conference(rig.personal(),
                             R"({"creation_date":"2023-11-15T11:00:00","status":3,)"
                             R"("conference":{"guid":"g-failed"}})");
  rig.backend.add_conference(rig.personal(),
                             R"({"creation_date":"2023-11-15T11:00:00","status":2,)"
                             R"("draft_id":"by-id-1","conference":{"guid":"g-by-id"}})");
  rig.backend.add_conference(rig.personal(),
                             R"({"creation_date":"2023-11-15T11:00:00","status":2,)"
                             R"("topic":"Standup","user":{"id":)" +
                                 me + R"(},"conference":{"guid":"g-title"}})");

  rig.add("linked-failed", DraftStatus::Processing,
          [](Draft& d) { d.conference_id = "g-failed"; });
  rig.add("linked-deep", DraftStatus::Processing, [](Draft& d) { d.conference_id = "g-old"; });
  rig.add("by-id", DraftStatus::Processing);
  rig.add("titled", DraftStatus::Processing, [](Draft& d) { d.topic = "Standup"; });
  rig.add("titled-ordered", DraftStatus::Processing, [](Draft& d) {
    d.topic = "Standup";
    d.order_code = "gone-1";  // the reconciliation's verdict on it is its own affair
  });
  rig.add("lonely", DraftStatus::Processing);

  int probes = 0;
  ASSERT_TRUE(drafts_check_stale(rig.env, no_probe(probes)).ok());

  // Linked to the entry added with status 3, the draft becomes Failed. No declining reason code is
  // set.
  EXPECT_EQ(rig.get("linked-failed").status, DraftStatus::Failed);
  EXPECT_FALSE(rig.get("linked-failed").declining_reason_code.has_value());
  EXPECT_EQ(rig.get("linked-deep").status, DraftStatus::Processing);
  EXPECT_EQ(rig.logs.count_exact(
                "Draft linked-deep conference g-old not found in transcripts, keeping Processing"),
            1u);
  // Nothing links this draft to a conference; the entry's draft_id "by-id-1" alone leads to
  // Completed and to its guid.
  EXPECT_EQ(rig.get("by-id").status, DraftStatus::Completed);
  EXPECT_EQ(rig.get("by-id").conference_id, "g-by-id");
  EXPECT_EQ(rig.get("titled").status, DraftStatus::Processing) << "a title is not proof";
  EXPECT_EQ(rig.get("titled").conference_id, "g-title");
  // Same topic and owner as "titled", but the draft with an order code gets no conference from the
  // topic match.
  EXPECT_FALSE(rig.get("titled-ordered").conference_id.has_value());
  EXPECT_EQ(rig.logs.count_exact("Draft lonely — no matching conference found"), 1u);
  EXPECT_EQ(rig.logs.count_exact(
                "Matched draft by-id to conference g-by-id (draft_id match or topic fallback)"),
            1u);
}

// One processing draft whose look-up fails only adds a log line. The Uploading draft is still
// failed by the first pass, and the reconciliation still runs once afterwards.
TEST(StaleCheck, AFailedLookupIsLoggedAndTheCheckGoesOn) {
  ReconcileRig rig;
  rig.add("p", DraftStatus::Processing, [](Draft& d) { d.target_org_guid = "nowhere"; });
  rig.add("up", DraftStatus::Uploading, [](Draft& d) { d.target_org_guid = "nowhere"; });
  int probes = 0;
  ASSERT_TRUE(drafts_check_stale(rig.env, no_probe(probes)).ok());
  EXPECT_EQ(rig.logs.count_prefix("Failed to resolve processing draft p: "), 1u);
  EXPECT_EQ(rig.get("up").status, DraftStatus::Failed);
  EXPECT_EQ(rig.get("p").status, DraftStatus::Processing);
  EXPECT_EQ(rig.logs.count_exact("Resolve: 2 draft(s) to check with the server"), 1u)
      << "the reconciliation runs after the first pass";
}

// A save that fails ends the check with an error before reconciliation and refinement, and it
// leaves nothing in the busy registry.
TEST(StaleCheck, AFailedSaveEndsTheCheck) {
  ReconcileRig rig;
  // The draft's folder turns into a file: its meta.json can no longer be written.
  const Draft d = rig.add("up", DraftStatus::Uploading);
  const auto folder = std::filesystem::path(d.file_path).parent_path();
  std::filesystem::remove_all(folder);
  // A plain file now sits at the folder's path, so writing meta.json under it fails when "up" is
  // marked Failed.
  mk::testing::write_text(folder, "not a folder");
  // A recovered Recorded draft would be probed if refinement ran; zero probes shows it never
  // started.
  rig.add("rec", DraftStatus::Recorded, [](Draft& x) { x.recovered = true; });

  int probes = 0;
  auto reply = drafts_check_stale(rig.env, no_probe(probes));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(rig.logs.count_containing("Resolve:"), 0u) << "no reconciliation after the error";
  EXPECT_EQ(probes, 0) << "no refinement after the error";
  EXPECT_TRUE(rig.state->busy_registry->snapshot().empty());
}

// For a recovered Recorded draft, the probed seconds become milliseconds, rounded half away from
// zero and saturating at the uint64 maximum. Examples: 12.3456 s is 12345.6 ms, giving 12346;
// 0.0625 s is 62.5 ms, giving 63; 1e30 s far exceeds about 1.8e19 and saturates. A missing, zero,
// negative, infinite or NaN duration keeps the stored 1000 ms, as does a probe error.
TEST(StaleCheck, DurationRefinementOfRecoveredDrafts) {
  struct Row {
    const char* name;
    ProbeResult probed;
    std::uint64_t duration_ms;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Row> rows = {
      {"rounded half away from zero", ProbeInfo{.duration_seconds = 12.3456}, 12346},
      {"a half", ProbeInfo{.duration_seconds = 0.0625}, 63},
      {"saturates", ProbeInfo{.duration_seconds = 1e30}, std::numeric_limits<std::uint64_t>::max()},
      {"no duration", ProbeInfo{}, 1000},
      {"zero", ProbeInfo{.duration_seconds = 0.0}, 1000},
      {"negative", ProbeInfo{.duration_seconds = -3.0}, 1000},
      {"infinite", ProbeInfo{.duration_seconds = inf}, 1000},
      {"not a number", ProbeInfo{.duration_seconds = std::nan("")}, 1000},
      {"probe failed", ProbeError{.kind = ProbeError::Kind::Crashed, .reason = "timeout"}, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig for every row, so each row starts from the stored 1000 ms.
    ReconcileRig rig;
    const Draft rec = rig.add("rec", DraftStatus::Recorded, [](Draft& d) { d.recovered = true; });
    rig.add("done", DraftStatus::Completed, [](Draft& d) { d.recovered = true; });
    std::vector<std::string> probed;
    auto reply = drafts_check_stale(rig.env, [&](const std::filesystem::path& file) {
      probed.push_back(file.string());
      return row.probed;
    });
    ASSERT_TRUE(reply.ok());
    // The Completed draft is recovered too, yet only the Recorded draft's file is probed, once.
    EXPECT_EQ(probed, std::vector<std::string>{rec.file_path});
    EXPECT_EQ(rig.get("rec").duration_ms, row.duration_ms);
    EXPECT_EQ(rig.get("done").duration_ms, 1000u);
    for (const auto& j : reply.value()) {
      // The reply reports the refined value, not the one stored before the probe.
      if (j["id"] == "rec") EXPECT_EQ(j["duration_ms"], row.duration_ms);
    }
    // Only a probe error writes a log line, built from that error's log_text.
    if (std::holds_alternative<ProbeError>(row.probed)) {
      EXPECT_EQ(rig.logs.count_exact("ffprobe duration refine failed for rec: " +
                                     std::get<ProbeError>(row.probed).log_text()),
                1u);
    }
  }
}

}  // namespace
}  // namespace mk::commands::recording

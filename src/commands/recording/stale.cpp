// The stale-draft check of the drafts list: drafts left half-way by an earlier run of the program.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <variant>

#include "api/conferences.hpp"
#include "commands/matching.hpp"
#include "commands/recording/drafts.hpp"
#include "commands/recording/reconcile.hpp"
#include "core/inflight.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "rt/busy.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

using storage::drafts::Draft;
using storage::drafts::DraftIntegrity;
using storage::drafts::DraftStatus;

// Fails the draft unless an upload took it up meanwhile (a live upload is never failed).
Status fail_stale(storage::drafts::DraftStore& store, const std::string& id, const char* error,
                  const char* code) {
  // The live-upload check runs inside the store's update, so it sees the draft as it is stored
  // now. If an upload started after the snapshot was listed, the closure returns without changes
  // and the draft keeps its status.
  return store.update(id, [&](Draft& d) {
    if (inflight::is_alive(d.id)) return;
    d.status = DraftStatus::Failed;
    d.error = error;
    d.error_code = code;
  });
}

// d × 1000 rounded half away from zero, saturating at the largest count.
std::uint64_t seconds_to_ms(double seconds) {
  // The value is rounded before the cast, so 12.3456 s becomes round(12345.6) = 12346 ms instead
  // of being truncated to 12345.
  const double ms = std::round(seconds * 1000.0);
  // 18446744073709551616.0 is 2^64, the first value past the largest std::uint64_t. At or above it
  // the cast would be undefined, so the maximum is returned instead.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

// This overload only binds media::probe::probe as the probe and forwards to the overload that
// takes a ProbeFn.
Result<nlohmann::ordered_json> drafts_check_stale(const Env& env) {
  return drafts_check_stale(
      env, [](const std::filesystem::path& file) { return media::probe::probe(file); });
}

Result<nlohmann::ordered_json> drafts_check_stale(const Env& env, const ProbeFn& probe) {
  // With no app state or no active draft store there is nothing to check, and an empty JSON array
  // is returned instead of an error.
  if (!env.state || !env.state->draft_store || !env.state->draft_store->is_active()) {
    return nlohmann::ordered_json::array();
  }
  auto& store = *env.state->draft_store;
  // One snapshot drives both passes below, and changes made while they run are not re-read. That
  // is why each write re-checks the draft inside store.update.
  const std::vector<Draft> snapshot = store.list();
  // The busy entry lasts while guard is in scope, including early returns through MK_TRY_STATUS,
  // and carries a 120-second TTL.
  auto guard = busy::BusyGuard::begin(env.state->busy_registry, busy::BusyKind::DraftCheckStale,
                                      std::chrono::seconds(120));

  for (const Draft& draft : snapshot) {
    // Only non-recovered drafts with Ok integrity count as stuck Recorded drafts. Recovered ones
    // go to the duration pass below, and Suspect ones are left alone.
    const bool stale_recorded = draft.status == DraftStatus::Recorded && !draft.recovered &&
                                draft.integrity == DraftIntegrity::Ok;
    const bool stale_uploading = draft.status == DraftStatus::Uploading;
    const bool processing = draft.status == DraftStatus::Processing;
    if (!stale_recorded && !stale_uploading && !processing) continue;
    // A draft with a live in-flight upload is skipped whatever its status, so a send in progress
    // is never failed or resolved here.
    if (inflight::is_alive(draft.id)) {
      MK_LOG_INFO(kLog, "Draft {} is being sent — stale check leaves it", draft.id);
      continue;
    }
    if (stale_recorded) {
      MK_LOG_INFO(kLog, "Stuck recorded draft {} — marking as failed (send not started)", draft.id);
      // A failed store update returns its error at once, which ends the check before later drafts
      // and before the pending-draft pass.
      MK_TRY_STATUS(fail_stale(store, draft.id, "Upload did not start", "send_not_started"));
    } else if (stale_uploading) {
      MK_LOG_INFO(kLog, "Stale uploading draft {} — marking as failed", draft.id);
      MK_TRY_STATUS(fail_stale(store, draft.id, "Upload was interrupted", "upload_interrupted"));
    } else if (Status looked_up = resolve_processing_draft(env, draft); !looked_up.ok()) {
      MK_LOG_WARN(kLog, "Failed to resolve processing draft {}: {}", draft.id,
                  looked_up.error().message());
    }
  }

  // Never fails: its failures stay with their drafts.
  (void)resolve_pending_drafts(env);

  // Recovered Recorded drafts get their duration measured from the audio file, which replaces the
  // stored value.
  for (const Draft& draft : snapshot) {
    if (!draft.recovered || draft.status != DraftStatus::Recorded) continue;
    const auto probed = probe(draft.file_path);
    if (const auto* failed = std::get_if<media::probe::ProbeError>(&probed)) {
      MK_LOG_WARN(kLog, "ffprobe duration refine failed for {}: {}", draft.id, failed->log_text());
      continue;
    }
    const auto& seconds = std::get<media::probe::ProbeInfo>(probed).duration_seconds;
    // A missing, NaN, infinite, zero or negative duration leaves the stored value in place.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) continue;
    const std::uint64_t ms = seconds_to_ms(*seconds);
    (void)store.update(draft.id, [&](Draft& d) { d.duration_ms = ms; });
  }

  // The answer is a fresh listing, so the caller sees the statuses and durations written above.
  return drafts_list(env);
}

Status resolve_processing_draft(const Env& env, const Draft& draft) {
  // Errors from the org lookup and from the conference request both go back to the caller, which
  // logs them.
  MK_TRY(std::string org, org_guid_for_draft(env, draft));
  api::ConferencesQuery query;
  query.page = 1;
  // Only the first page of 20 conferences is searched. A draft whose conference is not on it stays
  // Processing until a later check.
  query.page_size = 20;
  MK_TRY(auto page, api::get_conferences(*env.state->api_client, org, query));

  // A draft that already knows its conference is matched by id alone, with no fallback to the
  // matching below.
  if (draft.conference_id) {
    for (const auto& item : page.items) {
      if (item.conference.guid == *draft.conference_id) {
        return update_draft_from_conference(env, draft.id, item, matching::MatchKind::ById);
      }
    }
    MK_LOG_INFO(kLog, "Draft {} conference {} not found in transcripts, keeping Processing",
                draft.id, *draft.conference_id);
    return ok_status();
  }

  // Without a conference id, the match is made from the page and the store's user id; when nothing
  // matches, the draft is left unchanged.
  auto match =
      matching::find_conference_for_draft(page.items, draft, env.state->draft_store->user_id());
  if (!match) {
    MK_LOG_INFO(kLog, "Draft {} — no matching conference found", draft.id);
    return ok_status();
  }
  MK_LOG_INFO(kLog, "Matched draft {} to conference {} (draft_id match or topic fallback)",
              draft.id, match->item->conference.guid);
  return update_draft_from_conference(env, draft.id, *match->item, match->kind);
}

}  // namespace mk::commands::recording

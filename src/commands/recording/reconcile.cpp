// The reconciliation of pending drafts and the look-up of a draft's recording on the service.
#include "commands/recording/reconcile.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "api/conferences.hpp"
#include "api/orders.hpp"
#include "commands/matching.hpp"
#include "core/inflight.hpp"
#include "core/logging.hpp"
#include "rt/busy.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "upload/submit.hpp"

namespace mk::commands::recording {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::recording";

using storage::drafts::Draft;
using storage::drafts::DraftStatus;

// The helper thread's touches keep a pass that waits on one slow call listed; a quarter of the
// kind's time-to-live leaves room for a loaded machine.
constexpr auto kKeepAlivePeriod = std::chrono::seconds(30);

// Uploading and Processing drafts are always checked. A Failed draft is checked only while it has
// no declining reason code, because the service's refusal settles it. Every other status is
// skipped.
bool is_candidate(const Draft& d) {
  switch (d.status) {
    case DraftStatus::Uploading:
    case DraftStatus::Processing:
      return true;
    case DraftStatus::Failed:
      return !d.declining_reason_code.has_value();
    default:
      return false;
  }
}

// White space as Unicode defines it, for UTF-8 text: ASCII and the multi-byte spaces.
std::string trim_unicode(std::string_view s) {
  // Gives the byte length of the whitespace sequence that starts at byte i, or 0 when there is
  // none. A single ASCII space or a byte from 0x09 to 0x0d counts as 1. Otherwise the rest of the
  // text is tested, as a prefix, against each multi-byte entry of the table.
  auto space_len_at = [&](std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto rest = s.substr(i);
    static constexpr std::string_view kMulti[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
        "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
        "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto m : kMulti) {
      if (rest.substr(0, m.size()) == m) return m.size();
    }
    return 0;
  };
  // Skips whole whitespace sequences from the front. Text that is all whitespace leaves begin at
  // s.size(), so the result is empty.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_len_at(begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  // Trims from the back, one UTF-8 sequence at a time. The step back skips continuation bytes (top
  // bits 10) to reach a lead byte, but never goes past begin. Example: "ab" followed by "\xc2\xa0"
  // gives end=4, then start=3 and start=2; space_len_at(2)=2 and 2+2==4, so end=2 and the result
  // is "ab".
  while (end > begin) {
    // Step back over one UTF-8 sequence and test it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    const std::size_t n = space_len_at(start);
    // Stops when the last sequence is not whitespace, or when a match found at start does not end
    // exactly at end.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// What a pass works with; every member set.
struct Pass {
  const Env& env;
  AppState& state;
  api::ApiClient& api;
  storage::drafts::DraftStore& store;
  busy::BusyGuard& guard;
  std::uint32_t changed = 0;
};

// Used for drafts without an order code: the draft is matched against its workspace's recent
// recordings. The draft is counted only when it disappeared or its status differs from the
// snapshot. A match by title only links the recording, so it leaves the count alone.
void matching_branch(Pass& pass, const Draft& draft) {
  auto found = find_match_for_stuck_draft(pass.env, draft);
  if (!found) return;
  Status updated = update_draft_from_conference(pass.env, draft.id, found->item, found->kind);
  if (!updated.ok()) {
    MK_LOG_WARN(kLog, "Resolve: draft {} update failed: {}", draft.id, updated.error().message());
    return;
  }
  auto now = pass.store.get(draft.id);
  if (!now || now->status != draft.status) ++pass.changed;
}

void order_branch(Pass& pass, const Draft& draft) {
  // Only called for drafts that have an order code, so the dereference relies on that check in the
  // caller.
  const std::string& code = *draft.order_code;
  auto status = api::get_order_processing_status(pass.api, code);
  if (!status.ok()) {
    const auto key = upload::extract_error_key(status.error());
    // item_not_found on a Processing draft: while its in-flight key is alive the draft is kept
    // (Keep changes nothing). Otherwise it becomes RecordGone when a recording is linked, else
    // SendInterrupted with the order code dropped. Any other error is only logged, and the draft
    // waits for the next pass.
    if (draft.status == DraftStatus::Processing && key && *key == "item_not_found") {
      upload::StuckVerdict verdict = upload::Keep{};
      if (!inflight::is_alive(draft.id)) {
        if (draft.conference_id) {
          verdict = upload::RecordGone{};
        } else {
          verdict = upload::SendInterrupted{.drop_order = true};
        }
      }
      if (apply_stuck_verdict(pass.env, draft.id, code, verdict)) ++pass.changed;
      return;
    }
    MK_LOG_INFO(kLog, "Resolve: draft {} order {} status unavailable: {}", draft.id, code,
                status.error().message());
    return;
  }

  const auto outcome = upload::order_outcome(status.value());
  // With no outcome yet, a Processing draft is judged by the order's status and its in-flight
  // liveness. Any verdict other than Keep is applied and ends this draft's work.
  if (draft.status == DraftStatus::Processing && !outcome) {
    const auto verdict =
        upload::verdict_on_status(status.value().order_status, inflight::is_alive(draft.id));
    if (!std::holds_alternative<upload::Keep>(verdict)) {
      if (apply_stuck_verdict(pass.env, draft.id, code, verdict)) ++pass.changed;
      return;
    }
  }
  if (!outcome) {
    MK_LOG_INFO(kLog, "Resolve: draft {} order {} — сервер записи ещё не завёл", draft.id, code);
    return;
  }

  MK_LOG_INFO(kLog, "Resolve: draft {} ({}) order {} → {}", draft.id,
              storage::drafts::status_log_text(draft.status), code, upload::debug_text(*outcome));
  const std::string conference_guid = upload::conference_guid_of(*outcome);
  // Snapshot of the resolved fields. The draft counts as changed only when these differ after the
  // update, or when it vanished.
  const auto before = upload::resolved_fields(draft);
  bool final_state = false;
  Status updated = pass.store.update(
      draft.id, [&](Draft& d) { final_state = upload::apply_outcome(d, *outcome); });
  if (!updated.ok()) {
    MK_LOG_WARN(kLog, "Resolve: draft {} update failed: {}", draft.id, updated.error().message());
    return;
  }
  auto now = pass.store.get(draft.id);
  if (!now || upload::resolved_fields(*now) != before) ++pass.changed;

  // A final, non-declined outcome fetches the full recording to copy its topic as the draft's
  // name. A failed fetch leaves the topic as it was.
  if (final_state && !std::holds_alternative<upload::Declined>(*outcome)) {
    auto full = api::get_conference(pass.api, conference_guid);
    if (!full.ok()) {
      MK_LOG_DEBUG(kLog, "Draft {}: fetch name failed: {}", draft.id, full.error().message());
      return;
    }
    apply_server_name(pass.env, draft.id, full.value().topic);
  }
}

}  // namespace

// Without the busy registry, the API client or the draft store there is nothing to do, and 0 is
// returned.
std::uint32_t resolve_pending_drafts(const Env& env) {
  if (!env.state || !env.state->busy_registry || !env.state->api_client ||
      !env.state->draft_store) {
    return 0;
  }
  AppState& state = *env.state;
  // A second caller, while a pass holds the exclusive entry, gets no guard and returns 0 at once.
  auto guard = state.busy_registry->try_enter_exclusive(busy::BusyKind::DraftResolve);
  if (!guard) {
    MK_LOG_DEBUG(kLog, "Resolve: пропуск, проход уже идёт");
    return 0;
  }

  // The candidates are a snapshot taken before any backend call. The branches compare against it
  // and not against later store contents.
  std::vector<Draft> candidates;
  for (auto& d : state.draft_store->list()) {
    if (is_candidate(d)) candidates.push_back(std::move(d));
  }
  if (candidates.empty()) return 0;

  MK_LOG_INFO(kLog, "Resolve: {} draft(s) to check with the server", candidates.size());
  Pass pass{.env = env,
            .state = state,
            .api = *state.api_client,
            .store = *state.draft_store,
            .guard = *guard};
  // One pass at a time for as long as it runs: the entry is touched before every draft and, while
  // a call waits, by the keeper's thread, so a slow pass never looks stale to a second one.
  guard->keep_alive_while(kKeepAlivePeriod, [&] {
    // The order code picks the path: the order's processing status, or a search among the
    // workspace's recordings.
    for (const Draft& draft : candidates) {
      pass.guard.touch();
      if (draft.order_code) {
        order_branch(pass, draft);
      } else {
        matching_branch(pass, draft);
      }
    }
  });

  MK_LOG_INFO(kLog, "Resolve: {} draft(s) changed", pass.changed);
  // "drafts-changed" is emitted at most once per pass, however many drafts moved.
  if (pass.changed > 0 && env.emit) env.emit("drafts-changed", nullptr);
  return pass.changed;
}

// Keep returns false without touching the store. An update failure is logged and also returns
// false.
bool apply_stuck_verdict(const Env& env, const std::string& draft_id,
                         const std::string& order_code, const upload::StuckVerdict& verdict) {
  if (std::holds_alternative<upload::Keep>(verdict)) return false;
  MK_LOG_INFO(kLog, "Resolve: draft {} order {} → {}", draft_id, order_code,
              upload::debug_text(verdict));
  bool changed = false;
  Status updated = env.state->draft_store->update(draft_id, [&](Draft& d) {
    // Checked inside the update: a draft that left Processing since the snapshot is left alone,
    // and changed stays false.
    if (d.status != DraftStatus::Processing) return;
    d.status = DraftStatus::Failed;
    if (const auto* interrupted = std::get_if<upload::SendInterrupted>(&verdict)) {
      d.error = "Sending was interrupted before processing started";
      d.error_code = "send_not_started";
      // Without an order code, the Failed draft stays a candidate and later passes take the
      // matching branch.
      if (interrupted->drop_order) d.order_code.reset();
    } else {
      d.error = "Order not found on the server";
      d.error_code = "order_gone";
    }
    changed = true;
  });
  if (!updated.ok()) {
    MK_LOG_WARN(kLog, "Resolve: draft {} update failed: {}", draft_id, updated.error().message());
    return false;
  }
  return changed;
}

Result<std::string> org_guid_for_draft(const Env& env, const Draft& draft) {
  if (draft.target_org_guid) return *draft.target_org_guid;
  return upload::own_workspace_guid(*env.state->api_client, *env.state->draft_store);
}

// Only the first page of 50 recordings is searched, so an older recording is not found. Any
// failure along the way gives nullopt.
std::optional<FoundConference> find_match_for_stuck_draft(const Env& env, const Draft& draft) {
  auto org = org_guid_for_draft(env, draft);
  if (!org.ok()) return std::nullopt;
  api::ConferencesQuery query;
  query.page = 1;
  query.page_size = 50;
  auto page = api::get_conferences(*env.state->api_client, org.value(), query);
  if (!page.ok()) return std::nullopt;
  const auto& items = page.value().items;
  auto match = matching::find_conference_for_draft(items, draft, env.state->draft_store->user_id());
  if (!match) return std::nullopt;
  return FoundConference{.item = *match->item, .kind = match->kind};
}

std::optional<api::models::ConferenceListItem> find_conference_for_stuck_draft(const Env& env,
                                                                               const Draft& draft) {
  auto found = find_match_for_stuck_draft(env, draft);
  if (!found) return std::nullopt;
  return std::move(found->item);
}

// Treats the recording as matched by id, so its status may settle the draft.
Status update_draft_from_conference(const Env& env, const std::string& draft_id,
                                    const api::models::ConferenceListItem& recording) {
  return update_draft_from_conference(env, draft_id, recording, matching::MatchKind::ById);
}

Status update_draft_from_conference(const Env& env, const std::string& draft_id,
                                    const api::models::ConferenceListItem& recording,
                                    matching::MatchKind kind) {
  const std::string guid = recording.conference.guid;
  const auto reason = recording.declining_reason_code;
  const std::int32_t status = recording.status;
  return env.state->draft_store->update(draft_id, [&](Draft& d) {
    d.conference_id = guid;
    // A title is not proof enough to settle the draft: it is linked, and its order (or a later
    // match by id) settles it.
    if (kind == matching::MatchKind::ByTitle) {
      MK_LOG_INFO(kLog, "Draft {} linked to conference {} by title, status kept", draft_id, guid);
      return;
    }
    // Status 2 completes the draft and clears every error field. Status 3 fails it with the
    // recording's declining reason; when that is set, is_candidate drops the draft from later
    // passes. Any other value only links the recording.
    if (status == 2) {
      d.status = DraftStatus::Completed;
      d.error.reset();
      d.error_code.reset();
      d.declining_reason_code.reset();
      MK_LOG_INFO(kLog, "Draft {} resolved as Completed", draft_id);
    } else if (status == 3) {
      d.status = DraftStatus::Failed;
      d.declining_reason_code = reason;
      MK_LOG_INFO(kLog, "Draft {} resolved as Failed", draft_id);
    } else {
      MK_LOG_INFO(kLog, "Draft {} still processing (status={})", draft_id, status);
    }
  });
}

void apply_server_name(const Env& env, const std::string& draft_id,
                       const std::optional<std::string>& name) {
  // A missing name, or one that is only whitespace, leaves the draft as it was.
  if (!name) return;
  const std::string trimmed = trim_unicode(*name);
  if (trimmed.empty()) return;
  auto& store = *env.state->draft_store;
  Status updated = store.update(draft_id, [&](Draft& d) { d.topic = trimmed; });
  if (!updated.ok()) {
    MK_LOG_WARN(kLog, "Draft {}: topic update failed: {}", draft_id, updated.error().message());
    return;
  }
  (void)store.rename_recording_file(draft_id, trimmed);
}

}  // namespace mk::commands::recording

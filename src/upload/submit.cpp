/*
 * Picks the workspace an order is processed in and submits it there, then reads the order's status
 * once and writes any outcome into the stored draft before telling the page. `submit_order` takes
 * the draft's target workspace when it has one and otherwise lists the user's workspaces through
 * `own_workspace_guid`, whose choice is made by `choose_own_workspace`. A failed status read or an
 * order without a conference yet does not fail the submit: only the process call's error is
 * returned. `log_server_duration` runs before the process call and only writes to the log.
 */
#include "upload/submit.hpp"

#include <fmt/format.h>

#include "api/orders.hpp"
#include "api/organizations.hpp"
#include "core/logging.hpp"
#include "storage/drafts.hpp"

namespace mk::upload {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::upload";

using storage::drafts::Draft;

}  // namespace

// Two passes over the list. For example, with [team owned by the user, personal owned by the
// user], the second entry's guid is returned even though the first is owned too.
std::optional<std::string> choose_own_workspace(
    const std::vector<api::models::Organization>& workspaces, std::int64_t user_id) {
  for (const auto& o : workspaces) {
    if (o.type == "personal" && api::models::owned_by(o, user_id)) return o.guid;
  }
  for (const auto& o : workspaces) {
    if (api::models::owned_by(o, user_id)) return o.guid;
  }
  return std::nullopt;
}

Result<std::string> own_workspace_guid(const api::ApiClient& api,
                                       const storage::drafts::DraftStore& store) {
  MK_TRY(std::vector<api::models::Organization> workspaces, api::get_organizations(api));
  const std::optional<std::int64_t> user = store.user_id();
  std::optional<std::string> guid;
  // A store without a signed-in user leaves `guid` empty, so it gets the same "no_own_workspace"
  // error as a user who owns nothing.
  if (user) guid = choose_own_workspace(workspaces, *user);
  if (!guid) return AppError::api(ApiErrorCode("no_own_workspace"));
  return std::move(*guid);
}

Status submit_order(const std::string& draft_id, const Draft& draft, const std::string& order_code,
                    const api::ApiClient& api, storage::drafts::DraftStore& store,
                    const Emit& emit) {
  std::string workspace;
  // The workspaces are listed only when the draft names no target.
  if (draft.target_org_guid) {
    workspace = *draft.target_org_guid;
  } else {
    MK_TRY(workspace, own_workspace_guid(api, store));
  }

  // Runs before the process call and never fails, so a failed order read does not stop the submit.
  log_server_duration(api, order_code, draft_id, draft);

  MK_TRY_STATUS(api::process_order(api, order_code, workspace, draft.target_folder_guid));
  MK_LOG_INFO(kLog, "Order {} submitted for draft {}, asking order status", order_code, draft_id);

  std::optional<std::string> conference;
  auto status = api::get_order_processing_status(api, order_code);
  // The submit has already been accepted here, so a failed status read is only logged and the call
  // still ends in `ok_status`.
  if (!status.ok()) {
    MK_LOG_WARN(kLog, "Draft {}: order status right after submit failed: {}", draft_id,
                status.error().message());
  } else if (auto outcome = order_outcome(*status); !outcome) {
    MK_LOG_INFO(kLog, "Draft {}: order {} has no conference yet", draft_id, order_code);
  } else {
    MK_LOG_INFO(kLog, "Draft {}: order {} → {}", draft_id, order_code, debug_text(*outcome));
    // The conference guid is taken before the store update, so the event carries it even when the
    // draft is gone.
    conference = conference_guid_of(*outcome);
    // A draft removed meanwhile keeps nothing; the event still tells the page.
    (void)store.update(draft_id, [&](Draft& d) { (void)apply_outcome(d, *outcome); });
  }

  // Sent in all three branches with the state "processing". `conference` stays empty unless the
  // status named an outcome.
  emit_quietly(emit, "processing-status",
               to_json(ProcessingStatusPayload{draft_id, "processing", conference, std::nullopt,
                                               std::nullopt, order_code}));
  return ok_status();
}

void log_server_duration(const api::ApiClient& api, const std::string& order_code,
                         const std::string& draft_id, const Draft& draft) {
  auto order = api::get_order(api, order_code);
  if (!order.ok()) {
    MK_LOG_WARN(kLog, "Duration diag: get_order_status failed for {}: {}", order_code,
                order.error().message());
    return;
  }
  std::string files;
  if (order->files) {
    for (const auto& f : *order->files) {
      if (!files.empty()) files += ", ";
      // Each file is written as "name=12.3s", or as "name=?" when the server gives no duration.
      files += f.duration ? fmt::format("{}={:.1f}s", f.filename, *f.duration)
                          : fmt::format("{}=?", f.filename);
    }
  }
  // Milliseconds become seconds with one decimal: a `duration_ms` of 61500 is logged as
  // "local=61.5s".
  MK_LOG_INFO(kLog, "Duration diag for draft {}: local={:.1f}s, local_size={}B, server files=[{}]",
              draft_id, static_cast<double>(draft.duration_ms) / 1000.0, draft.size_bytes, files);
}

}  // namespace mk::upload

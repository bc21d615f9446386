// commands/order/submit.hpp: one processing order for the files of a media import, remembered per
// set of files for the life of the process, and the duration the backend counts for them.
//
//   MK_TRY(std::string code, order::order_submit(env, files, org_guid, folder_guid));
//
// Block their thread (the blocking pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/orders.hpp"
#include "commands/order/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::commands::order {

// One uploaded file as the page names it (snake_case keys, all required); the page may also send
// the five values as an array in this order.
struct OrderFileInput {
  std::string identifier;
  std::string filename;
  std::string language;
  std::int32_t speakers_count = 0;
  std::int32_t denoiser = 0;

  friend bool operator==(const OrderFileInput&, const OrderFileInput&) = default;
};
MK_POSITIONAL_RECORD(OrderFileInput, MK_FIELD(identifier), MK_FIELD(filename), MK_FIELD(language),
                     MK_FIELD(speakers_count), MK_FIELD(denoiser))

// The identifiers sorted by byte value and joined with "|" (no escaping; "" for no files).
std::string import_key(const std::vector<OrderFileInput>& files);

// The process-wide memory of orders made per import key.
std::optional<std::string> recent_import_order(std::string_view key);
void remember_import_order(const std::string& key, const std::string& order_code);
void forget_import_order(std::string_view key);

// How many calls wait for an earlier call on the same files to end.
std::size_t submits_waiting();

// The backend's business refusals of the order calls as "order.<key>" with the element's "props"
// as parameters; every other error unchanged.
AppError map_order_error(AppError error);
// As `map_order_error`, with "order.item_not_found" read as "order.target_not_found".
AppError map_process_error(AppError error);

// Creates, attaches and processes one order for `files` in the workspace and folder, or reuses the
// order remembered for the same files; the order code. A remembered order already processed in
// another workspace or folder is not reused: the files get a new order in the one asked for. Calls
// for the same files run one at a time: a second call waits for the first to end.
Result<std::string> order_submit(const Env& env, const std::vector<OrderFileInput>& files,
                                 const std::string& org_guid,
                                 const std::optional<std::string>& folder_guid);

// The backend's estimate for the uploaded files, handed on as read.
Result<api::models::EstimateDurationResponse> order_estimate_duration(
    const Env& env, const std::vector<std::string>& identifiers);

}  // namespace mk::commands::order

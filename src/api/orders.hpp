// api/orders.hpp: the processing orders — create, attach, process, status — and the order itself
// for diagnostics.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern and return the
// backend client's errors unchanged. Order codes and workspace and folder ids are encoded as
// query values (api/ids.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/models/orders.hpp"
#include "core/error.hpp"

namespace mk::api {

// POST "/conference_order/create" with the request; the order code. "Parse error: {}".
Result<std::string> create_order(const ApiClient& client,
                                 const models::CreateOrderRequest& request);

// POST "/conference_order/attach?order_code={}"; the first file's billing source, if any.
// "Parse attach: {}".
Result<std::optional<std::string>> attach_order(const ApiClient& client,
                                                std::string_view order_code);

// POST "/conference_order/process?order_code={}&organization_guid={}[&folder_guid={}]"; any 2xx,
// done at its head (the reply is not read).
Status process_order(const ApiClient& client, std::string_view order_code,
                     std::string_view org_guid, const std::optional<std::string>& folder_guid);

// GET "/conference_order/status?order_code={}". "Parse order status: {}".
Result<models::OrderProcessingStatus> get_order_processing_status(const ApiClient& client,
                                                                  std::string_view order_code);

// GET "/conference_order/get?order_code={}". "Parse error: {}".
Result<models::OrderStatus> get_order(const ApiClient& client, std::string_view order_code);

// POST "/conference_order/estimate_duration" with the request; the reply as read. "Parse error:
// {}".
Result<models::EstimateDurationResponse> estimate_order_duration(
    const ApiClient& client, const models::EstimateDurationRequest& request);

}  // namespace mk::api

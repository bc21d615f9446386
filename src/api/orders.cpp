/*
 * Sends the backend's conference-order requests: create an order, attach it, process it, poll its
 * processing status, fetch it and estimate its duration. Each function that takes a caller's
 * identifier passes it through id_segment before it goes into a query string. Each sends through
 * the client and hands a failed send's error back unchanged. Each reply that is used is read with
 * parse_reply, so a body that does not read becomes an Internal error rather than a partial value.
 * The functions share no state between calls.
 */
#include "api/orders.hpp"

#include <string>

#include "api/ids.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"

namespace mk::api {
namespace {

// The reply body read as `T`; Internal "<prefix>: <reader's text>" when it does not read.
template <class T>
Result<T> parse_reply(const HttpResponse& response, std::string_view prefix) {
  // Reads the whole body as T, e.g. "Parse error" plus the reader's text gives "Parse error:
  // <text>".
  auto reply = json::read_value<T>(response.body);
  if (!reply.ok()) return AppError::internal(std::string(prefix) + ": " + reply.error().text());
  return std::move(reply).value();
}

}  // namespace

Result<std::string> create_order(const ApiClient& client,
                                 const models::CreateOrderRequest& request) {
  auto response = client.send_with_refresh([&request](const ApiClient& c) {
    return c.post("/conference_order/create")
        .json_text(models::write_create_order_request(request));
  });
  if (!response.ok()) return std::move(response).error();
  // Only the order code of the reply is passed back to the caller.
  MK_TRY(auto reply, parse_reply<models::CreateOrderResponse>(*response, "Parse error"));
  return std::move(reply.order_code);
}

Result<std::optional<std::string>> attach_order(const ApiClient& client,
                                                std::string_view order_code) {
  // A code that id_segment rejects ends the call with its error before any request is sent.
  MK_TRY(std::string code, id_segment(order_code));
  auto response = client.send_with_refresh([&code](const ApiClient& c) {
    return c.post("/conference_order/attach?order_code=" + code);
  });
  if (!response.ok()) return std::move(response).error();
  MK_TRY(auto reply, parse_reply<models::AttachResponse>(*response, "Parse attach"));
  // An empty files list is not an error: it gives an absent value. Otherwise only the first file's
  // billing_source is returned.
  if (reply.files.empty()) return std::optional<std::string>();
  return std::move(reply.files.front().billing_source);
}

Status process_order(const ApiClient& client, std::string_view order_code,
                     std::string_view org_guid, const std::optional<std::string>& folder_guid) {
  MK_TRY(std::string code, id_segment(order_code));
  MK_TRY(std::string org, id_segment(org_guid));
  std::string path = "/conference_order/process?order_code=" + code + "&organization_guid=" + org;
  // folder_guid is optional; it is checked and appended only when present.
  if (folder_guid) {
    MK_TRY(std::string folder, id_segment(*folder_guid));
    path += "&folder_guid=" + folder;
  }
  // The reply body is not read: a successful send alone gives ok_status.
  auto response = send_unread(client, [&path](const ApiClient& c) { return c.post(path); });
  if (!response.ok()) return std::move(response).error();
  return ok_status();
}

Result<models::OrderProcessingStatus> get_order_processing_status(const ApiClient& client,
                                                                  std::string_view order_code) {
  MK_TRY(std::string code, id_segment(order_code));
  auto response = client.send_with_refresh(
      [&code](const ApiClient& c) { return c.get("/conference_order/status?order_code=" + code); });
  if (!response.ok()) return std::move(response).error();
  return parse_reply<models::OrderProcessingStatus>(*response, "Parse order status");
}

Result<models::OrderStatus> get_order(const ApiClient& client, std::string_view order_code) {
  MK_TRY(std::string code, id_segment(order_code));
  auto response = client.send_with_refresh(
      [&code](const ApiClient& c) { return c.get("/conference_order/get?order_code=" + code); });
  if (!response.ok()) return std::move(response).error();
  return parse_reply<models::OrderStatus>(*response, "Parse error");
}

Result<models::EstimateDurationResponse> estimate_order_duration(
    const ApiClient& client, const models::EstimateDurationRequest& request) {
  auto response = client.send_with_refresh([&request](const ApiClient& c) {
    return c.post("/conference_order/estimate_duration").json_text(json::to_json_text(request));
  });
  if (!response.ok()) return std::move(response).error();
  return parse_reply<models::EstimateDurationResponse>(*response, "Parse error");
}

}  // namespace mk::api

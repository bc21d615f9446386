/*
 * Client for the subscription and billing endpoints. Each call builds its path, adding an encoded
 * workspace query through with_org, or builds a JSON body, adding the workspace through put_org.
 * It sends through send_mapped or seat_op, which pass every failure through
 * map_subscription_error, and decodes the reply with parse_json under a short label. The error
 * mapping rewrites only "api.http_error" errors that carry a "body": a validation error naming
 * billing_email comes first, and a business key found in kSubscriptionErrors comes next. Payment
 * and card-update addresses must pass checked_page before they are returned.
 */
#include "api/subscription.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/error_keys.hpp"
#include "api/ids.hpp"
#include "api/links.hpp"
#include "api/proxy.hpp"
#include "api/redact.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::subscription";

// How much of a reply that did not read goes to the debug log, in characters.
constexpr std::size_t kBodyExcerptChars = 2000;

// The subscription area's business keys and the codes that replace them.
constexpr BusinessKeyRow kSubscriptionErrors[] = {
    {"method_unavailable", "subscription.method_unavailable"},
    {"invalid_input_data", "subscription.invalid_input"},
    {"subscription_email_required", "subscription.email_required"},
    {"plan_not_purchasable", "subscription.plan_not_purchasable"},
    {"promo_not_applicable", "subscription.promo_not_applicable"},
    {"promo_not_found", "subscription.promo_not_found"},
    {"plan_not_found", "subscription.plan_not_found"},
    {"item_not_found", "subscription.not_found"},
    {"subscription_already_active", "subscription.already_active"},
    {"subscription_exists", "subscription.exists"},
    {"subscription_past_due", "subscription.past_due"},
    {"subscription_canceled", "subscription.canceled"},
    {"subscription_not_canceled", "subscription.not_canceled"},
    {"subscription_period_finished", "subscription.period_finished"},
    {"subscription_not_past_due", "subscription.not_past_due"},
    {"quote_expired", "subscription.quote_expired"},
    {"upgrade_charge_failed", "subscription.upgrade_charge_failed"},
    {"upgrade_in_progress", "subscription.upgrade_in_progress"},
    {"plan_unchanged", "subscription.plan_unchanged"},
    {"plan_not_cancellable", "subscription.plan_not_cancellable"},
    {"subscription_custom", "subscription.custom_plan"},
    {"subscription_granted", "subscription.granted"},
    {"card_required", "subscription.card_required"},
    {"merchant_unavailable", "subscription.merchant_unavailable"},
    {"seat_required", "subscription.seat_required"},
    {"no_free_seats", "subscription.no_free_seats"},
    {"organization_subscription_required", "subscription.org_required"},
    {"feature_not_available", "subscription.feature_not_available"},
};

// The first `chars` characters of `text`, never ending inside a character.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t end = 0;
  // utf8::next moves end forward one character at a time, and the loop stops after chars
  // characters or at the end of text. For example, "héllo" with chars 2 ends after the two bytes
  // of 'é', giving "hé".
  for (std::size_t n = 0; n < chars && end < text.size(); ++n) utf8::next(text, end);
  return text.substr(0, end);
}

// A validation error of the body names "billing_email" as the last element of an item's "loc".
bool names_billing_email(std::string_view body) {
  // Parsing does not throw, so malformed text is discarded and yields false.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  const auto detail = parsed.find("detail");
  if (detail == parsed.end() || !detail->is_array()) return false;
  // For example, {"detail":[{"loc":["body","billing_email"]}]} matches, but a "loc" that ends in
  // "plan_code" or has only "billing_email" in a middle position does not.
  return std::any_of(detail->begin(), detail->end(), [](const nlohmann::json& item) {
    if (!item.is_object()) return false;
    const auto loc = item.find("loc");
    return loc != item.end() && loc->is_array() && !loc->empty() && loc->back().is_string() &&
           loc->back().get_ref<const std::string&>() == "billing_email";
  });
}

// Sends the request `build` makes; every error of the sending through the subscription mapping.
Result<WholeReply> send_mapped(const ApiClient& client,
                               const std::function<RequestBuilder(const ApiClient&)>& build) {
  auto reply = send_read_whole(client, build);
  // Every failure goes through the mapping, but map_subscription_error returns errors that are not
  // API errors unchanged.
  if (!reply.ok()) return subscription::map_subscription_error(std::move(reply).error());
  return std::move(reply).value();
}

Result<WholeReply> get_mapped(const ApiClient& client, const std::string& path) {
  return send_mapped(client, [&path](const ApiClient& c) { return c.get(path); });
}

// A POST without a body.
Result<WholeReply> post_mapped(const ApiClient& client, const std::string& path) {
  return send_mapped(client, [&path](const ApiClient& c) { return c.post(path); });
}

// A POST with a JSON body; the same body again after a refresh.
Result<WholeReply> post_mapped(const ApiClient& client, const std::string& path,
                               const nlohmann::json& body) {
  // path and body are captured by reference, and each build attaches the same body again.
  return send_mapped(client, [&](const ApiClient& c) { return c.post(path).json(body); });
}

// Adds "organization_guid" (as given) to a request body when the workspace is not blank.
void put_org(nlohmann::json& body, const std::optional<std::string>& org) {
  // Blank means absent, or empty after white space is trimmed. A non-blank value is sent without
  // trimming.
  if (!subscription::is_blank(org)) body["organization_guid"] = *org;
}

// The address of a payment or card-update page, handed on only when it is one of the service's.
Result<models::RedirectUrl> checked_page(const ApiClient& client, models::RedirectUrl page,
                                         std::string_view label) {
  // Only an address that payment_page_allowed accepts is returned. Any other address becomes an
  // Internal error, and its full text is never logged.
  if (payment_page_allowed(client, page.redirect_url)) return page;
  // The host only: the rest of the address may carry the payment's own tokens.
  const auto parts = parse_url(page.redirect_url);
  MK_LOG_WARN(kLog, "{}: payment page refused, host={}", label,
              parts ? debug_quote(parts->host) : std::string("<unreadable>"));
  return AppError::internal("payment page refused: not an address of the service");
}

// POST `path` {"organization_guid"?, "user_id"}; any 2xx is success, done at its head.
Status seat_op(const ApiClient& client, const std::string& path, std::uint64_t user_id,
               const std::optional<std::string>& org) {
  // For example, user 42 in a workspace gives {"user_id":42,"organization_guid":"<org>"}. Without
  // a workspace, the body holds only user_id.
  nlohmann::json body = {{"user_id", user_id}};
  put_org(body, org);
  auto response = send_unread(client, [&](const ApiClient& c) { return c.post(path).json(body); });
  // This is the same mapping send_mapped applies, so seat calls produce the same subscription
  // codes.
  if (!response.ok()) return subscription::map_subscription_error(std::move(response).error());
  return ok_status();
}

}  // namespace

namespace subscription {

// For example, "" and " \t " are both blank.
bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

bool is_blank(const std::optional<std::string>& text) {
  return !text || is_blank(std::string_view(*text));
}

// For example, with_org("/subscription", "x") gives "/subscription?organization_guid=" followed by
// id_segment's encoding of "x". A blank workspace returns the path unchanged. A refused id returns
// id_segment's error.
Result<std::string> with_org(std::string_view path, const std::optional<std::string>& org) {
  std::string out(path);
  if (!is_blank(org)) {
    MK_TRY(std::string value, id_segment(*org));
    out += "?organization_guid=";
    out += value;
  }
  return out;
}

AppError map_subscription_error(AppError error) {
  // Other kinds of error, and API errors with other codes, pass through untouched.
  if (error.kind() != AppError::Kind::Api || error.api_code().code() != "api.http_error") {
    return error;
  }
  const auto& params = error.api_code().params();
  const auto body = params.find("body");
  // Without a body there is nothing to inspect, so the generic HTTP error stands.
  if (body == params.end()) return error;
  // A refused billing e-mail outranks any business key of the same reply.
  if (names_billing_email(body->second)) {
    return AppError::api(ApiErrorCode("subscription.billing_email_invalid"));
  }
  // This only adds a log line, and the code itself still comes from the table below.
  if (first_business_key(body->second) == "merchant_unavailable") {
    log_merchant_reason(body->second);
  }
  // Keys outside the table are handled by map_business_key's own rules.
  return map_business_key(std::move(error), kSubscriptionErrors);
}

void log_merchant_reason(std::string_view body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  // A body that does not parse logs nothing. Valid JSON without detail[0].props.reason as a string
  // logs "unknown".
  if (parsed.is_discarded()) return;
  std::string reason = "unknown";
  if (parsed.is_object()) {
    const auto detail = parsed.find("detail");
    if (detail != parsed.end() && detail->is_array() && !detail->empty() &&
        detail->front().is_object()) {
      const auto& first = detail->front();
      const auto props = first.find("props");
      if (props != first.end() && props->is_object()) {
        const auto text = props->find("reason");
        if (text != props->end() && text->is_string()) reason = text->get<std::string>();
      }
    }
  }
  MK_LOG_WARN(kLog, "merchant_unavailable, reason={}", reason);
}

AppError parse_failure(std::string_view label, std::string_view message, std::string_view body) {
  // The reader quotes the value it refused, which may be card digits.
  const std::string shown = mask_reader_message(message);
  MK_LOG_WARN(kLog, "{}: parse failed: {}", label, shown);
  // The body is masked by mask_personal before it is cut to kBodyExcerptChars characters, and it
  // reaches only the debug log.
  MK_LOG_DEBUG(kLog, "{}: body={}", label, first_chars(mask_personal(body), kBodyExcerptChars));
  // For example, label "plans" gives "Parse plans: " followed by the masked message.
  return AppError::internal(fmt::format("Parse {}: {}", label, shown));
}

}  // namespace subscription

using subscription::parse_json;
using subscription::with_org;

Result<models::SubscriptionState> subscription_state(const ApiClient& client,
                                                     const std::optional<std::string>& org) {
  // A refused workspace id fails here, before any request.
  MK_TRY(const std::string path, with_org("/subscription", org));
  MK_TRY(WholeReply response, get_mapped(client, path));
  return parse_json<models::SubscriptionState>(response, "subscription");
}

Result<std::vector<models::SubscriptionPlan>> subscription_plans(const ApiClient& client) {
  MK_TRY(WholeReply response, get_mapped(client, "/subscription/plans"));
  return parse_json<std::vector<models::SubscriptionPlan>>(response, "plans");
}

Result<models::SubscriptionState> subscription_activate_free(const ApiClient& client) {
  MK_TRY(WholeReply response,
         post_mapped(client, "/subscription", nlohmann::json{{"plan_code", "free"}}));
  return parse_json<models::SubscriptionState>(response, "subscription");
}

Result<models::SubscriptionState> subscription_cancel(const ApiClient& client,
                                                      const std::optional<std::string>& org) {
  MK_TRY(const std::string path, with_org("/subscription/cancel", org));
  MK_TRY(WholeReply response, post_mapped(client, path));
  return parse_json<models::SubscriptionState>(response, "subscription");
}

Result<models::SubscriptionState> subscription_resume(const ApiClient& client,
                                                      const std::optional<std::string>& org) {
  MK_TRY(const std::string path, with_org("/subscription/resume", org));
  MK_TRY(WholeReply response, post_mapped(client, path));
  return parse_json<models::SubscriptionState>(response, "subscription");
}

Result<models::RedirectUrl> subscription_create(const ApiClient& client,
                                                const std::string& plan_code, std::uint32_t seats,
                                                const std::optional<std::string>& promo_code,
                                                const std::optional<std::string>& org,
                                                const std::optional<std::string>& billing_email) {
  // seats is clamped to at least 1, so 0 is sent as 1. Promo code and billing e-mail are trimmed,
  // and left out entirely when blank.
  nlohmann::json body = {{"plan_code", plan_code}, {"seats", std::max<std::uint32_t>(seats, 1)}};
  if (!subscription::is_blank(promo_code)) {
    body["promo_code"] = std::string(utf8::trim_white_space(*promo_code));
  }
  if (!subscription::is_blank(billing_email)) {
    body["billing_email"] = std::string(utf8::trim_white_space(*billing_email));
  }
  put_org(body, org);
  MK_TRY(WholeReply response, post_mapped(client, "/subscription/create", body));
  // The reply is decoded first, and only then is the returned address checked.
  MK_TRY(models::RedirectUrl page, parse_json<models::RedirectUrl>(response, "create"));
  return checked_page(client, std::move(page), "create");
}

Result<models::ChangePlanPreview> subscription_change_plan_preview(
    const ApiClient& client, const std::string& plan_code, std::uint32_t seats,
    const std::optional<std::string>& org) {
  nlohmann::json body = {{"plan_code", plan_code}, {"seats", std::max<std::uint32_t>(seats, 1)}};
  put_org(body, org);
  MK_TRY(WholeReply response, post_mapped(client, "/subscription/change-plan/preview", body));
  return parse_json<models::ChangePlanPreview>(response, "preview");
}

Result<models::Billing> subscription_change_plan(const ApiClient& client,
                                                 const std::string& plan_code,
                                                 const std::optional<std::string>& quote_id,
                                                 std::optional<std::uint32_t> seats,
                                                 const std::optional<std::string>& org) {
  // A missing seats value is sent as 1. quote_id is sent whenever it is present, even when it is
  // empty.
  nlohmann::json body = {{"plan_code", plan_code},
                         {"seats", std::max<std::uint32_t>(seats.value_or(1), 1)}};
  if (quote_id) body["quote_id"] = *quote_id;
  put_org(body, org);
  MK_TRY(WholeReply response, post_mapped(client, "/subscription/change-plan", body));
  return parse_json<models::Billing>(response, "change-plan");
}

Result<models::Billing> subscription_change_plan_cancel(const ApiClient& client,
                                                        const std::optional<std::string>& org) {
  MK_TRY(const std::string path, with_org("/subscription/change-plan/cancel", org));
  MK_TRY(WholeReply response, post_mapped(client, path));
  return parse_json<models::Billing>(response, "change-plan-cancel");
}

Result<models::RedirectUrl> subscription_update_card(const ApiClient& client,
                                                     const std::optional<std::string>& org) {
  MK_TRY(const std::string path, with_org("/subscription/update-card", org));
  MK_TRY(WholeReply response, post_mapped(client, path));
  // As in subscription_create, the page is returned only after checked_page accepts its address.
  MK_TRY(models::RedirectUrl page, parse_json<models::RedirectUrl>(response, "update-card"));
  return checked_page(client, std::move(page), "update-card");
}

Result<std::vector<models::Payment>> subscription_payments(const ApiClient& client,
                                                           const std::optional<std::string>& org) {
  MK_TRY(const std::string path, with_org("/subscription/payments", org));
  MK_TRY(WholeReply response, get_mapped(client, path));
  return parse_json<std::vector<models::Payment>>(response, "payments");
}

Result<std::vector<models::Seat>> subscription_seats(const ApiClient& client,
                                                     const std::optional<std::string>& org) {
  MK_TRY(const std::string path, with_org("/subscription/seats", org));
  MK_TRY(WholeReply response, get_mapped(client, path));
  return parse_json<std::vector<models::Seat>>(response, "seats");
}

Status subscription_seat_assign(const ApiClient& client, std::uint64_t user_id,
                                const std::optional<std::string>& org) {
  // Assign and release differ only in their path, and both are handled by seat_op.
  return seat_op(client, "/subscription/seats/assign", user_id, org);
}

Status subscription_seat_release(const ApiClient& client, std::uint64_t user_id,
                                 const std::optional<std::string>& org) {
  return seat_op(client, "/subscription/seats/release", user_id, org);
}

}  // namespace mk::api

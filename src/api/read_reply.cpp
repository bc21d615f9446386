#include "api/read_reply.hpp"

#include <utility>

#include "core/utf8.hpp"

namespace mk::api {

namespace {

// Why a transfer that failed after a 2xx answer's head could not read its body (kBodyReadFailure
// or kBodyTooLarge); nothing for a failure before such a head, or one its caller stopped.
std::optional<std::string_view> body_failure(const TransportError& error) {
  if (!error.after_success_head() || error.cancelled) return std::nullopt;
  return error.too_large ? kBodyTooLarge : kBodyReadFailure;
}

// Internal "<what>: <why>".
AppError read_failure(std::string_view what, std::string_view why) {
  std::string text(what);
  text += ": ";
  text += why;
  return AppError::internal(std::move(text));
}

// The outcome of the last send: a failure after a 2xx head is a reply whose body failed.
Result<WholeReply> whole(HttpResult result) {
  if (!result.ok()) {
    const TransportError& e = result.error();
    if (const auto why = body_failure(e)) {
      return WholeReply{
          .response = {.status = e.head_status}, .body_failed = true, .failure = *why};
    }
    return e.to_app_error();
  }
  MK_TRY(HttpResponse accepted, check_response(std::move(result).response()));
  return WholeReply{.response = std::move(accepted)};
}

}  // namespace

Result<WholeReply> send_read_whole(const ApiClient& client,
                                   const std::function<RequestBuilder(const ApiClient&)>& build) {
  MK_TRY(HttpResult result, client.send_refreshing(build));
  return whole(std::move(result));
}

Result<WholeReply> send_once_read_whole(const ApiClient& client, const RequestBuilder& builder) {
  return whole(client.send_timed(builder));
}

Result<HttpResponse> send_unread(const ApiClient& client,
                                 const std::function<RequestBuilder(const ApiClient&)>& build) {
  return client.send_with_refresh([&build](const ApiClient& c) {
    RequestBuilder builder = build(c);
    builder.head_only();
    return builder;
  });
}

AppError pool_failure(const TransportError& error, std::string_view what) {
  if (const auto why = body_failure(error)) return read_failure(what, *why);
  return AppError::network(NetworkErrorKind::Other);
}

AppError body_read_error(const WholeReply& reply, std::string_view what) {
  return read_failure(what, reply.failure);
}

Result<std::string> reply_text(const WholeReply& reply, std::string_view what) {
  if (reply.body_failed) return body_read_error(reply, what);
  return utf8::decode_lossy(reply.response.body);
}

}  // namespace mk::api

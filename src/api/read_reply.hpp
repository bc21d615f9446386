// api/read_reply.hpp: a successful reply read into a record, as the page's commands report it.
//
// A reply is sent with `send_read_whole`, so that a body which stops half-way (cut, stalled past
// the time-out, or longer than its cap) is a failed read of the reply, as the page reports it,
// and not a network failure; a failure before the answer's head stays the send's own error:
//
//   MK_TRY(WholeReply reply, send_read_whole(client, [&](const ApiClient& c) {
//     return c.get(path);
//   }));
//   MK_TRY(auto drafts, decode_reply<std::vector<Draft>>(reply, "Parse drafts error"));
//
// A call whose reply is not read sends with `send_unread` instead: it is done at a 2xx head.
//
// A reply that does not decode is Internal "<what>: error decoding response body": the JSON
// reader's own detail stays out of the page's error. Calls that report the reader's detail take
// the reply as text first (`reply_text`).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "api/http.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::api {

inline constexpr std::string_view kDecodeFailure = "error decoding response body";
// A 2xx answer whose body broke off or ran out of time while it was being read.
inline constexpr std::string_view kBodyReadFailure = "error reading response body";
// A 2xx answer whose body was longer than its cap.
inline constexpr std::string_view kBodyTooLarge = "response too large";

// The body read as one `T` (white space around the value allowed, nothing after it).
template <class T>
Result<T> read_reply(const HttpResponse& response, std::string_view what) {
  auto read = json::read_value<T>(response.body);
  if (!read.ok()) {
    std::string text(what);
    text += ": ";
    text += kDecodeFailure;
    return AppError::internal(std::move(text));
  }
  return std::move(read).value();
}

// What came of a send whose reply is read whole: the accepted answer, or a 2xx answer whose body
// could not be read to its end (`body_failed`, with the client's short description of why).
struct WholeReply {
  HttpResponse response;  // only its status when `body_failed`
  bool body_failed = false;
  std::string_view failure;  // kBodyReadFailure or kBodyTooLarge when `body_failed`
};

// The send with one token refresh of `ApiClient::send_with_refresh` (same statuses, same errors),
// except that a transfer failing after a 2xx answer's head is not an error but a `WholeReply`
// with `body_failed`.
Result<WholeReply> send_read_whole(const ApiClient& client,
                                   const std::function<RequestBuilder(const ApiClient&)>& build);

// The same for a request sent once, without a refresh (`ApiClient::send_once`).
Result<WholeReply> send_once_read_whole(const ApiClient& client, const RequestBuilder& builder);

// The send with one token refresh for a call whose reply is not read: any 2xx answer is success
// as soon as its head is in, its body neither read nor waited for, so a body that stalls or
// breaks off changes nothing. Other statuses and failures as `ApiClient::send_with_refresh`.
Result<HttpResponse> send_unread(const ApiClient& client,
                                 const std::function<RequestBuilder(const ApiClient&)>& build);

// The error of a request sent once straight to the pool (unlogged, without the shared mapping): a
// body that fails after a 2xx head is Internal "<what>: <why>", a failed read of the answer rather
// than a lost request; any other failure is Network (kind Other).
AppError pool_failure(const TransportError& error, std::string_view what);

// Internal "<what>: <why>" for a reply whose body could not be read.
AppError body_read_error(const WholeReply& reply, std::string_view what);

// The reply read as one `T`: Internal "<what>: error reading response body" (or "response too
// large") when its body could not be read, "<what>: error decoding response body" when it does
// not decode.
template <class T>
Result<T> decode_reply(const WholeReply& reply, std::string_view what) {
  if (reply.body_failed) return body_read_error(reply, what);
  return read_reply<T>(reply.response, what);
}

// The reply's body as text (bytes that are not UTF-8 replaced), or Internal "<what>: <why>" when
// it could not be read; `what` is the call's own text, such as "Read body error".
Result<std::string> reply_text(const WholeReply& reply, std::string_view what);

}  // namespace mk::api

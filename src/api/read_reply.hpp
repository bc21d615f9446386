// api/read_reply.hpp: a successful reply read into a record, as the page's commands report it.
//
// A reply that does not read is Internal "<what>: error decoding response body": the JSON
// reader's own detail stays out of the page's error.
//
//   MK_TRY(auto folder, read_reply<models::OrganizationFolder>(*response, "Parse created folder"));
//
// Replies that can be slow to arrive (a generation the backend runs while the request waits) are
// sent with `send_read_whole`, so that a body which stops half-way is a failed read of the reply,
// as the page reports it, and not a network failure:
//
//   MK_TRY(WholeReply reply, send_read_whole(client, [&](const ApiClient& c) { return c.get(path);
//   })); MK_TRY(auto drafts, decode_reply<std::vector<Draft>>(reply, "Parse drafts error"));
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
// could not be read to its end (`body_failed`, with the transfer's own description).
struct WholeReply {
  HttpResponse response;
  bool body_failed = false;
  std::string failure;  // the transfer's description when `body_failed`; never shown to the page
};

// The send with one token refresh of `ApiClient::send_with_refresh` (same statuses, same errors),
// except that a transfer failing after a 2xx answer's body began is not a Network error but a
// `WholeReply` with `body_failed`.
Result<WholeReply> send_read_whole(const ApiClient& client,
                                   const std::function<RequestBuilder(const ApiClient&)>& build);

// The reply read as one `T`: Internal "<what>: error reading response body" when its body could
// not be read, "<what>: error decoding response body" when it does not decode.
template <class T>
Result<T> decode_reply(const WholeReply& reply, std::string_view what) {
  if (reply.body_failed) {
    std::string text(what);
    text += ": ";
    text += kBodyReadFailure;
    return AppError::internal(std::move(text));
  }
  return read_reply<T>(reply.response, what);
}

}  // namespace mk::api

/*
 * Maps a failed backend request (AppError) onto a ToolError kind, and turns a ToolError into its
 * fixed code and its message for the user. `text` looks up "errors." plus the code in the MCP
 * table for the language, then fills in the one placeholder that the kind's message carries, if it
 * has one. ServerBusy fills it with its seconds and the other marked kinds with their param. Other
 * skips the table and returns its param as it is.
 */
#include "mcp/errors.hpp"

#include <string>
#include <string_view>

namespace mk::mcp::errors {
namespace {

// The placeholder that a variant's message holds, or an empty view for none.
std::string_view placeholder(ToolError::Kind kind) {
  // Only kinds whose table message holds a value are listed here. For the rest, `text` returns the
  // looked-up message unchanged.
  switch (kind) {
    case ToolError::Kind::PlanNoMcp:
      return "{{plan}}";
    case ToolError::Kind::NoSeat:
    case ToolError::Kind::SubscriptionRequired:
      return "{{workspace}}";
    case ToolError::Kind::AccessExpired:
      return "{{until}}";
    case ToolError::Kind::Server:
      return "{{status}}";
    case ToolError::Kind::ServerBusy:
      return "{{seconds}}";
    default:
      return {};
  }
}

// `text` with every `from` replaced by `to`, left to right in one pass: what `to` brings in is
// never looked at again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at));
    out.append(to);
    // The search resumes in `text`, not in `out`. For example, "a{{s}}b" with from "{{s}}" and to
    // "5": hit=1, out="a5", at=6, then "b" is appended, giving "a5b".
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

ToolError from_api(const ApiErrorCode& api) {
  const auto& params = api.params();
  if (api.code() == "api.http_error") {
    const auto status = params.find("status");
    // Without a status, the Server message's placeholder is filled with an empty text.
    if (status == params.end()) return ToolError::server("");
    // Any status text starting with "404", such as "404 Not Found", becomes NotFound. Every other
    // status keeps its text for the Server message.
    if (status->second.starts_with("404")) return ToolError::not_found();
    return ToolError::server(status->second);
  }
  if (api.code() == "conferences.access_expired") {
    const auto until = params.find("until");
    return ToolError::access_expired(until == params.end() ? std::string() : until->second);
  }
  // A code the backend client already gave its own meaning: the assistant sees the code itself.
  return ToolError::other(api.code());
}

}  // namespace

ToolError ToolError::server_busy(std::uint64_t seconds) {
  ToolError e(Kind::ServerBusy);
  e.seconds_ = seconds;
  return e;
}

ToolError ToolError::from(AppError error) {
  switch (error.kind()) {
    case AppError::Kind::Unauthorized:
      return not_signed_in();
    case AppError::Kind::Network:
      return network();
    case AppError::Kind::RateLimited:
      return server_busy(error.retry_after_secs());
    case AppError::Kind::Api:
      return from_api(error.api_code());
    case AppError::Kind::Audio:
    case AppError::Kind::FileTooLarge:
    case AppError::Kind::DurationExceeded:
    case AppError::Kind::PermissionDenied:
    case AppError::Kind::Internal:
      break;
  }
  // Kinds that break out of the switch reach the assistant as Other, with the AppError's own
  // message as the text.
  return other(error.message());
}

std::string_view ToolError::code() const {
  switch (kind_) {
    case Kind::NotSignedIn:
      return "not_signed_in";
    case Kind::PlanNoMcp:
      return "plan_no_mcp";
    case Kind::NoSeat:
      return "no_seat";
    case Kind::SubscriptionRequired:
      return "subscription_required";
    case Kind::RateLimited:
      return "rate_limited";
    case Kind::WorkspaceRequired:
      return "workspace_required";
    case Kind::AccessExpired:
      return "access_expired";
    case Kind::NotFound:
      return "not_found";
    case Kind::UnknownClient:
      return "unknown_client";
    case Kind::Server:
      return "server";
    case Kind::Network:
      return "network";
    case Kind::ServerBusy:
      return "server_busy";
    case Kind::Other:
      return "other";
  }
  return "other";
}

std::string ToolError::text(std::string_view lang) const {
  if (kind_ == Kind::Other) return param_;
  std::string key = "errors.";
  key += code();
  const std::string message = i18n::lookup(i18n::MCP_TABLES, lang, key);
  const std::string_view mark = placeholder(kind_);
  if (mark.empty()) return message;
  // ServerBusy puts its number in place of the mark, so 30 seconds gives "30". Every other marked
  // kind uses param_, which may be empty.
  return replace_all(message, mark, kind_ == Kind::ServerBusy ? std::to_string(seconds_) : param_);
}

}  // namespace mk::mcp::errors

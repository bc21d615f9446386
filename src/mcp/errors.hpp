// mcp/errors.hpp: the error of an MCP tool call, and the MCP text table.
//
// Every failure of a tool reaches the assistant as a tool result marked as an error whose text is
// meant for the user: `text(lang)` in the interface language ("ru" for any language the table
// does not hold). `code()` is the fixed code sent to the page with "mcp:tool-called".
//
//   return errors::ToolError::from(std::move(result).error());   // a failed backend request
//   error.text("en");   // "Too many requests. Wait a minute and try again"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/i18n.hpp"

namespace mk::mcp::errors {

class ToolError {
 public:
  enum class Kind : std::uint8_t {
    NotSignedIn,
    PlanNoMcp,             // param: the plan's name
    NoSeat,                // param: the workspace's label
    SubscriptionRequired,  // param: the workspace's label
    RateLimited,
    WorkspaceRequired,
    AccessExpired,  // param: since when, as the backend gave it
    NotFound,
    UnknownClient,
    Server,  // param: the HTTP status text
    Network,
    ServerBusy,  // seconds()
    Other,       // param: the message itself
  };

  static ToolError not_signed_in() { return ToolError(Kind::NotSignedIn); }
  static ToolError plan_no_mcp(std::string plan) { return {Kind::PlanNoMcp, std::move(plan)}; }
  static ToolError no_seat(std::string workspace) { return {Kind::NoSeat, std::move(workspace)}; }
  static ToolError subscription_required(std::string workspace) {
    return {Kind::SubscriptionRequired, std::move(workspace)};
  }
  static ToolError rate_limited() { return ToolError(Kind::RateLimited); }
  static ToolError workspace_required() { return ToolError(Kind::WorkspaceRequired); }
  static ToolError access_expired(std::string until) {
    return {Kind::AccessExpired, std::move(until)};
  }
  static ToolError not_found() { return ToolError(Kind::NotFound); }
  static ToolError unknown_client() { return ToolError(Kind::UnknownClient); }
  static ToolError server(std::string status) { return {Kind::Server, std::move(status)}; }
  static ToolError network() { return ToolError(Kind::Network); }
  static ToolError server_busy(std::uint64_t seconds);
  static ToolError other(std::string message) { return {Kind::Other, std::move(message)}; }

  // The error of a failed backend request as the assistant should see it.
  static ToolError from(AppError error);

  Kind kind() const { return kind_; }
  // "not_signed_in", "plan_no_mcp", ... "other".
  std::string_view code() const;
  const std::string& param() const { return param_; }
  std::uint64_t seconds() const { return seconds_; }

  // The message in `lang`, its placeholder filled in; `Other` gives its own text in every
  // language.
  std::string text(std::string_view lang) const;

  friend bool operator==(const ToolError&, const ToolError&) = default;

 private:
  explicit ToolError(Kind kind) : kind_(kind) {}
  ToolError(Kind kind, std::string param) : kind_(kind), param_(std::move(param)) {}

  Kind kind_;
  std::string param_;
  std::uint64_t seconds_ = 0;
};

}  // namespace mk::mcp::errors

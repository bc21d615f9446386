#include "mcp/errors.hpp"

namespace mk::mcp::errors {

ToolError ToolError::server_busy(std::uint64_t seconds) {
  ToolError e(Kind::ServerBusy);
  e.seconds_ = seconds;
  return e;
}

ToolError ToolError::from(AppError error) { return other(error.message()); }

std::string_view ToolError::code() const { return "other"; }

std::string ToolError::text(std::string_view) const { return param_; }

}  // namespace mk::mcp::errors

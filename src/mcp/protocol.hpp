// mcp/protocol.hpp: the Model Context Protocol over JSON-RPC 2.0, stateless, with JSON replies.
//
// One HTTP POST carries one JSON-RPC message; `handle_post` answers it with the status, content
// type and body of the HTTP reply. "initialize" negotiates the protocol version, "ping" answers
// {}, notifications get 202 without a body, "tools/list" and "tools/call" go to the
// `ToolHandler` that the endpoint made for this request. Everything else is "Method not found".
// The transport refuses a body that is not "application/json" (415), an Accept that admits no JSON
// (406) and an "MCP-Protocol-Version" it does not speak (400).
//
// The body is checked whole before anything in it runs: JSON in valid UTF-8, nested no deeper
// than the JSON reader's limit (else -32700 with 400). A batch (an array of messages) is answered
// only for clients of the versions that had them (no version header, or one before 2025-06-18),
// holds at most 32 messages, and its reply is bounded: requests past the budget are refused
// without running. Replies are compact JSON with keys in byte order; a request's id comes back
// as the very text the client sent.
//
// `handle_post` does no I/O: with the head's headers and the body it is the whole JSON-RPC side
// of an exchange, for tests and fuzzing alike.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mk::mcp {

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// The head of the HTTP request that carried a call.
struct RequestHead {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

// A JSON-RPC error object.
struct RpcError {
  int code = 0;
  std::string message;
};

// What "tools/call" gives: a tool result ({"content", "isError"}) or a protocol error.
struct CallAnswer {
  nlohmann::json result;
  std::optional<RpcError> error;
};

// What a server run supplies for each request.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // {"capabilities", "serverInfo", "instructions"}; the protocol adds "protocolVersion".
  virtual nlohmann::json get_info() const = 0;
  // The tool definitions, sorted by name.
  virtual nlohmann::json list_tools() const = 0;
  virtual CallAnswer call_tool(std::string_view name, const nlohmann::json& arguments,
                               const RequestHead& head) = 0;
  virtual std::optional<nlohmann::json> get_tool(std::string_view name) const = 0;
};

// Makes one handler per HTTP request; cannot fail.
using HandlerFactory = std::function<std::unique_ptr<ToolHandler>()>;

struct HttpAnswer {
  int status = 200;
  std::string content_type;  // empty when there is no body
  std::string body;
};

// Answers one POST body to the endpoint.
HttpAnswer handle_post(const RequestHead& head, std::string_view body, ToolHandler& handler);

}  // namespace mk::mcp

// tests/fuzz/mcp_stub.hpp: the tool handler the MCP fuzz targets answer with: one tool that
// echoes its arguments, so the protocol side is fuzzed without a backend.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/protocol.hpp"

namespace mk::fuzz {

class EchoTools final : public mcp::ToolHandler {
 public:
  nlohmann::json get_info() const override {
    return {{"capabilities", {{"tools", nlohmann::json::object()}}},
            {"serverInfo", {{"name", "fuzz"}, {"version", "0"}}},
            {"instructions", "echo"}};
  }
  nlohmann::json list_tools() const override { return nlohmann::json::array({tool()}); }
  mcp::CallAnswer call_tool(std::string_view name, const nlohmann::json& arguments,
                            const mcp::RequestHead&) override {
    if (name != "echo") return {nullptr, mcp::RpcError{-32602, "Unknown tool"}};
    const auto text = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", false}}, std::nullopt};
  }
  std::optional<nlohmann::json> get_tool(std::string_view name) const override {
    if (name != "echo") return std::nullopt;
    return tool();
  }

 private:
  static nlohmann::json tool() {
    return {{"name", "echo"},
            {"description", "Echoes its arguments"},
            {"inputSchema", {{"type", "object"}}}};
  }
};

}  // namespace mk::fuzz

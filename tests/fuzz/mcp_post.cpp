// The JSON-RPC side of the local MCP endpoint: one POST body with a client's usual headers.
// Every answer is a status the transport gives, and a body, when there is one, is JSON.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/mcp_stub.hpp"
#include "mcp/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mk;
  mcp::RequestHead head{.method = "POST",
                        .path = "/mcp",
                        .headers = {{"Content-Type", "application/json"},
                                    {"Accept", "application/json, text/event-stream"}}};
  // Half the runs speak a version without batches.
  if (size > 0 && (data[0] & 1) != 0) {
    head.headers.emplace_back("MCP-Protocol-Version", std::string(mcp::kLatestProtocolVersion));
  }
  fuzz::EchoTools tools;
  const mcp::HttpAnswer answer = mcp::handle_post(head, fuzz::as_text(data, size), tools);
  fuzz::check(answer.status >= 200 && answer.status < 600, "the status is an HTTP status");
  if (!answer.body.empty()) {
    fuzz::check(nlohmann::json::accept(answer.body), "the reply is JSON");
  }
  return 0;
}

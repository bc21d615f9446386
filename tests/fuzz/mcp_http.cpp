// The local MCP endpoint's request reader over a connection's bytes, cut into pieces at each
// byte 0xFF as a peer's sends would be; every body it completes goes to the JSON-RPC side with
// the head's headers, as the endpoint hands it on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/mcp_stub.hpp"
#include "mcp/http.hpp"
#include "mcp/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mk;
  using Step = mcp::http::RequestReader::Step;
  mcp::http::RequestReader reader(
      mcp::http::Limits{.max_head_bytes = 2048, .max_headers = 16, .max_body_bytes = 4096});
  fuzz::EchoTools tools;
  bool open = true;
  fuzz::for_each_piece(fuzz::as_text(data, size), [&](std::string_view piece) {
    reader.feed(piece);
    // A reader that never moves on would hang the connection; each step takes bytes or waits.
    for (int steps = 0; open; ++steps) {
      fuzz::check(steps < 10000, "the reader makes progress");
      const Step step = reader.advance();
      if (step == Step::NeedMore) break;
      if (step == Step::Failed) {
        const int status = reader.failure_status();
        fuzz::check(status >= 400 && status < 600, "a failure answers an error status");
        open = false;
      } else if (step == Step::BodyReady) {
        const std::string body = reader.take_body();
        fuzz::check(body.size() <= 4096, "the body keeps its limit");
        const mcp::HttpAnswer answer = mcp::handle_post(reader.head().request, body, tools);
        (void)mcp::http::write_response(
            mcp::http::Response{
                .status = answer.status, .content_type = answer.content_type, .body = answer.body},
            reader.head().keep_alive, 5);
        reader.next();
      }
    }
    return open;
  });
  return 0;
}

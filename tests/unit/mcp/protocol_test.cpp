// The JSON-RPC layer of the MCP endpoint: what one POST body is answered with.
#include "mcp/protocol.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mk::mcp {
namespace {

using nlohmann::json;

// Answers like the real handler would, and keeps what it was asked.
class FakeHandler final : public ToolHandler {
 public:
  // Supplies the capabilities, server info and instructions that an initialize reply is expected
  // to carry unchanged under "result", next to the negotiated protocolVersion.
  json get_info() const override {
    return {{"capabilities", {{"tools", json::object()}}},
            {"serverInfo", {{"name", "test"}, {"version", "1.0"}}},
            {"instructions", "read only"}};
  }
  // With big_tools set, the single tool name is 300 KiB of 't', so each tools/list reply is larger
  // than 300 KiB; this is what pushes a batch past its reply budget in the bounded-batch test.
  json list_tools() const override {
    if (big_tools) return json::array({{{"name", std::string(300 * 1024, 't')}}});
    return json::array({{{"name", "a_tool"}}});
  }
  // Records the call before deciding anything, so a throwing or unknown tool still shows up in
  // calls; the Authorization value is copied from the request head, or left empty when the header
  // is absent.
  CallAnswer call_tool(std::string_view name, const json& arguments,
                       const RequestHead& head) override {
    calls.push_back(
        {std::string(name), arguments,
         head.header("Authorization") != nullptr ? *head.header("Authorization") : std::string()});
    // An exception escaping the handler is expected to become a -32603 "Internal error" reply, not
    // an HTTP failure.
    if (name == "throws") throw std::runtime_error("boom");
    // Any name other than echo and throws returns an RpcError, which the protocol layer is
    // expected to put into the reply as it is, code and message both.
    if (name != "echo") return {json(), RpcError{-32602, "tool not found"}};
    // echo hands back its arguments serialized as the text of one content item, so a test can see
    // exactly which arguments object the protocol passed in, for example {"page":2}, or {} when
    // none were sent.
    return {json{{"content", json::array({{{"type", "text"}, {"text", arguments.dump()}}})},
                 {"isError", false}},
            std::nullopt};
  }
  // Returns nullopt for any name.
  std::optional<json> get_tool(std::string_view) const override { return std::nullopt; }

  // One recorded invocation: the tool name, the arguments object as received, and the
  // Authorization header value or an empty string.
  struct Call {
    std::string name;
    json arguments;
    std::string authorization;
  };
  // Appended to in call order; it stays empty when the protocol rejects a request before reaching
  // the handler.
  std::vector<Call> calls;
  bool big_tools = false;  // a listing of 300 KiB
};

// A head that passes each transport check: a JSON content type, an Accept that allows JSON, no
// protocol version header, and a bearer token that tool calls are expected to see.
RequestHead json_head() {
  return {"POST",
          "/mcp",
          {{"Content-Type", "application/json"},
           {"Accept", "application/json, text/event-stream"},
           {"Authorization", "Bearer mkr_x"}}};
}

// Checks the content type and parses the body; meant only for requests that get a JSON reply,
// since an empty 202 body would make json::parse throw.
json post(std::string_view body, FakeHandler& handler, const RequestHead& head = json_head()) {
  const HttpAnswer answer = handle_post(head, body, handler);
  EXPECT_EQ(answer.content_type, "application/json");
  return json::parse(answer.body);
}

TEST(McpProtocol, InitializeNegotiatesTheVersion) {
  struct Row {
    const char* asked;
    const char* answered;
  };
  // Four known versions come back as asked; a later date, an earlier unknown date and an empty
  // string all fall back to 2025-11-25.
  const Row rows[] = {{"2024-11-05", "2024-11-05"},
                      {"2025-03-26", "2025-03-26"},
                      {"2025-06-18", "2025-06-18"},
                      {"2025-11-25", "2025-11-25"},
                      {"2099-01-01", "2025-11-25"},
                      {"2024-10-07", "2025-11-25"},
                      {"", "2025-11-25"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asked);
    FakeHandler handler;
    const json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "initialize"},
                          {"params",
                           {{"protocolVersion", row.asked},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "c"}, {"version", "1"}}}}}};
    const json reply = post(request.dump(), handler);
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["result"]["protocolVersion"], row.answered);
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "test");
    EXPECT_EQ(reply["result"]["capabilities"], json({{"tools", json::object()}}));
    EXPECT_EQ(reply["result"]["instructions"], "read only");
  }
}

// The reply is compared as exact text: members sorted by key, no whitespace, and the string id
// "a-1" kept, although the request listed method first.
TEST(McpProtocol, RepliesAreCompactWithSortedKeys) {
  FakeHandler handler;
  const HttpAnswer answer =
      handle_post(json_head(), R"({"method":"ping","id":"a-1","jsonrpc":"2.0"})", handler);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"id":"a-1","jsonrpc":"2.0","result":{}})");
}

TEST(McpProtocol, MessagesAndTheirAnswers) {
  struct Row {
    const char* name;
    const char* body;
    int status;
    const char* reply;  // exact JSON, empty for none
  };
  // Messages without an id are notifications and, like a client response (an id with result, no
  // method), get 202 with an empty body; malformed envelopes get 400 with -32600, while Method not
  // found and invalid params stay 200. The id is echoed when it is a number or string, and null
  // when missing, null, an object or unreadable. In the mixed batch the notification gets no entry
  // and the bare 7 gets Invalid Request with a null id, so four messages yield three replies in
  // order.
  const Row rows[] = {
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200,
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})", 200,
       R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"name":"a_tool"}]}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"anything"})", 202, ""},
      {"a response of the client", R"({"jsonrpc":"2.0","id":5,"result":{}})", 202, ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {"initialize without version",
       R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{}})", 200,
       R"({"error":{"code":-32602,"message":"Invalid params: protocolVersion is required"},)"
       R"("id":4,"jsonrpc":"2.0"})"},
      {"not JSON", R"({"jsonrpc":"2.0",)", 400,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"a number", "5", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"params a string", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {"empty batch", "[]", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"batch in order, notifications unanswered",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
       R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
       R"(7,{"jsonrpc":"2.0","id":"b","method":"nope"}])",
       200,
       R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)"
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"b","jsonrpc":"2.0"}])"},
      {"batch of notifications",
       R"([{"jsonrpc":"2.0","method":"notifications/initialized"},)"
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}])",
       202, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHandler handler;
    const HttpAnswer answer = handle_post(json_head(), row.body, handler);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.reply);
    // An answer without a body also has no content type, as the empty-body 202 rows show.
    EXPECT_EQ(answer.content_type, std::string(row.reply).empty() ? "" : "application/json");
  }
}

// tools/call takes name and arguments from params, hands them to the handler with the request
// head, and wraps the handler's answer or error in a 200 reply.
TEST(McpProtocol, ToolCallsReachTheHandler) {
  struct Row {
    const char* name;
    const char* params;
    const char* reply;
    const char* tool_called;  // null when the handler is not reached
    const char* arguments;
  };
  // Missing or null arguments reach the handler as an empty object; an arguments array and a
  // missing name are refused with -32602 before the handler runs; a handler RpcError passes
  // through and a thrown exception becomes -32603.
  const Row rows[] = {
      {"with arguments", R"({"name":"echo","arguments":{"page":2}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"page\":2}","type":"text"}],)"
       R"("isError":false}})",
       "echo", R"({"page":2})"},
      {"without arguments", R"({"name":"echo"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}],)"
       R"("isError":false}})",
       "echo", "{}"},
      {"null arguments", R"({"name":"echo","arguments":null})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}],)"
       R"("isError":false}})",
       "echo", "{}"},
      {"unknown tool", R"({"name":"nope"})",
       R"({"error":{"code":-32602,"message":"tool not found"},"id":1,"jsonrpc":"2.0"})", "nope",
       "{}"},
      {"handler throws", R"({"name":"throws"})",
       R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})", "throws",
       "{}"},
      {"arguments not an object", R"({"name":"echo","arguments":[1]})",
       R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object"},)"
       R"("id":1,"jsonrpc":"2.0"})",
       nullptr, nullptr},
      {"no name", R"({"arguments":{}})",
       R"({"error":{"code":-32602,"message":"Invalid params: name is required"},"id":1,)"
       R"("jsonrpc":"2.0"})",
       nullptr, nullptr},
      {"no params", "null",
       R"({"error":{"code":-32602,"message":"Invalid params: name is required"},"id":1,)"
       R"("jsonrpc":"2.0"})",
       nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHandler handler;
    // row.params is spliced in as raw JSON text, so the "null" row sends "params":null and gets
    // the same error as a params object without a name.
    const std::string body =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + row.params +
        "}";
    const HttpAnswer answer = handle_post(json_head(), body, handler);
    // Every row, errors included, is answered at the JSON-RPC level and so keeps HTTP 200.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, row.reply);
    if (row.tool_called == nullptr) {
      EXPECT_TRUE(handler.calls.empty());
      continue;
    }
    // ASSERT rather than EXPECT, so calls[0] is never read from an empty vector.
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].name, row.tool_called);
    EXPECT_EQ(handler.calls[0].arguments, json::parse(row.arguments));
    // The Authorization header from json_head is passed through in the RequestHead the handler
    // receives.
    EXPECT_EQ(handler.calls[0].authorization, "Bearer mkr_x");
  }
}

// Content-Type must be JSON (415 otherwise), Accept must allow JSON when present (406 otherwise),
// and an MCP-Protocol-Version header must name a known version (400 otherwise).
TEST(McpProtocol, TransportRefusesWhatItCannotAnswer) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Row rows[] = {
      {"no content type", {{"Accept", "application/json"}}, 415},
      {"plain text", {{"Content-Type", "text/plain"}}, 415},
      {"json with charset", {{"content-type", "Application/JSON; charset=utf-8"}}, 200},
      {"no accept", {{"Content-Type", "application/json"}}, 200},
      {"event stream only",
       {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
       406},
      {"any type", {{"Content-Type", "application/json"}, {"Accept", "*/*"}}, 200},
      {"json with quality",
       {{"Content-Type", "application/json"}, {"Accept", "text/html, application/json;q=0.9"}},
       200},
      {"supported version header",
       {{"Content-Type", "application/json"}, {"MCP-Protocol-Version", "2025-06-18"}},
       200},
      {"unknown version header",
       {{"Content-Type", "application/json"}, {"mcp-protocol-version", "1999-01-01"}},
       400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHandler handler;
    // Each row supplies the whole header list instead of json_head, so the rows without Accept or
    // Authorization really lack them.
    const RequestHead head{"POST", "/mcp", row.headers};
    const HttpAnswer answer =
        handle_post(head, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", handler);
    EXPECT_EQ(answer.status, row.status);
    // Refusals are JSON too, so every row's body can be parsed.
    EXPECT_EQ(answer.content_type, "application/json");
    // A refused request is answered with a null id.
    if (row.status != 200) {
      EXPECT_EQ(json::parse(answer.body)["id"], nullptr);
    }
  }
}

// An id comes back as the very text the client sent, whatever a number reader would make of it.
TEST(McpProtocol, IdsAreEchoedAsSent) {
  // A 30-digit integer, one above the unsigned 64-bit range, an exponent, negative zero, a
  // trailing zero, a signed exponent, strings with escapes, an escaped surrogate pair and an empty
  // string; parsing and dumping again would change the text of most of them.
  const char* ids[] = {"123456789012345678901234567890",
                       "18446744073709551616",
                       "1e2",
                       "-0",
                       "1.50",
                       "-1.5E-7",
                       R"("a\u0041\/")",
                       R"("\ud83d\ude00")",
                       R"("")"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    FakeHandler handler;
    // Both a success (ping) and an error (nope, Method not found) must carry the id unchanged.
    for (const char* method : {"ping", "nope"}) {
      const HttpAnswer answer = handle_post(
          json_head(), fmt::format(R"({{"jsonrpc":"2.0","id": {} ,"method":"{}"}})", id, method),
          handler);
      EXPECT_EQ(answer.status, 200);
      // Searching for "id":<id>,"jsonrpc" as a substring checks that the id is copied byte for
      // byte, escapes included, and sits in its sorted place before jsonrpc.
      EXPECT_NE(answer.body.find(fmt::format(R"("id":{},"jsonrpc")", id)), std::string::npos)
          << answer.body;
    }
  }
}

// The body is checked whole before any of it runs; nothing deeper than the limit is read.
TEST(McpProtocol, BodiesThatAreNoJsonOrNestTooDeep) {
  // nested(d) puts d arrays inside arguments, under three enclosing objects, so counting each
  // object and array as one level the deepest value sits at level d + 3: 127 for nested(124),
  // which passes, and 128 for nested(125), which is refused.
  const auto nested = [](int depth) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",)"
                       R"("arguments":{"a":)") +
           std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  struct Row {
    const char* name;
    std::string body;
    int status;
  };
  // Each failing row is refused as a whole with Parse error and a null id: depth inside an unknown
  // member of a ping, unclosed brackets, invalid UTF-8 bytes, a lone surrogate escape, trailing
  // data after a valid message, and a batch whose first element is complete but whose end is cut
  // off.
  const std::vector<Row> rows = {
      {"nested to the limit", nested(124), 200},
      {"one level more", nested(125), 400},
      {"150000 levels", nested(150000), 400},
      {"150000 levels in an unknown member",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","x":)" + std::string(150000, '[') +
           std::string(150000, ']') + "}",
       400},
      {"150000 open brackets", std::string(150000, '['), 400},
      {"bytes that are no UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":\"\xC3\x28\",\"method\":\"ping\"}",
       400},
      {"a lone surrogate", R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", 400},
      {"a valid message, then more", R"({"jsonrpc":"2.0","id":1,"method":"echo"} {})", 400},
      {"a batch with a broken end",
       R"([{"jsonrpc":"2.0","id":1,"method":"tools/call",)"
       R"("params":{"name":"echo"}},)",
       400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHandler handler;
    const HttpAnswer answer = handle_post(json_head(), row.body, handler);
    EXPECT_EQ(answer.status, row.status);
    if (row.status == 400) {
      EXPECT_EQ(answer.body,
                R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
      // An empty call list shows that nothing, not even the complete first element of the cut-off
      // batch, ran before the whole body was accepted.
      EXPECT_TRUE(handler.calls.empty());
    }
  }
}

// Batch arrays are accepted with no version header or for 2024-11-05 and 2025-03-26, refused for
// later versions, and limited to 32 messages.
TEST(McpProtocol, BatchesOnlyForTheVersionsThatHadThemAndBounded) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // batch(n, m) builds a JSON array of n copies of m joined by commas; batch(2, ping) is "[" +
  // ping + "," + ping + "]".
  const auto batch = [&](int n, const std::string& message) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += (i > 0 ? "," : "") + message;
    return body + "]";
  };
  const std::string invalid =
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  struct Row {
    const char* name;
    const char* version;  // null: no header
    std::string body;
    int status;
  };
  // A refused batch gets one Invalid Request with a null id and status 400, not a reply per
  // element; this holds even for a single-message batch under 2025-11-25 and for the 20000-message
  // one.
  const std::vector<Row> rows = {
      {"no version header", nullptr, batch(2, ping), 200},
      {"2025-03-26", "2025-03-26", batch(2, ping), 200},
      {"2024-11-05", "2024-11-05", batch(2, ping), 200},
      {"2025-06-18", "2025-06-18", batch(2, ping), 400},
      {"2025-11-25", "2025-11-25", batch(1, ping), 400},
      {"32 messages", nullptr, batch(32, ping), 200},
      {"33 messages", nullptr, batch(33, ping), 400},
      {"20000 messages", nullptr, batch(20000, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
       400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestHead head = json_head();
    // The version header is added after json_head's headers, which carry none of their own.
    if (row.version != nullptr) head.headers.emplace_back("MCP-Protocol-Version", row.version);
    FakeHandler handler;
    const HttpAnswer answer = handle_post(head, row.body, handler);
    EXPECT_EQ(answer.status, row.status);
    if (row.status == 400) {
      EXPECT_EQ(answer.body, invalid);
    }
  }

  // Past the reply budget, the requests left are refused without running; notifications and
  // invalid messages still get what they would.
  FakeHandler handler;
  handler.big_tools = true;
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo"}})";
  // 29 tools/list requests, then one echo call (id 8), a notification and the bare number 5
  // inserted before the closing bracket: 32 messages, just within the limit.
  std::string body = batch(29, list);
  body.insert(body.size() - 1, "," + call + R"(,{"jsonrpc":"2.0","method":"n"},5)");
  const HttpAnswer answer = handle_post(json_head(), body, handler);
  ASSERT_EQ(answer.status, 200);
  const json replies = json::parse(answer.body);
  // 31 replies: every message but the notification gets one, in order.
  ASSERT_EQ(replies.size(), 31u);
  std::size_t answered = 0;
  for (const auto& reply : replies) answered += reply.contains("result") ? 1 : 0;
  // Each answered tools/list is above 300 KiB, so 10 answered means about 3 MiB of replies; fewer
  // than 29 shows the budget stopped the rest, and the whole body must stay under 5 MiB (5 << 20
  // bytes).
  EXPECT_GE(answered, 10u);
  EXPECT_LT(answered, 29u);
  EXPECT_LT(answer.body.size(), std::size_t{5} << 20);
  // The echo call comes after the budget is spent, so it is refused with -32000 while keeping its
  // id 8.
  EXPECT_EQ(replies[29]["id"], 8);
  EXPECT_EQ(replies[29]["error"]["code"], -32000);
  // The number 5 still gets the Invalid Request it would get in any batch.
  EXPECT_EQ(replies[30], json::parse(invalid));
  // echo never reached the handler, and tools/list does not record into calls.
  EXPECT_TRUE(handler.calls.empty());
}

// header() compares names in any case, returns the first of duplicates, and gives nullptr for a
// missing name.
TEST(McpProtocol, HeaderLookupIsCaseInsensitiveAndTakesTheFirst) {
  const RequestHead head{
      "POST", "/mcp", {{"authorization", "Bearer first"}, {"Authorization", "Bearer second"}}};
  ASSERT_NE(head.header("AUTHORIZATION"), nullptr);
  EXPECT_EQ(*head.header("AUTHORIZATION"), "Bearer first");
  EXPECT_EQ(head.header("Origin"), nullptr);
}

}  // namespace
}  // namespace mk::mcp

// The local MCP server, end to end: the real program under a private Xvfb, D-Bus session and
// Secret Service, against the backend test server. The page makes a client and turns the server
// on at a free port; an assistant, here the test, speaks JSON-RPC to it over loopback with the
// client's token: it initializes, lists the tools, the workspaces and the recordings of a
// workspace whose plan has MCP, and reads a transcript, while the page hears of each tool call.
// The client revoked, its token is refused; the server turned off, the port goes quiet.
//
// Everything is waited for through the page and the sockets, with generous overall limits;
// nothing depends on how fast the machine runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Two turns whose lines the transcript must show, the second past the first minute.
constexpr const char* kSpeeches = R"([
  {"id":1,"speaker_id":1,"timestamp":5.0,"uuid":"s1","text":"Hello everyone"},
  {"id":2,"speaker_id":2,"timestamp":65.5,"uuid":"s2","text":"Thanks, Anna"}
])";
constexpr const char* kSpeakers = R"([{"id":1,"name":"Anna"},{"id":2,"name":"Boris"}])";

// The page keeps every "mcp:tool-called" payload it hears.
constexpr const char* kListenToToolCalls = R"js(
if (!window.__mcp) {
  window.__mcp = { calls: [] };
  await window.__MK__.listen('mcp:tool-called', (m) => { window.__mcp.calls.push(m.payload); });
}
return true;
)js";

// A port that nothing listened on a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Polls `holds` every 50 ms, at most `timeout`.
bool poll(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!holds()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An assistant on this computer: JSON-RPC over HTTP to the server's "/mcp" with a bearer token.
class Assistant {
 public:
  Assistant(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  struct Reply {
    int status = 0;  // 0 when nothing answered
    std::string body;
    std::string error;  // why nothing answered
  };

  Reply post(const json& message) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(10s);
    client.set_read_timeout(60s);
    const httplib::Headers headers = {{"Authorization", "Bearer " + token_},
                                      {"Accept", "application/json, text/event-stream"},
                                      {"MCP-Protocol-Version", "2025-06-18"}};
    httplib::Result reply = client.Post("/mcp", headers, message.dump(), "application/json");
    if (!reply) return {.status = 0, .body = {}, .error = httplib::to_string(reply.error())};
    return {.status = reply->status, .body = reply->body, .error = {}};
  }

  // A request's "result"; a discarded value (with the failure recorded) when there is none.
  json request(const std::string& method, const json& params) {
    const json message = {
        {"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    const Reply reply = post(message);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.error << reply.body;
    const json body = json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !body.is_object() || !body.contains("result")) {
      ADD_FAILURE() << method << " has no result: " << reply.body;
      return json(json::value_t::discarded);
    }
    EXPECT_EQ(body.value("id", json()), json(id_)) << reply.body;
    return body["result"];
  }

  // A tool call's one text; none (with the failure recorded) when the call failed.
  std::optional<std::string> call(const std::string& tool, const json& arguments) {
    const json result = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (result.is_discarded()) return std::nullopt;
    EXPECT_EQ(result.value("isError", json()), json(false)) << tool << ": " << result.dump();
    const json& content = result.value("content", json::array());
    if (content.size() != 1 || content[0].value("type", "") != "text") {
      ADD_FAILURE() << tool << " answered no single text: " << result.dump();
      return std::nullopt;
    }
    if (result.value("isError", true)) return std::nullopt;
    return content[0].value("text", std::string());
  }

 private:
  std::uint16_t port_;
  std::string token_;
  int id_ = 0;
};

class McpEndToEnd : public EndToEnd {
 protected:
  // Turns the server on at a free port (another, should a program take the first in between);
  // the status of the start that listens, or the last one.
  json enable_on_a_free_port() {
    json status;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::uint16_t port = free_port();
      if (port == 0) continue;
      const json set = command("mcp_set_port", {{"port", port}});
      EXPECT_FALSE(set.contains("error")) << set.dump();
      status = command("mcp_set_enabled", {{"enabled", true}}).value("value", json());
      if (status.value("running", false)) return status;
    }
    return status;
  }

  // The client `id` as the status lists it; null when it does not.
  json client_in_status(const std::string& id) {
    const json status = command("mcp_status").value("value", json());
    for (const auto& client : status.value("clients", json::array())) {
      if (client.value("id", "") == id) return client;
    }
    return nullptr;
  }
};

TEST_F(McpEndToEnd, AnAssistantListsAndReadsUntilRevokedAndTheServerTurnedOff) {
  // The demo user's own workspace is on a plan with MCP and holds one processed recording.
  const std::string personal = "personal-" + std::to_string(demo_);
  ASSERT_TRUE(backend_.start_subscription(personal, "pro"));
  const std::string weekly =
      backend_.add_library_recording(personal, json{{"topic", "Weekly sync"},
                                                    {"duration", 1800.0},
                                                    {"create_datetime", "2026-03-14T09:30:00"},
                                                    {"processed_datetime", "2026-03-14T10:05:00"},
                                                    {"language", "en"},
                                                    {"speakers_count", 2}}
                                                   .dump());
  backend_.set_transcript(weekly, kSpeeches, kSpeakers);

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("mcp-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));
  ASSERT_EQ(run(kListenToToolCalls), json(true));

  // A client for the editor, its token shown once; then the server on.
  const json created = command("mcp_client_create", {{"name", "Cursor"}, {"kind", "cursor"}});
  ASSERT_TRUE(created.contains("value")) << created.dump();
  const std::string token = created["value"].value("token", std::string());
  const std::string client_id = created["value"]["client"].value("id", std::string());
  EXPECT_TRUE(token.starts_with("mkr_")) << created.dump();
  EXPECT_EQ(created["value"]["client"].value("name", ""), "Cursor");
  EXPECT_EQ(created["value"]["client"].value("kind", ""), "cursor");
  EXPECT_EQ(created["value"]["client"].value("last_seen_at", json(0)), json(nullptr));
  ASSERT_FALSE(client_id.empty());

  const json status = enable_on_a_free_port();
  ASSERT_TRUE(status.value("running", false)) << status.dump();
  EXPECT_EQ(status.value("enabled", false), true);
  // The page reads the status and its clients with their keys in their documented order.
  const json keys = run(R"js(
    const status = await window.__MK__.invoke('mcp_status', {});
    return { status: Object.keys(status).join(), client: Object.keys(status.clients[0]).join() };
  )js");
  EXPECT_EQ(keys.value("status", ""), "enabled,running,port,error,url,clients");
  EXPECT_EQ(keys.value("client", ""), "id,name,kind,created_at,last_seen_at");
  const auto port = status.value("port", std::uint16_t{0});
  EXPECT_EQ(status.value("url", ""), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  Assistant assistant(port, token);

  // The handshake, as an MCP client opens it.
  const json info = assistant.request(
      "initialize", {{"protocolVersion", "2025-06-18"},
                     {"capabilities", json::object()},
                     {"clientInfo", {{"name", "cursor-test"}, {"version", "1.0"}}}});
  ASSERT_FALSE(info.is_discarded());
  EXPECT_EQ(info.value("protocolVersion", ""), "2025-06-18");
  EXPECT_EQ(info["serverInfo"].value("name", ""), "mirekoda-recorder");
  EXPECT_TRUE(info["capabilities"].contains("tools")) << info.dump();
  EXPECT_EQ(assistant.post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).status,
            202);

  const json listed = assistant.request("tools/list", json::object());
  ASSERT_FALSE(listed.is_discarded());
  std::vector<std::string> names;
  for (const auto& tool : listed.value("tools", json::array())) {
    names.push_back(tool.value("name", ""));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"get_recording", "get_report", "get_transcript",
                                      "list_folders", "list_local_recordings", "list_recordings",
                                      "list_reports", "list_workspaces", "search_recordings"}));

  // The workspaces, the recordings of the own one and the transcript of its recording.
  const auto workspaces = assistant.call("list_workspaces", json::object());
  ASSERT_TRUE(workspaces.has_value());
  const json spaces = json::parse(*workspaces, nullptr, false);
  ASSERT_TRUE(spaces.is_array()) << *workspaces;
  bool own_listed = false;
  for (const auto& space : spaces) {
    if (space.value("id", "") == personal) own_listed = space.value("is_personal", false);
  }
  EXPECT_TRUE(own_listed) << *workspaces;

  const auto recordings = assistant.call("list_recordings", {{"workspace_id", personal}});
  ASSERT_TRUE(recordings.has_value());
  const json page = json::parse(*recordings, nullptr, false);
  ASSERT_TRUE(page.is_object()) << *recordings;
  EXPECT_EQ(page.value("total", 0), 1) << *recordings;
  ASSERT_EQ(page.value("items", json::array()).size(), 1u) << *recordings;
  const json& item = page["items"][0];
  EXPECT_EQ(item.value("id", ""), weekly);
  EXPECT_EQ(item.value("title", ""), "Weekly sync");
  EXPECT_EQ(item.value("date", ""), "2026-03-14");
  EXPECT_EQ(item.value("duration_sec", 0), 1800);

  const auto transcript =
      assistant.call("get_transcript", {{"recording_id", weekly}, {"workspace_id", personal}});
  ASSERT_TRUE(transcript.has_value());
  EXPECT_TRUE(transcript->starts_with("# Weekly sync, 2026-03-14, 30 ")) << *transcript;
  EXPECT_NE(transcript->find("Anna, Boris\n"), std::string::npos) << *transcript;
  EXPECT_NE(transcript->find("\n[00:05] Anna: Hello everyone\n[01:05] Boris: Thanks, Anna\n"),
            std::string::npos)
      << *transcript;

  // The page heard of every tool call, each a success; the status shows the client's last use.
  ASSERT_TRUE(
      wait_for("['list_workspaces', 'list_recordings', 'get_transcript'].every((t) => "
               "window.__mcp.calls.some((c) => c.tool === t && c.ok === true && "
               "c.error_code === null))"));
  EXPECT_EQ(run("return window.__mcp.calls.filter((c) => !c.ok).length"), json(0));
  EXPECT_TRUE(client_in_status(client_id).value("last_seen_at", json()).is_number_unsigned());

  // Revoked: the token no longer opens anything, and the status lists the client no more.
  const json revoked = command("mcp_client_revoke", {{"clientId", client_id}});
  ASSERT_TRUE(revoked.contains("value")) << revoked.dump();
  EXPECT_EQ(client_in_status(client_id), json(nullptr));
  const Assistant::Reply refused =
      assistant.post({{"jsonrpc", "2.0"},
                      {"id", 99},
                      {"method", "tools/call"},
                      {"params", {{"name", "list_workspaces"}, {"arguments", json::object()}}}});
  EXPECT_EQ(refused.status, 401) << refused.error << refused.body;

  // Turned off: the port stops answering.
  const json off = command("mcp_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.contains("value")) << off.dump();
  EXPECT_EQ(off["value"].value("running", true), false);
  EXPECT_EQ(off["value"].value("enabled", true), false);
  EXPECT_TRUE(poll(
      [&] {
        return assistant.post({{"jsonrpc", "2.0"}, {"id", 100}, {"method", "ping"}}).status == 0;
      },
      60s))
      << "the port still answers";
}

}  // namespace
}  // namespace mk::testing

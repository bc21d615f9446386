// The local MCP server's page commands over a real server object, real sockets and real files:
// the argument refusals, the port rule, the switch on a free and on a held port, the settings file
// after a restart, the clients' creation and revocation, and the events that each one sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/mcp.hpp"
#include "core/fs.hpp"
#include "support/temp_dir.hpp"
#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A listening TCP socket on 127.0.0.1 at a port the system chose.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that nothing listened on a moment ago.
std::uint16_t free_port() {
  HeldPort held;
  return held.port();
}

// Whether something accepts connections on 127.0.0.1 at `port`.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The events of the calls, in order.
class Events {
 public:
  mcp::Emit sink() {
    return [this](std::string_view event, const ordered_json& payload) {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(event), payload});
    };
  }
  struct Sent {
    std::string event;
    ordered_json payload;
  };
  std::vector<Sent> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

std::string status_text(bool enabled, bool running, std::uint16_t port,
                        std::optional<std::string> error, const std::string& clients = "[]") {
  return ordered_json{{"enabled", enabled},
                      {"running", running},
                      {"port", port},
                      {"error", error ? ordered_json(*error) : ordered_json()},
                      {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                      {"clients", ordered_json::parse(clients)}}
      .dump();
}

class McpCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  ~McpCommandsTest() override {
    if (state_) state_->mcp_server.stop();
  }

  using Body = Answer (*)(Call&, const mcp::Emit&);

  // The body of the row, as the row runs it, with the events caught.
  Answer call(std::string_view command, const json& args) {
    static const std::vector<std::pair<std::string_view, Body>> kBodies = {
        {"mcp_set_enabled", &mcp::SetEnabled::run_with<const mcp::Emit&>},
        {"mcp_set_port", &mcp::SetPort::run_with<const mcp::Emit&>},
        {"mcp_client_create", &mcp::ClientCreate::run_with<const mcp::Emit&>},
        {"mcp_client_revoke", &mcp::ClientRevoke::run_with<const mcp::Emit&>},
    };
    Call c(std::string(command), args, nullptr, injector_, executor_);
    if (command == "mcp_status") return mcp::status(c);
    for (const auto& [name, body] : kBodies) {
      if (name == command) return body(c, events_.sink());
    }
    ADD_FAILURE() << "no body " << command;
    return nullptr;
  }
  // The reply of a command that must succeed, as text.
  std::string ok(std::string_view command, const json& args) {
    Answer a = call(command, args);
    EXPECT_TRUE(a.is_value()) << command << " " << args.dump() << ": "
                              << (a.is_error() ? a.error().debug() : a.refusal().text);
    return a.is_value() ? a.value().dump() : "";
  }
  // The one "mcp:status" that the last command sent, as text.
  std::string one_status_event() {
    auto sent = events_.take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return "";
    EXPECT_EQ(sent[0].event, "mcp:status");
    return sent[0].payload.dump();
  }

  std::filesystem::path settings_file() const { return dir_ / "mcp_settings.json"; }
  json settings_on_disk() const {
    std::string text;
    if (fs::read_file(settings_file(), text)) return json();
    return json::parse(text, nullptr, false);
  }

  Events events_;
};

// The five rows run on the blocking pool; the status goes through the dispatcher as the page
// would send it and reads the defaults of a fresh start-up.
TEST_F(McpCommandsTest, RowsAndTheFreshStatus) {
  for (std::string_view name : {"mcp_status", "mcp_set_enabled", "mcp_set_port",
                                "mcp_client_create", "mcp_client_revoke"}) {
    Dispatcher dispatcher(all_rows(), injector_, executor_);
    const CommandRow* row = dispatcher.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->mode, Mode::Task) << name;
  }

  Dispatcher dispatcher(all_rows(), injector_, executor_);
  struct Page {
    bool ok = false;
    std::string text;
  };
  auto page = std::make_shared<Page>();
  shell::Reply reply = shell::Reply::to_function([page](bool ok, ordered_json value) {
    page->ok = ok;
    page->text = value.dump();
  });
  ASSERT_TRUE(dispatcher.dispatch("mcp_status", json::object(), nullptr, reply));
  executor_.run_blocking();
  EXPECT_TRUE(page->ok);
  EXPECT_EQ(page->text, status_text(false, false, 47821, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// Arguments of the wrong kind stop the call before anything is saved, started or sent.
TEST_F(McpCommandsTest, ArgumentsOfTheWrongKindAreRefused) {
  const struct {
    std::string_view command;
    json args;
  } cases[] = {
      {"mcp_set_enabled", json::object()},
      {"mcp_set_enabled", {{"enabled", "true"}}},
      {"mcp_set_enabled", {{"enabled", 1}}},
      {"mcp_set_port", json::object()},
      {"mcp_set_port", {{"port", 65536}}},
      {"mcp_set_port", {{"port", -1}}},
      {"mcp_set_port", {{"port", "4000"}}},
      {"mcp_set_port", {{"port", 4000.5}}},
      {"mcp_client_create", {{"name", "Claude"}}},
      {"mcp_client_create", {{"name", 7}, {"kind", "claude_desktop"}}},
      {"mcp_client_revoke", json::object()},
      {"mcp_client_revoke", {{"clientId", 5}}},
  };
  for (const auto& c : cases) {
    Answer a = call(c.command, c.args);
    EXPECT_TRUE(a.is_refusal()) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(events_.take().empty());
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// Ports up to 1023 are refused without a change or an event; 1024 is the first one accepted.
// While disabled the port is only saved: the status shows it and nothing listens.
TEST_F(McpCommandsTest, PortRuleWhileDisabled) {
  const std::uint16_t port = free_port();
  EXPECT_EQ(ok("mcp_set_port", {{"port", port}}), status_text(false, false, port, std::nullopt));
  EXPECT_EQ(one_status_event(), status_text(false, false, port, std::nullopt));
  EXPECT_EQ(settings_on_disk(), (json{{"enabled", false}, {"port", port}}));
  EXPECT_FALSE(listening(port));

  for (int refused : {1023, 80, 1, 0}) {
    Answer a = call("mcp_set_port", {{"port", refused}});
    ASSERT_TRUE(a.is_error()) << refused;
    EXPECT_EQ(a.error().code(), "mcp.port_invalid") << refused;
    EXPECT_TRUE(a.error().api_code().params().empty()) << refused;
  }
  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(settings_on_disk(), (json{{"enabled", false}, {"port", port}}));

  EXPECT_EQ(ok("mcp_set_port", {{"port", 1024}}), status_text(false, false, 1024, std::nullopt));
  EXPECT_EQ(one_status_event(), status_text(false, false, 1024, std::nullopt));
  EXPECT_EQ(settings_on_disk(), (json{{"enabled", false}, {"port", 1024}}));
}

// Switching on where another program listens: the command succeeds, the reply and the event say
// "port_busy", and the file says enabled. Switching off clears the error.
TEST_F(McpCommandsTest, EnabledOnAHeldPortIsBusy) {
  HeldPort held;
  ok("mcp_set_port", {{"port", held.port()}});
  events_.take();

  const std::string busy = status_text(true, false, held.port(), "port_busy");
  EXPECT_EQ(ok("mcp_set_enabled", {{"enabled", true}}), busy);
  EXPECT_EQ(one_status_event(), busy);
  EXPECT_EQ(settings_on_disk(), (json{{"enabled", true}, {"port", held.port()}}));

  const std::string off = status_text(false, false, held.port(), std::nullopt);
  EXPECT_EQ(ok("mcp_set_enabled", {{"enabled", false}}), off);
  EXPECT_EQ(one_status_event(), off);
  EXPECT_EQ(settings_on_disk(), (json{{"enabled", false}, {"port", held.port()}}));
}

// Switched on, the server listens; the same port again leaves it running yet saves and tells;
// another port moves it there; switched off, it stops.
TEST_F(McpCommandsTest, EnabledServerFollowsThePort) {
  const std::uint16_t first = free_port();
  ok("mcp_set_port", {{"port", first}});
  events_.take();

  EXPECT_EQ(ok("mcp_set_enabled", {{"enabled", true}}),
            status_text(true, true, first, std::nullopt));
  EXPECT_EQ(one_status_event(), status_text(true, true, first, std::nullopt));
  EXPECT_TRUE(listening(first));

  std::filesystem::remove(settings_file());
  EXPECT_EQ(ok("mcp_set_port", {{"port", first}}), status_text(true, true, first, std::nullopt));
  EXPECT_EQ(one_status_event(), status_text(true, true, first, std::nullopt));
  EXPECT_EQ(settings_on_disk(), (json{{"enabled", true}, {"port", first}}));
  EXPECT_TRUE(listening(first));

  const std::uint16_t second = free_port();
  EXPECT_EQ(ok("mcp_set_port", {{"port", second}}), status_text(true, true, second, std::nullopt));
  EXPECT_EQ(one_status_event(), status_text(true, true, second, std::nullopt));
  EXPECT_TRUE(listening(second));

  EXPECT_EQ(ok("mcp_set_enabled", {{"enabled", false}}),
            status_text(false, false, second, std::nullopt));
  EXPECT_EQ(one_status_event(), status_text(false, false, second, std::nullopt));
}

// A file that says enabled starts nothing at launch; the first command that switches on or sets
// a port does.
TEST_F(McpCommandsTest, EnabledInTheFileStartsNothingAfterARestart) {
  const std::uint16_t port = free_port();
  testing::write_text(settings_file(), json{{"enabled", true}, {"port", port}}.dump(2));
  state_ = AppState::create(state_->api_client, tokens_, nullptr, dir_.path(), nullptr, clock_);

  EXPECT_EQ(ok("mcp_status", json::object()), status_text(true, false, port, std::nullopt));
  EXPECT_TRUE(events_.take().empty());
  EXPECT_FALSE(listening(port));

  EXPECT_EQ(ok("mcp_set_port", {{"port", port}}), status_text(true, true, port, std::nullopt));
  EXPECT_TRUE(listening(port));
}

// A settings file that cannot be written is the reply: nothing changes, starts or is sent.
TEST_F(McpCommandsTest, UnwritableSettingsChangeNothing) {
  std::filesystem::create_directory(settings_file());
  const std::uint16_t port = free_port();

  Answer port_set = call("mcp_set_port", {{"port", port}});
  EXPECT_TRUE(port_set.is_error());
  Answer enabled = call("mcp_set_enabled", {{"enabled", true}});
  EXPECT_TRUE(enabled.is_error());

  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(ok("mcp_status", json::object()), status_text(false, false, 47821, std::nullopt));
}

// A new client's token is in the create reply only; the status and its event list the client
// without it. Revoking an id that names nobody still tells the page; revoking the client removes
// it.
TEST_F(McpCommandsTest, ClientsCreatedAndRevoked) {
  state_->mcp_server.client_registry()->switch_user(user_);

  Answer created =
      call("mcp_client_create", {{"name", "  Claude Desktop "}, {"kind", "claude_desktop"}});
  ASSERT_TRUE(created.is_value()) << (created.is_error() ? created.error().debug() : "refusal");
  const ordered_json reply = created.value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "token"}));
  const std::string token = reply["token"].get<std::string>();
  EXPECT_TRUE(token.starts_with("mkr_")) << token;
  const ordered_json client = reply["client"];
  EXPECT_EQ(client["name"], "Claude Desktop");
  EXPECT_EQ(client["kind"], "claude_desktop");
  EXPECT_TRUE(client["last_seen_at"].is_null());

  const std::string listed = "[" + client.dump() + "]";
  const std::string with_client = status_text(false, false, 47821, std::nullopt, listed);
  EXPECT_EQ(one_status_event(), with_client);
  const std::string status = ok("mcp_status", json::object());
  EXPECT_EQ(status, with_client);
  EXPECT_EQ(status.find(token), std::string::npos);
  EXPECT_EQ(status.find(token.substr(4)), std::string::npos);

  EXPECT_EQ(ok("mcp_client_revoke", {{"clientId", "c_00000000000000000000000000000000"}}),
            with_client);
  EXPECT_EQ(one_status_event(), with_client);

  const std::string empty = status_text(false, false, 47821, std::nullopt);
  EXPECT_EQ(ok("mcp_client_revoke", {{"clientId", client["id"]}}), empty);
  EXPECT_EQ(one_status_event(), empty);
  EXPECT_FALSE(state_->mcp_server.client_registry()->authenticate(token).has_value());
}

// A refused creation is the reply and sends nothing: a blank name, and nobody signed in.
TEST_F(McpCommandsTest, RefusedCreationSendsNothing) {
  state_->mcp_server.client_registry()->switch_user(user_);
  Answer blank = call("mcp_client_create", {{"name", " \t\u3000"}, {"kind", "cursor"}});
  ASSERT_TRUE(blank.is_error());
  EXPECT_EQ(blank.error().code(), "mcp.name_required");

  state_->mcp_server.client_registry()->unload();
  Answer nobody = call("mcp_client_create", {{"name", "Cursor"}, {"kind", "cursor"}});
  EXPECT_TRUE(nobody.is_error());

  EXPECT_TRUE(events_.take().empty());
  EXPECT_EQ(ok("mcp_status", json::object()), status_text(false, false, 47821, std::nullopt));
}

// The tools' sink: the status as the commands reply it, the call's outcome in key order, and
// nothing once the state is gone. The dependencies share the state's cells and the server's parts.
TEST_F(McpCommandsTest, ShellEventsAndDeps) {
  mcp::ShellEvents sink(events_.sink(), state_);
  sink.status_changed();
  sink.tool_called("list_workspaces", true, std::nullopt);
  sink.tool_called("get_report", false, "not_found");
  auto sent = events_.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].event, "mcp:status");
  EXPECT_EQ(sent[0].payload.dump(), status_text(false, false, 47821, std::nullopt));
  EXPECT_EQ(sent[1].event, "mcp:tool-called");
  EXPECT_EQ(sent[1].payload.dump(), R"({"error_code":null,"ok":true,"tool":"list_workspaces"})");
  EXPECT_EQ(sent[2].payload.dump(), R"({"error_code":"not_found","ok":false,"tool":"get_report"})");

  // An emitter that fails is the sink's own affair.
  mcp::ShellEvents failing(
      [](std::string_view, const ordered_json&) { throw std::runtime_error("no window"); }, state_);
  failing.status_changed();
  failing.tool_called("ping", true, std::nullopt);

  auto deps = mcp::deps(events_.sink(), state_);
  EXPECT_EQ(deps->token_store, state_->token_store);
  EXPECT_EQ(deps->locale, state_->locale);
  EXPECT_EQ(deps->default_target_org, state_->default_target_org);
  EXPECT_EQ(deps->registry, state_->mcp_server.client_registry());
  EXPECT_EQ(deps->limiter, state_->mcp_server.rate_limiter());
  EXPECT_EQ(deps->gate, state_->mcp_server.plan_gate());
  ASSERT_NE(deps->api_client, nullptr);
  EXPECT_NE(deps->api_client, state_->api_client);
  ASSERT_NE(deps->events, nullptr);
  deps->events->tool_called("search_recordings", true, std::nullopt);
  EXPECT_EQ(events_.take().size(), 1u);

  state_.reset();
  sink.status_changed();
  deps->events->status_changed();
  EXPECT_TRUE(events_.take().empty());
}

}  // namespace
}  // namespace mk::commands

// mcp/tools.hpp: the tool handler of the local MCP server and what it needs of the application.
//
// One `MirekodaMcp` serves one HTTP request. Each tool runs the same frame: `guard_base` (the
// client's token again, its rate limit, its last-seen time, a signed-in user) or `guard` (the same,
// then the workspace and its plan gate), the tool's own backend requests, then `finish`, which
// reports "mcp:tool-called" and turns a `ToolError` into a result marked as an error with the
// localized message. Tools never answer a failure with a protocol error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "core/rw_cell.hpp"
#include "mcp/args.hpp"
#include "mcp/auth.hpp"
#include "mcp/errors.hpp"
#include "mcp/gate.hpp"
#include "mcp/protocol.hpp"
#include "mcp/ratelimit.hpp"
#include "mcp/transcript.hpp"
#include "rt/clock.hpp"
#include "storage/drafts.hpp"

namespace mk::mcp {

class McpServer;

// How the tools report to the application; any thread.
class McpEvents {
 public:
  virtual ~McpEvents() = default;
  virtual void status_changed() = 0;
  virtual void tool_called(std::string_view tool, bool ok,
                           std::optional<std::string_view> error_code) = 0;
};

}  // namespace mk::mcp

namespace mk::mcp::tools {

// Made once per server start, shared read-only by the handlers of that run.
struct McpDeps {
  std::shared_ptr<api::ApiClient> api_client;  // with the surface "mcp"
  std::shared_ptr<mk::auth::TokenStore> token_store;
  std::shared_ptr<storage::drafts::DraftStore> draft_store;
  std::shared_ptr<RwCell<std::string>> locale;
  std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org;
  std::shared_ptr<auth::ClientRegistry> registry;
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  std::shared_ptr<gate::PlanGate> gate;
  std::shared_ptr<McpEvents> events;
  rt::Clock* clock = &rt::system_clock();
};

// A step's value or the error that ends the call.
template <class T>
using ToolResult = std::variant<T, errors::ToolError>;

// The instructions that "initialize" gives a client.
inline constexpr std::string_view kInstructions =
    "Read-only access to the user's Mirekoda recordings, transcripts and AI reports through the "
    "Mirekoda Recorder desktop app. Start with list_workspaces, then list_recordings or "
    "search_recordings, then get_transcript. Errors are returned as tool results with "
    "is_error=true and a human-readable message to relay to the user.";

class MirekodaMcp final : public ToolHandler {
 public:
  explicit MirekodaMcp(std::shared_ptr<const McpDeps> deps);

  nlohmann::json get_info() const override;
  nlohmann::json list_tools() const override;
  // Unknown name: -32602 "tool not found"; unreadable arguments: a failed result
  // "failed to deserialize parameters: ..."; neither runs the frame.
  CallAnswer call_tool(std::string_view name, const nlohmann::json& arguments,
                       const RequestHead& head) override;
  std::optional<nlohmann::json> get_tool(std::string_view name) const override;

  // The interface language of the texts ("ru" when unreadable).
  std::string locale() const;
  transcript::TranscriptLabels labels() const;

  // The checks of every call: the bearer token again (`head` null: none), the client's rate
  // limit, its last-seen time (a status event when it moves), a signed-in user.
  std::optional<errors::ToolError> guard_base(const RequestHead* head) const;
  // `guard_base`, then the workspace (`workspace_id` trimmed, else the one active in the app) and
  // its plan gate; the workspace to read.
  ToolResult<std::string> guard(const RequestHead* head,
                                const std::optional<std::string>& workspace_id) const;
  // Reports the call to the page, then the tool result: one text item, "isError" written out.
  nlohmann::json finish(std::string_view tool, ToolResult<std::string> outcome) const;

  // The nine tools; each returns its tool result.
  nlohmann::json list_workspaces(const RequestHead& head) const;
  nlohmann::json list_folders(const RequestHead& head, const WorkspaceArgs& args) const;
  nlohmann::json list_recordings(const RequestHead& head, const ListRecordingsArgs& args) const;
  nlohmann::json search_recordings(const RequestHead& head, const SearchArgs& args) const;
  nlohmann::json get_recording(const RequestHead& head, const RecordingArgs& args) const;
  nlohmann::json list_local_recordings(const RequestHead& head) const;
  nlohmann::json get_transcript(const RequestHead& head, const TranscriptArgs& args) const;
  nlohmann::json list_reports(const RequestHead& head, const RecordingArgs& args) const;
  nlohmann::json get_report(const RequestHead& head, const ReportArgs& args) const;

 private:
  ToolResult<std::string> list_workspaces_impl(const RequestHead& head) const;
  ToolResult<std::string> list_folders_impl(const RequestHead& head,
                                            const WorkspaceArgs& args) const;
  ToolResult<std::string> list_recordings_impl(const RequestHead& head,
                                               const ListRecordingsArgs& args) const;
  ToolResult<std::string> search_recordings_impl(const RequestHead& head,
                                                 const SearchArgs& args) const;
  ToolResult<std::string> get_recording_impl(const RequestHead& head,
                                             const RecordingArgs& args) const;
  ToolResult<std::string> list_local_recordings_impl(const RequestHead& head) const;
  ToolResult<std::string> get_transcript_impl(const RequestHead& head,
                                              const TranscriptArgs& args) const;
  ToolResult<std::string> list_reports_impl(const RequestHead& head,
                                            const RecordingArgs& args) const;
  ToolResult<std::string> get_report_impl(const RequestHead& head, const ReportArgs& args) const;

  std::shared_ptr<const McpDeps> deps_;
};

}  // namespace mk::mcp::tools

namespace mk::mcp::server {

// The tools' dependencies for one run: a copy of `api_client` with the surface "mcp", the shared
// services and cells, the server's registry, limiter and gate, and the sink.
std::shared_ptr<const tools::McpDeps> make_deps(
    const api::ApiClient& api_client, std::shared_ptr<mk::auth::TokenStore> token_store,
    std::shared_ptr<storage::drafts::DraftStore> draft_store,
    std::shared_ptr<RwCell<std::string>> locale,
    std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org, const McpServer& server,
    std::shared_ptr<McpEvents> events);

// A handler factory over `deps`, for `McpServer::start`.
HandlerFactory handler_factory(std::shared_ptr<const tools::McpDeps> deps);

}  // namespace mk::mcp::server

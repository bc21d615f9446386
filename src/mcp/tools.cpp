/*
 * Implements the MCP tool handler. call_tool finds a tool by name in a fixed table whose entries
 * parse the arguments into a typed struct and call the matching public method. Each public method
 * runs its _impl and hands the outcome to finish, which reports the call to the events sink and
 * wraps the text or a localised error as an MCP text result. Every _impl first passes guard_base,
 * or guard when it needs a workspace, then calls the backend and renders the answer. make_deps
 * gathers the shared dependencies, and handler_factory gives the server a function that makes
 * handlers over them.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <utility>

#include "api/auth.hpp"
#include "api/conferences.hpp"
#include "api/folders.hpp"
#include "api/organizations.hpp"
#include "api/reports.hpp"
#include "api/transcripts.hpp"
#include "core/i18n.hpp"
#include "core/utf8.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/render.hpp"
#include "mcp/server.hpp"

namespace mk::mcp::tools {
namespace {

using errors::ToolError;
using nlohmann::json;

// This is the MCP tool result shape: a content array holding one text item, plus the isError flag
// that marks a refusal apart from data.
json text_result(std::string text, bool is_error) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", is_error}};
}

template <class T>
ToolError error_of(Result<T>&& result) {
  // This consumes the failed result's error, so call it only after ok() has returned false.
  return ToolError::from(std::move(result).error());
}

// The router: each tool's name and how a call of it is served. Sorted by name.
using Serve = json (*)(const MirekodaMcp& handler, const json& arguments, const RequestHead& head);

// Reads `arguments` into `Args` and runs `tool`; unreadable arguments never reach the frame.
template <class Args, json (MirekodaMcp::*tool)(const RequestHead&, const Args&) const>
json with_args(const MirekodaMcp& handler, const json& arguments, const RequestHead& head) {
  Args args;
  // Null arguments are read as an empty object, so a tool whose fields are all optional accepts a
  // call without arguments. A parse failure becomes an error text result rather than an RPC error,
  // and because neither guard nor finish runs, no tool_called event is sent.
  if (auto error = read_args(arguments.is_null() ? json::object() : arguments, args)) {
    return text_result("failed to deserialize parameters: " + *error, true);
  }
  return (handler.*tool)(head, args);
}

// The two tools without arguments ignore whatever the call holds.
template <json (MirekodaMcp::*tool)(const RequestHead&) const>
json without_args(const MirekodaMcp& handler, const json&, const RequestHead& head) {
  return (handler.*tool)(head);
}

struct RouterRow {
  std::string_view name;
  Serve serve;
};

// The size 9 must equal the number of rows, and route compares each name as a whole,
// case-sensitive string.
constexpr std::array<RouterRow, 9> kRouter = {{
    {"get_recording", with_args<RecordingArgs, &MirekodaMcp::get_recording>},
    {"get_report", with_args<ReportArgs, &MirekodaMcp::get_report>},
    {"get_transcript", with_args<TranscriptArgs, &MirekodaMcp::get_transcript>},
    {"list_folders", with_args<WorkspaceArgs, &MirekodaMcp::list_folders>},
    {"list_local_recordings", without_args<&MirekodaMcp::list_local_recordings>},
    {"list_recordings", with_args<ListRecordingsArgs, &MirekodaMcp::list_recordings>},
    {"list_reports", with_args<RecordingArgs, &MirekodaMcp::list_reports>},
    {"list_workspaces", without_args<&MirekodaMcp::list_workspaces>},
    {"search_recordings", with_args<SearchArgs, &MirekodaMcp::search_recordings>},
}};

const RouterRow* route(std::string_view name) {
  for (const auto& row : kRouter) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

MirekodaMcp::MirekodaMcp(std::shared_ptr<const McpDeps> deps) : deps_(std::move(deps)) {}

nlohmann::json MirekodaMcp::get_info() const {
  // The empty tools object under capabilities announces that this server offers tools.
  return json{{"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "mirekoda-recorder"}, {"version", "0.13.0"}}},
              {"instructions", kInstructions}};
}

nlohmann::json MirekodaMcp::list_tools() const { return tool_definitions(); }

CallAnswer MirekodaMcp::call_tool(std::string_view name, const nlohmann::json& arguments,
                                  const RequestHead& head) {
  const RouterRow* row = route(name);
  // -32602 is the JSON-RPC invalid-params code, and the result is null so only the error reaches
  // the reply.
  if (row == nullptr) return {.result = nullptr, .error = RpcError{-32602, "tool not found"}};
  return {.result = row->serve(*this, arguments, head), .error = std::nullopt};
}

std::optional<nlohmann::json> MirekodaMcp::get_tool(std::string_view name) const {
  if (const json* definition = tool_definition(name)) return *definition;
  return std::nullopt;
}

// The locale is read on every call, so a change applies from the next request.
std::string MirekodaMcp::locale() const { return deps_->locale->get(); }

transcript::TranscriptLabels MirekodaMcp::labels() const {
  const std::string lang = locale();
  return {.speakers = i18n::lookup(i18n::MCP_TABLES, lang, "transcript.speakers"),
          .minutes = i18n::lookup(i18n::MCP_TABLES, lang, "transcript.minutes"),
          .unknown_speaker = i18n::lookup(i18n::MCP_TABLES, lang, "transcript.unknown_speaker")};
}

// --- The frame ----------------------------------------------------------------------------------

std::optional<errors::ToolError> MirekodaMcp::guard_base(const RequestHead* head) const {
  // A missing head, a missing Authorization header or a token the registry does not know all give
  // unknown_client.
  if (head == nullptr) return ToolError::unknown_client();
  const std::string* authorization = head->header("Authorization");
  if (authorization == nullptr) return ToolError::unknown_client();
  const auto client_id = deps_->registry->authenticate_header(*authorization);
  if (!client_id) return ToolError::unknown_client();

  // Only authenticated clients are counted, each by its id and the steady clock, so an unknown
  // token never uses up a client's allowance.
  if (!deps_->limiter->allow_at(*client_id, deps_->clock->steady_now())) {
    return ToolError::rate_limited();
  }
  // touch records the client's last use in Unix seconds, and status_changed goes out only when
  // touch returns true.
  if (deps_->registry->touch(*client_id, rt::unix_seconds_or_zero(*deps_->clock))) {
    deps_->events->status_changed();
  }
  // Sign-in is checked last, so a call with no stored access token has already counted against the
  // limit and updated the last use.
  if (!deps_->token_store->get_access_token()) return ToolError::not_signed_in();
  return std::nullopt;
}

ToolResult<std::string> MirekodaMcp::guard(const RequestHead* head,
                                           const std::optional<std::string>& workspace_id) const {
  if (auto refused = guard_base(head)) return *std::move(refused);
  std::string workspace;
  // An explicit workspace is trimmed first, and one that is empty or only white space counts as
  // absent. For example, "  ws  " gives "ws", while "   " falls back to the default target
  // workspace.
  if (const auto trimmed =
          workspace_id ? utf8::trim_white_space(*workspace_id) : std::string_view();
      !trimmed.empty()) {
    workspace = std::string(trimmed);
  } else if (auto active = deps_->default_target_org->get()) {
    workspace = std::move(*active);
  } else {
    return ToolError::workspace_required();
  }
  // The plan gate sees the final workspace id and may refuse the call; only after it passes is the
  // id returned.
  if (auto refused = deps_->gate->check(*deps_->api_client, workspace)) return *std::move(refused);
  return workspace;
}

nlohmann::json MirekodaMcp::finish(std::string_view tool, ToolResult<std::string> outcome) const {
  // A success is reported with no error code. A failure reports its code and returns its text in
  // the current locale.
  if (auto* text = std::get_if<std::string>(&outcome)) {
    deps_->events->tool_called(tool, true, std::nullopt);
    return text_result(std::move(*text), false);
  }
  const auto& error = std::get<ToolError>(outcome);
  deps_->events->tool_called(tool, false, error.code());
  return text_result(error.text(locale()), true);
}

// --- Workspaces and folders ---------------------------------------------------------------------

nlohmann::json MirekodaMcp::list_workspaces(const RequestHead& head) const {
  return finish("list_workspaces", list_workspaces_impl(head));
}

ToolResult<std::string> MirekodaMcp::list_workspaces_impl(const RequestHead& head) const {
  // No workspace is chosen here, so only guard_base applies.
  if (auto refused = guard_base(&head)) return *std::move(refused);
  const api::ApiClient& client = *deps_->api_client;
  // The user profile is fetched on another thread while the organisations are read here. get()
  // joins that thread before either result is examined.
  auto user = std::async(std::launch::async, [&client] { return api::auth::get_user(client); });
  auto workspaces = api::get_organizations(client);
  auto profile = user.get();
  // When both reads fail, the organisations error is the one reported.
  if (!workspaces.ok()) return error_of(std::move(workspaces));
  if (!profile.ok()) return error_of(std::move(profile));
  return compact(workspaces_json(*workspaces, profile->id, deps_->default_target_org->get()));
}

nlohmann::json MirekodaMcp::list_folders(const RequestHead& head, const WorkspaceArgs& args) const {
  return finish("list_folders", list_folders_impl(head, args));
}

ToolResult<std::string> MirekodaMcp::list_folders_impl(const RequestHead& head,
                                                       const WorkspaceArgs& args) const {
  auto workspace = guard(&head, args.workspace_id);
  if (auto* refused = std::get_if<ToolError>(&workspace)) return std::move(*refused);
  // `list_folders` passes its failures through the folder mapper itself.
  auto folders = api::folders::list_folders(*deps_->api_client, std::get<std::string>(workspace));
  if (!folders.ok()) return error_of(std::move(folders));
  return compact(folder_tree_json(*folders));
}

// --- Recordings ---------------------------------------------------------------------------------

nlohmann::json MirekodaMcp::list_recordings(const RequestHead& head,
                                            const ListRecordingsArgs& args) const {
  return finish("list_recordings", list_recordings_impl(head, args));
}

ToolResult<std::string> MirekodaMcp::list_recordings_impl(const RequestHead& head,
                                                          const ListRecordingsArgs& args) const {
  auto workspace = guard(&head, args.workspace_id);
  if (auto* refused = std::get_if<ToolError>(&workspace)) return std::move(*refused);
  // For example, an absent page and a page_size of 500 send page 1 with size 100, and the reply
  // echoes those same values.
  const std::uint32_t page = page_or_default(args.page);
  const std::uint32_t size = page_size_or_default(args.page_size);
  const api::ConferencesQuery query{.page = page, .page_size = size, .folder_guid = args.folder_id};
  auto listed = api::get_conferences(*deps_->api_client, std::get<std::string>(workspace), query);
  if (!listed.ok()) return error_of(std::move(listed));
  return compact(recordings_page_json(*listed, page, size));
}

nlohmann::json MirekodaMcp::search_recordings(const RequestHead& head,
                                              const SearchArgs& args) const {
  return finish("search_recordings", search_recordings_impl(head, args));
}

ToolResult<std::string> MirekodaMcp::search_recordings_impl(const RequestHead& head,
                                                            const SearchArgs& args) const {
  auto workspace = guard(&head, args.workspace_id);
  if (auto* refused = std::get_if<ToolError>(&workspace)) return std::move(*refused);
  const std::uint32_t page = page_or_default(args.page);
  const std::uint32_t size = page_size_or_default(args.page_size);
  // The query is sent as given, with the same paging defaults and clamps as list_recordings.
  auto found = api::search_conferences(*deps_->api_client, std::get<std::string>(workspace),
                                       args.query, page, size);
  if (!found.ok()) return error_of(std::move(found));
  return compact(recordings_page_json(*found, page, size));
}

nlohmann::json MirekodaMcp::get_recording(const RequestHead& head,
                                          const RecordingArgs& args) const {
  return finish("get_recording", get_recording_impl(head, args));
}

ToolResult<std::string> MirekodaMcp::get_recording_impl(const RequestHead& head,
                                                        const RecordingArgs& args) const {
  auto workspace = guard(&head, args.workspace_id);
  if (auto* refused = std::get_if<ToolError>(&workspace)) return std::move(*refused);
  // The workspace from guard only passes the plan gate; the read itself is by recording id.
  auto reads = api::read_conference_details(*deps_->api_client, args.recording_id);
  if (!reads.conference.ok()) return error_of(std::move(reads.conference));
  const auto& conference = *reads.conference;
  // A locked recording shows no speakers; a failed speakers read is not the call's failure.
  std::vector<std::string> speakers;
  if (!conference.is_access_locked && reads.speakers.ok()) {
    for (const auto& speaker : *reads.speakers) speakers.push_back(speaker.name);
  }
  // local_file is true when the draft store holds a local recording for this recording id.
  const bool local_file =
      deps_->draft_store->local_recording_for_conference(args.recording_id).has_value();
  return compact(recording_details_json(conference, speakers, local_file));
}

nlohmann::json MirekodaMcp::list_local_recordings(const RequestHead& head) const {
  return finish("list_local_recordings", list_local_recordings_impl(head));
}

ToolResult<std::string> MirekodaMcp::list_local_recordings_impl(const RequestHead& head) const {
  // Only the local draft store is read, yet the call still needs an authenticated client and a
  // signed-in user.
  if (auto refused = guard_base(&head)) return *std::move(refused);
  json drafts = json::array();
  for (const auto& draft : deps_->draft_store->list()) drafts.push_back(draft_json(draft));
  return compact(drafts);
}

// --- Transcript ---------------------------------------------------------------------------------

nlohmann::json MirekodaMcp::get_transcript(const RequestHead& head,
                                           const TranscriptArgs& args) const {
  return finish("get_transcript", get_transcript_impl(head, args));
}

ToolResult<std::string> MirekodaMcp::get_transcript_impl(const RequestHead& head,
                                                         const TranscriptArgs& args) const {
  auto workspace = guard(&head, args.workspace_id);
  if (auto* refused = std::get_if<ToolError>(&workspace)) return std::move(*refused);
  auto reads = api::read_transcript_group(*deps_->api_client, args.recording_id);
  if (!reads.conference.ok()) return error_of(std::move(reads.conference));
  // All three reads must succeed, and the first failure in the order conference, speeches,
  // speakers is the one reported.
  if (!reads.speeches.ok()) return error_of(std::move(reads.speeches));
  if (!reads.speakers.ok()) return error_of(std::move(reads.speakers));
  const auto& conference = *reads.conference;
  const transcript::TranscriptHeader header{.title = conference.topic.value_or(""),
                                            .date = date_part(conference.create_datetime),
                                            .duration = conference.duration};
  const transcript::TranscriptOptions options{.from_sec = args.from_sec,
                                              .to_sec = args.to_sec,
                                              .timestamps = args.timestamps.value_or(true)};
  // labels() reads the locale again, so the transcript's fixed words follow the current language.
  return transcript::format_transcript(header, *reads.speeches, *reads.speakers, options, labels());
}

// --- Reports ------------------------------------------------------------------------------------

nlohmann::json MirekodaMcp::list_reports(const RequestHead& head, const RecordingArgs& args) const {
  return finish("list_reports", list_reports_impl(head, args));
}

ToolResult<std::string> MirekodaMcp::list_reports_impl(const RequestHead& head,
                                                       const RecordingArgs& args) const {
  auto workspace = guard(&head, args.workspace_id);
  if (auto* refused = std::get_if<ToolError>(&workspace)) return std::move(*refused);
  auto reports = api::get_reports(*deps_->api_client, args.recording_id);
  if (!reports.ok()) return error_of(std::move(reports));
  return compact(report_list_json(*reports));
}

nlohmann::json MirekodaMcp::get_report(const RequestHead& head, const ReportArgs& args) const {
  return finish("get_report", get_report_impl(head, args));
}

ToolResult<std::string> MirekodaMcp::get_report_impl(const RequestHead& head,
                                                     const ReportArgs& args) const {
  auto workspace = guard(&head, args.workspace_id);
  if (auto* refused = std::get_if<ToolError>(&workspace)) return std::move(*refused);
  auto report = api::get_report(*deps_->api_client, args.recording_id, args.report_id);
  if (!report.ok()) return error_of(std::move(report));
  // Both ids go to the backend, and the answer is Markdown rather than JSON.
  return report_markdown(*report);
}

}  // namespace mk::mcp::tools

namespace mk::mcp::server {

std::shared_ptr<const tools::McpDeps> make_deps(
    const api::ApiClient& api_client, std::shared_ptr<mk::auth::TokenStore> token_store,
    std::shared_ptr<storage::drafts::DraftStore> draft_store,
    std::shared_ptr<RwCell<std::string>> locale,
    std::shared_ptr<RwCell<std::optional<std::string>>> default_target_org, const McpServer& server,
    std::shared_ptr<McpEvents> events) {
  auto deps = std::make_shared<tools::McpDeps>();
  // The API client is a copy marked with the "mcp" surface. The token store, draft store, locale
  // and default workspace are shared with their callers.
  deps->api_client = api_client.with_surface("mcp");
  deps->token_store = std::move(token_store);
  deps->draft_store = std::move(draft_store);
  deps->locale = std::move(locale);
  deps->default_target_org = std::move(default_target_org);
  // The registry, limiter and gate are the server's own, so the tools authenticate and rate-limit
  // against the same clients that the endpoint knows.
  deps->registry = server.client_registry();
  deps->limiter = server.rate_limiter();
  deps->gate = server.plan_gate();
  deps->events = std::move(events);
  return deps;
}

HandlerFactory handler_factory(std::shared_ptr<const tools::McpDeps> deps) {
  // Each call makes a fresh handler, and all handlers share one deps object.
  return [deps = std::move(deps)] { return std::make_unique<tools::MirekodaMcp>(deps); };
}

}  // namespace mk::mcp::server

// mcp/args.hpp: the argument records of the MCP tools and how a call's "arguments" are read.
//
// Members are matched by exact name and visited in byte order of their names; unknown members
// are skipped, null leaves an optional field absent, and the first failure gives the reader's
// message ("missing field `recording_id`", "invalid type: floating point `2.0`, expected u32").
// The records carry no defaults: the tools apply what their descriptions promise.
//
//   RecordingArgs args;
//   if (auto error = read_args(arguments, args)) return failed_arguments(*error);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mk::mcp::tools {

struct WorkspaceArgs {
  std::optional<std::string> workspace_id;
};

struct RecordingArgs {
  std::string recording_id;
  std::optional<std::string> workspace_id;
};

struct ReportArgs {
  std::string recording_id;
  std::string report_id;
  std::optional<std::string> workspace_id;
};

struct ListRecordingsArgs {
  std::optional<std::string> workspace_id;
  std::optional<std::string> folder_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
};

struct SearchArgs {
  std::string query;
  std::optional<std::string> workspace_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
};

struct TranscriptArgs {
  std::string recording_id;
  std::optional<std::string> workspace_id;
  std::optional<double> from_sec;
  std::optional<double> to_sec;
  std::optional<bool> timestamps;
};

// Reads a call's "arguments" (an object; null, as for a missing one, counts as {}; any other kind
// fails as "invalid type: ..., expected struct {Record}") into `out`. None on success, else the
// reader's message.
std::optional<std::string> read_args(const nlohmann::json& arguments, WorkspaceArgs& out);
std::optional<std::string> read_args(const nlohmann::json& arguments, RecordingArgs& out);
std::optional<std::string> read_args(const nlohmann::json& arguments, ReportArgs& out);
std::optional<std::string> read_args(const nlohmann::json& arguments, ListRecordingsArgs& out);
std::optional<std::string> read_args(const nlohmann::json& arguments, SearchArgs& out);
std::optional<std::string> read_args(const nlohmann::json& arguments, TranscriptArgs& out);

}  // namespace mk::mcp::tools

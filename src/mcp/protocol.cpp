#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

namespace mk::mcp {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kSupportedVersions = {"2024-11-05", "2025-03-26",
                                                                "2025-06-18", "2025-11-25"};

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Refusals of the transport itself, before any message is read.
constexpr int kTransportError = -32000;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a Content-Type or Accept item, without its parameters, in lower case.
std::string media_type(std::string_view item) {
  return lower(trim(item.substr(0, item.find(';'))));
}

bool is_json_content(const std::string* content_type) {
  return content_type != nullptr && media_type(*content_type) == "application/json";
}

// A missing Accept takes anything; otherwise one of its items must admit JSON.
bool accepts_json(const std::string* accept) {
  if (accept == nullptr) return true;
  std::string_view rest = *accept;
  while (true) {
    const auto comma = rest.find(',');
    const std::string type = media_type(rest.substr(0, comma));
    if (type == "application/json" || type == "application/*" || type == "*/*") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool is_supported_version(std::string_view version) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) !=
         kSupportedVersions.end();
}

std::string write(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json error_response(const json& id, int code, std::string_view message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result_response(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

HttpAnswer json_answer(int status, const json& body) {
  return {status, "application/json", write(body)};
}

bool is_valid_id(const json& id) { return id.is_string() || id.is_number(); }

// Answers one request (a message with a method and an id).
json answer_request(const json& id, const std::string& method, const json& params,
                    const RequestHead& head, ToolHandler& handler) {
  if (method == "initialize") {
    if (!params.is_object() || !params.contains("protocolVersion") ||
        !params["protocolVersion"].is_string()) {
      return error_response(id, kInvalidParams, "Invalid params: protocolVersion is required");
    }
    const auto& asked = params["protocolVersion"].get_ref<const std::string&>();
    json result = handler.get_info();
    result["protocolVersion"] =
        is_supported_version(asked) ? asked : std::string(kLatestProtocolVersion);
    return result_response(id, std::move(result));
  }
  if (method == "ping") return result_response(id, json::object());
  if (method == "tools/list") return result_response(id, json{{"tools", handler.list_tools()}});
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      return error_response(id, kInvalidParams, "Invalid params: name is required");
    }
    json arguments = json::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      if (!it->is_object()) {
        return error_response(id, kInvalidParams, "Invalid params: arguments must be an object");
      }
      arguments = *it;
    }
    CallAnswer answer =
        handler.call_tool(params["name"].get_ref<const std::string&>(), arguments, head);
    if (answer.error) return error_response(id, answer.error->code, answer.error->message);
    return result_response(id, std::move(answer.result));
  }
  return error_response(id, kMethodNotFound, "Method not found");
}

// Answers one message of the body; nothing for notifications and for the client's own responses.
std::optional<json> answer_message(const json& message, const RequestHead& head,
                                   ToolHandler& handler) {
  if (!message.is_object()) return error_response(nullptr, kInvalidRequest, "Invalid Request");
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  const json id = has_id && is_valid_id(*id_it) ? *id_it : json(nullptr);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return error_response(id, kInvalidRequest, "Invalid Request");
  }

  const auto method = message.find("method");
  if (method == message.end()) {
    // A response to a request of ours; this server sends none, so there is nothing to match.
    if (has_id && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return error_response(id, kInvalidRequest, "Invalid Request");
  }
  if (!method->is_string()) return error_response(id, kInvalidRequest, "Invalid Request");
  const auto params_it = message.find("params");
  const json params = params_it == message.end() ? json(nullptr) : *params_it;
  if (!params.is_null() && !params.is_object() && !params.is_array()) {
    return error_response(id, kInvalidRequest, "Invalid Request");
  }
  if (!has_id) return std::nullopt;  // a notification: "initialized", "cancelled", ...
  if (!is_valid_id(*id_it)) return error_response(nullptr, kInvalidRequest, "Invalid Request");

  try {
    return answer_request(id, method->get_ref<const std::string&>(), params, head, handler);
  } catch (const std::exception&) {
    return error_response(id, kInternalError, "Internal error");
  }
}

}  // namespace

const std::string* RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

HttpAnswer handle_post(const RequestHead& head, std::string_view body, ToolHandler& handler) {
  if (!is_json_content(head.header("Content-Type"))) {
    return json_answer(415, error_response(nullptr, kTransportError,
                                           "Unsupported Media Type: Content-Type must be "
                                           "application/json"));
  }
  if (!accepts_json(head.header("Accept"))) {
    return json_answer(406, error_response(nullptr, kTransportError,
                                           "Not Acceptable: the client must accept "
                                           "application/json"));
  }
  if (const auto* version = head.header("MCP-Protocol-Version");
      version != nullptr && !is_supported_version(trim(*version))) {
    return json_answer(
        400, error_response(nullptr, kTransportError, "Bad Request: Unsupported protocol version"));
  }

  json message = json::parse(body, nullptr, false);
  if (message.is_discarded()) {
    return json_answer(400, error_response(nullptr, kParseError, "Parse error"));
  }

  if (message.is_array()) {
    if (message.empty()) {
      return json_answer(400, error_response(nullptr, kInvalidRequest, "Invalid Request"));
    }
    json replies = json::array();
    for (const auto& item : message) {
      if (auto reply = answer_message(item, head, handler)) replies.push_back(std::move(*reply));
    }
    if (replies.empty()) return {202, "", ""};
    return json_answer(200, replies);
  }
  if (!message.is_object()) {
    return json_answer(400, error_response(nullptr, kInvalidRequest, "Invalid Request"));
  }
  auto reply = answer_message(message, head, handler);
  if (!reply) return {202, "", ""};
  const bool invalid = reply->contains("error") && (*reply)["error"]["code"] == kInvalidRequest;
  return json_answer(invalid ? 400 : 200, *reply);
}

}  // namespace mk::mcp

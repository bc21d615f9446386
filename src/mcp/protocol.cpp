#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "mcp/http.hpp"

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
// Refusals of the transport itself, before any message is read, and of what a batch may hold.
constexpr int kTransportError = -32000;

constexpr std::string_view kNullId = "null";
constexpr std::string_view kFirstVersionWithoutBatches = "2025-06-18";
// A batch is answered in one reply held in memory: both are bounded.
constexpr std::size_t kMaxBatchMessages = 32;
constexpr std::size_t kMaxBatchReplyBytes = std::size_t{4} << 20;
constexpr std::string_view kBatchTooLarge =
    "Server error: the batch's reply is too large; send this request on its own";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a Content-Type or Accept item, without its parameters, in lower case.
std::string media_type(std::string_view item) {
  return lower(http::trim_ows(item.substr(0, item.find(';'))));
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

// The kind of a checked JSON value, from its first byte.
enum class Kind : std::uint8_t { Invalid = 0, Null, Boolean, Number, String, Array, Object };

Kind kind_of(std::string_view value) {
  if (value.empty()) return Kind::Invalid;
  switch (value.front()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Boolean;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

// The text of a checked JSON string value.
std::string string_of(std::string_view value) {
  mk::json::Reader reader(value);
  return reader.read_string();
}

// One message of a body, read as the texts of its members (each checked JSON). Nothing of it is
// turned into a tree until a request needs its params.
struct Message {
  bool is_object = false;
  std::optional<std::string_view> id;
  std::optional<std::string_view> jsonrpc;
  std::optional<std::string_view> method;
  std::optional<std::string_view> params;
  bool has_result_or_error = false;
};

// `value` is checked JSON; a key given twice keeps its last value, as the JSON reader does.
Message read_message(std::string_view value) {
  Message message;
  if (kind_of(value) != Kind::Object) return message;
  message.is_object = true;
  mk::json::Reader reader(value);
  reader.open("a map", true, false);
  bool first = true;
  std::string key;
  while (reader.next_key(first, key)) {
    reader.colon();
    const std::string_view member = reader.read_raw_text();
    if (key == "id") {
      message.id = member;
    } else if (key == "jsonrpc") {
      message.jsonrpc = member;
    } else if (key == "method") {
      message.method = member;
    } else if (key == "params") {
      message.params = member;
    } else if (key == "result" || key == "error") {
      message.has_result_or_error = true;
    }
  }
  reader.close('{');
  return message;
}

// A reply, as compact JSON with its keys in byte order; the id is the request's own text.
struct Reply {
  std::string text;
  bool invalid_request = false;
};

Reply error_reply(std::string_view id, int code, std::string_view message) {
  std::string text = fmt::format(R"({{"error":{{"code":{},"message":)", code);
  mk::json::append_string(text, message);
  text += R"(},"id":)";
  text += id;
  text += R"(,"jsonrpc":"2.0"})";
  return {std::move(text), code == kInvalidRequest};
}

Reply result_reply(std::string_view id, const json& result) {
  std::string text = R"({"id":)";
  text += id;
  text += R"(,"jsonrpc":"2.0","result":)";
  text += write(result);
  text += '}';
  return {std::move(text), false};
}

Reply invalid_request(std::string_view id = kNullId) {
  return error_reply(id, kInvalidRequest, "Invalid Request");
}

HttpAnswer json_answer(int status, std::string body) {
  return {status, "application/json", std::move(body)};
}

bool is_valid_id(std::string_view id) {
  const Kind kind = kind_of(id);
  return kind == Kind::String || kind == Kind::Number;
}

// The params of a request as a tree (null when absent); `text` is checked JSON within the
// nesting limit, so building and dropping the tree recurses only that deep.
json params_of(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  mk::json::Reader reader(*text);
  return reader.read_raw();
}

// Answers one request (a message with a method and an id).
Reply answer_request(std::string_view id, const std::string& method, json params,
                     const RequestHead& head, ToolHandler& handler) {
  if (method == "initialize") {
    const auto asked = params.is_object() ? params.find("protocolVersion") : params.end();
    if (!params.is_object() || asked == params.end() || !asked->is_string()) {
      return error_reply(id, kInvalidParams, "Invalid params: protocolVersion is required");
    }
    const auto& version = asked->get_ref<const std::string&>();
    json result = handler.get_info();
    result["protocolVersion"] =
        is_supported_version(version) ? version : std::string(kLatestProtocolVersion);
    return result_reply(id, result);
  }
  if (method == "ping") return result_reply(id, json::object());
  if (method == "tools/list") return result_reply(id, json{{"tools", handler.list_tools()}});
  if (method == "tools/call") {
    const auto name = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name == params.end() || !name->is_string()) {
      return error_reply(id, kInvalidParams, "Invalid params: name is required");
    }
    json arguments = json::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      if (!it->is_object()) {
        return error_reply(id, kInvalidParams, "Invalid params: arguments must be an object");
      }
      arguments = std::move(*it);
    }
    CallAnswer answer = handler.call_tool(name->get_ref<const std::string&>(), arguments, head);
    if (answer.error) return error_reply(id, answer.error->code, answer.error->message);
    return result_reply(id, answer.result);
  }
  return error_reply(id, kMethodNotFound, "Method not found");
}

// What one message of the body asks for.
struct Parsed {
  std::optional<Reply> refusal;  // an invalid message's reply
  bool request = false;          // false: a notification or the client's own response
  std::string_view id;
  std::string method;
};

Parsed parse_message(const Message& message) {
  if (!message.is_object) return {.refusal = invalid_request()};
  const bool has_id = message.id.has_value();
  const std::string_view id = has_id && is_valid_id(*message.id) ? *message.id : kNullId;
  if (!message.jsonrpc || kind_of(*message.jsonrpc) != Kind::String ||
      string_of(*message.jsonrpc) != "2.0") {
    return {.refusal = invalid_request(id)};
  }
  if (!message.method) {
    // A response to a request of ours; this server sends none, so there is nothing to match.
    if (has_id && message.has_result_or_error) return {};
    return {.refusal = invalid_request(id)};
  }
  if (kind_of(*message.method) != Kind::String) return {.refusal = invalid_request(id)};
  if (message.params) {
    const Kind kind = kind_of(*message.params);
    if (kind != Kind::Null && kind != Kind::Object && kind != Kind::Array) {
      return {.refusal = invalid_request(id)};
    }
  }
  if (!has_id) return {};  // a notification: "initialized", "cancelled", ...
  if (!is_valid_id(*message.id)) return {.refusal = invalid_request()};
  return {.request = true, .id = id, .method = string_of(*message.method)};
}

// Answers one message of the body; nothing for notifications and for the client's own responses.
std::optional<Reply> answer_message(std::string_view value, const RequestHead& head,
                                    ToolHandler& handler) {
  const Message message = read_message(value);
  Parsed parsed = parse_message(message);
  if (parsed.refusal) return std::move(parsed.refusal);
  if (!parsed.request) return std::nullopt;
  try {
    return answer_request(parsed.id, parsed.method, params_of(message.params), head, handler);
  } catch (const std::exception&) {
    return error_reply(parsed.id, kInternalError, "Internal error");
  }
}

// Whether a client that names `version` may send a batch: they were dropped after 2025-03-26,
// and a client that names no version speaks that one.
bool batches_allowed(const std::string* version) {
  return version == nullptr || http::trim_ows(*version) < kFirstVersionWithoutBatches;
}

// A batch's replies in one array, the messages answered in order. Past the reply budget, the
// requests left are refused without running.
HttpAnswer answer_batch(std::string_view batch, const RequestHead& head, ToolHandler& handler) {
  std::vector<std::string_view> items;
  mk::json::Reader reader(batch);
  reader.open("a sequence", false, true);
  bool first = true;
  while (reader.next_element(first)) {
    if (items.size() == kMaxBatchMessages) {
      return json_answer(400, invalid_request().text);
    }
    items.push_back(reader.read_raw_text());
  }
  reader.close('[');
  if (items.empty()) return json_answer(400, invalid_request().text);

  std::string body = "[";
  bool any = false;
  for (const std::string_view item : items) {
    std::optional<Reply> reply;
    if (body.size() >= kMaxBatchReplyBytes) {
      const Message message = read_message(item);
      Parsed parsed = parse_message(message);
      if (parsed.refusal) {
        reply = std::move(parsed.refusal);
      } else if (parsed.request) {
        reply = error_reply(parsed.id, kTransportError, kBatchTooLarge);
      }
    } else {
      reply = answer_message(item, head, handler);
    }
    if (!reply) continue;
    if (any) body += ',';
    body += reply->text;
    any = true;
  }
  if (!any) return {202, "", ""};
  body += ']';
  return json_answer(200, std::move(body));
}

}  // namespace

const std::string* RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::iequals(key, name)) return &value;
  }
  return nullptr;
}

HttpAnswer handle_post(const RequestHead& head, std::string_view body, ToolHandler& handler) {
  if (!is_json_content(head.header("Content-Type"))) {
    return json_answer(415, error_reply(kNullId, kTransportError,
                                        "Unsupported Media Type: Content-Type must be "
                                        "application/json")
                                .text);
  }
  if (!accepts_json(head.header("Accept"))) {
    return json_answer(406, error_reply(kNullId, kTransportError,
                                        "Not Acceptable: the client must accept "
                                        "application/json")
                                .text);
  }
  const std::string* version = head.header("MCP-Protocol-Version");
  if (version != nullptr && !is_supported_version(http::trim_ows(*version))) {
    return json_answer(
        400,
        error_reply(kNullId, kTransportError, "Bad Request: Unsupported protocol version").text);
  }

  // The whole body is checked before any of it is answered: JSON, valid UTF-8, and nested no
  // deeper than the reader's limit, so that nothing later recurses over it without a bound.
  std::string_view top;
  try {
    mk::json::Reader reader(body);
    top = reader.read_raw_text();
    reader.finish();
    if (!utf8::is_valid(body)) throw mk::json::ReadFailure{};
  } catch (const mk::json::ReadFailure&) {
    return json_answer(400, error_reply(kNullId, kParseError, "Parse error").text);
  }

  try {
    if (kind_of(top) == Kind::Array) {
      if (!batches_allowed(version)) return json_answer(400, invalid_request().text);
      return answer_batch(top, head, handler);
    }
    if (kind_of(top) != Kind::Object) return json_answer(400, invalid_request().text);
    std::optional<Reply> reply = answer_message(top, head, handler);
    if (!reply) return {202, "", ""};
    return json_answer(reply->invalid_request ? 400 : 200, std::move(reply->text));
  } catch (const mk::json::ReadFailure&) {
    // Not reached: the text was checked above.
    return json_answer(400, error_reply(kNullId, kParseError, "Parse error").text);
  }
}

}  // namespace mk::mcp

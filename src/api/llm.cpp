/*
 * Talks to the backend's language-model chat: it streams an answer, fetches and clears a
 * recording's chat, and maps the chat's error bodies to the app's codes. The streamed ask wires an
 * `LlmLineReader` and the caller's `LlmStreamHandler` into the request's head and body callbacks.
 * It then sorts the outcome by whether a 2xx head had arrived before the end. History and clearing
 * encode the recording's guid into one shared path. `map_llm_error` reads the single detail item
 * found by `first_detail` and looks its key up in the chat table.
 */
#include "api/llm.hpp"

#include <array>
#include <utility>

#include "api/ids.hpp"
#include "api/organizations.hpp"
#include "api/read_reply.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"

namespace mk::api {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::api::llm";
// The history's text is logged at debug up to this many bytes; a reply that fails to parse is
// logged up to the larger bound.
constexpr std::size_t kHistoryLogBytes = 1000;
constexpr std::size_t kHistoryFailLogBytes = 2000;

struct ChatErrorRow {
  std::string_view key;
  std::string_view code;
};

// Several backend keys share "chat.provider_error". The lookup is linear and stops at the first
// row whose key matches.
constexpr std::array<ChatErrorRow, 10> kChatErrors{{
    {"chat_questions_limit_exceeded", "chat.questions_limit"},
    {"max_llm_questions_per_conference_exceeded", "chat.conference_limit"},
    {"organization_subscription_required", "subscription.org_required"},
    {"seat_required", "subscription.seat_required"},
    {"terms_of_use_not_accept", "chat.terms_required"},
    {"llm_too_many_requests", "chat.provider_busy"},
    {"llm_unknown_error", "chat.provider_error"},
    {"method_unavailable", "chat.provider_error"},
    {"llm_model_not_configured", "chat.provider_error"},
    {"llm_api_key_not_found", "chat.provider_error"},
}};

// Only these props are copied into a matched code's parameters; any other prop is dropped.
constexpr std::array<std::string_view, 3> kCopiedProps{"limit", "period_end", "max_questions"};

// A missing or non-array "info_keys" means no info key, and entries that are not text are ignored.
bool item_has_info_key(const nlohmann::json& item, std::string_view info_key) {
  const auto keys = item.find("info_keys");
  if (keys == item.end() || !keys->is_array()) return false;
  for (const auto& k : *keys) {
    if (k.is_string() && k.get_ref<const std::string&>() == info_key) return true;
  }
  return false;
}

std::string chat_path(const std::string& guid) { return "/llm/chat?guid=" + guid; }

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// ------------------------------------------------------------------------------------------------
// The streamed answer.

Result<LlmStreamEnd> llm_ask_stream(const ApiClient& client, const models::LlmAskRequest& request,
                                    const rt::CancellationToken& cancel,
                                    const LlmStreamHandler& on) {
  // The body is serialized once, so every build of the request, the resend included, sends the
  // same text.
  const std::string body = json::to_json_text(request);
  // `accepted` is shared by the head callback and the end sorting below: it tells a refused
  // question from a stream that broke.
  bool accepted = false;
  LlmLineReader reader;

  // Returning false stops the reader and with it the body. A line that is not a data line, or does
  // not parse, is skipped with true, as is every piece when no `chunk` handler is set.
  const auto on_line = [&](std::string_view line) {
    // A piece already read is not handed on once the stream is cancelled.
    if (cancel.is_cancelled()) return false;
    auto piece = parse_llm_line(line);
    if (!piece) return true;
    return on.chunk ? on.chunk(std::move(*piece)) : true;
  };
  const auto build = [&](const ApiClient& c) {
    return c.post_stream("/llm/ask-stream")
        .json_text(body)
        .cancel(cancel)
        .on_head([&](long status, const HeaderList&) {
          // A non-2xx head leaves `accepted` false, so the caller is never told about a refused
          // question. The flag also keeps `on.accepted` to a single call should a second 2xx head
          // arrive.
          if (is_success(status) && !accepted) {
            accepted = true;
            if (on.accepted) on.accepted();
          }
          return true;
        })
        .on_success_body([&](std::string_view bytes) {
          // Called before feeding, so a piece that completes no line still counts as the stream
          // being alive.
          if (on.alive) on.alive();
          return reader.feed(bytes, on_line);
        });
  };

  // A stream that breaks needs the read error itself, not the Network error it would become.
  auto sent = client.send_refreshing(build);
  if (!sent.ok()) return map_llm_error(std::move(sent).error());
  HttpResult& result = *sent;
  if (!result.ok()) {
    const TransportError& e = result.error();
    // Before acceptance, a transport failure is treated like any refused question and mapped.
    // After it, the error decides the end. For example, a connection lost after several pieces
    // gives Broken with the raw error, while a cancel gives Cancelled.
    if (!accepted) return map_llm_error(e.to_app_error());
    if (e.cancelled) return LlmStreamEnd{.kind = LlmStreamEnd::Kind::Cancelled};
    return LlmStreamEnd{.kind = LlmStreamEnd::Kind::Broken, .error = e};
  }
  // The transport completed; a status outside 2xx becomes an error here, which is then run through
  // the chat table.
  auto checked = check_response(std::move(result).response());
  if (!checked.ok()) return map_llm_error(std::move(checked).error());
  return LlmStreamEnd{.kind = LlmStreamEnd::Kind::Finished};
}

// ------------------------------------------------------------------------------------------------
// History and clearing.

Result<models::ChatHistory> llm_chat_history(const ApiClient& client, std::string_view conf_guid) {
  // The guid is checked and encoded before any send. An empty, "." or ".." guid fails here without
  // a request.
  MK_TRY(std::string guid, id_segment(conf_guid));
  const std::string path = chat_path(guid);
  MK_TRY(WholeReply reply,
         send_read_whole(client, [&path](const ApiClient& c) { return c.get(path); }));
  MK_TRY(const std::string text, reply_text(reply, "Read body error"));
  MK_LOG_DEBUG(kLog, "LLM history response ({} bytes): {}", text.size(),
               log_prefix(text, kHistoryLogBytes));
  // Parsing is done on the text that was logged, so a failure can be matched against the logged
  // prefix.
  auto history = json::read_value<models::ChatHistory>(text);
  if (!history.ok()) {
    MK_LOG_ERROR(kLog, "Parse LLM history error: {}", history.error().text());
    MK_LOG_DEBUG(kLog, "Response was: {}", log_prefix(text, kHistoryFailLogBytes));
    return AppError::internal("Parse error: " + history.error().text());
  }
  return std::move(history).value();
}

Status llm_clear_chat(const ApiClient& client, std::string_view conf_guid) {
  MK_TRY(std::string guid, id_segment(conf_guid));
  const std::string path = chat_path(guid);
  // Only the head is awaited; whatever the backend writes in the body of a delete is ignored.
  auto response = send_unread(client, [&path](const ApiClient& c) { return c.delete_(path); });
  if (!response.ok()) return map_llm_error(std::move(response).error());
  return ok_status();
}

// ------------------------------------------------------------------------------------------------
// Chat errors.

std::optional<nlohmann::json> first_detail(std::string_view body) {
  // Parsing without exceptions returns a discarded value for malformed JSON, which is refused here
  // like a non-object.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto detail = doc.find("detail");
  if (detail == doc.end() || !detail->is_array()) return std::nullopt;
  // Items that are not objects, or lack a text "key", are passed over. For detail `["x",
  // {"msg":"m"}, {"key":"seat_required"}]` the third item is returned.
  for (auto& item : *detail) {
    if (!item.is_object()) continue;
    const auto key = item.find("key");
    if (key != item.end() && key->is_string()) return std::move(item);
  }
  return std::nullopt;
}

bool has_info_key(std::string_view body, std::string_view info_key) {
  const auto item = first_detail(body);
  return item && item_has_info_key(*item, info_key);
}

AppError map_llm_error(AppError error) {
  // Only "api.http_error" carries the body that holds the backend's business key.
  if (error.kind() != AppError::Kind::Api || error.api_code().code() != "api.http_error") {
    return error;
  }
  const auto& params = error.api_code().params();
  const auto body = params.find("body");
  if (body == params.end()) return error;
  // The key, its props and its info keys all come from the one item that names the key.
  const auto item = first_detail(body->second);
  if (!item) return error;
  // `at` cannot throw here: `first_detail` only returns items whose "key" is text.
  const std::string& key = item->at("key").get_ref<const std::string&>();

  // This key is handled before the table because its code depends on the item's info keys, not on
  // the key alone.
  if (key == "feature_not_available") {
    return AppError::api(item_has_info_key(*item, "promo")
                             ? ApiErrorCode("chat.promo_locked")
                             : ApiErrorCode("subscription.feature_not_available"));
  }
  for (const ChatErrorRow& row : kChatErrors) {
    if (key != row.key) continue;
    ApiErrorCode code{std::string(row.code)};
    const auto props = item->find("props");
    if (props != item->end() && props->is_object()) {
      for (std::string_view name : kCopiedProps) {
        const auto value = props->find(std::string(name));
        if (value == props->end()) continue;
        // Numbers keep their JSON text and strings their value. For props `{"limit": 20,
        // "max_questions": "5"}` the parameters are limit "20" and max_questions "5". Booleans,
        // nulls and objects are not copied.
        if (value->is_number()) {
          code.with_param(std::string(name), value->dump());
        } else if (value->is_string()) {
          code.with_param(std::string(name), value->get<std::string>());
        }
      }
    }
    return AppError::api(std::move(code));
  }
  // A key found neither above nor in the table leaves the error exactly as it came.
  return error;
}

}  // namespace mk::api

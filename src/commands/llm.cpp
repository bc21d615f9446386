// The page's commands of the chat about a recording: the streamed answer, the history, clearing.
#include "commands/llm.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/llm.hpp"
#include "commands/table.hpp"
#include "core/logging.hpp"
#include "rt/busy.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace llm {

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::commands::conferences";
// Lifetime given to the busy entry, 900 s (15 min); each `alive` signal calls `touch` on the
// entry.
constexpr auto kStreamTtl = std::chrono::seconds(900);

}  // namespace

Answer ask(Call& call, const Emit& emit, std::string conf_id, std::string question, bool regenerate,
           std::string request_id) {
  MK_TRY(auto state, call.state());

  // `conf_id` is copied, not moved, because the chunk events and the cancel log still use it.
  const api::models::LlmAskRequest request{
      .guid = conf_id, .question = std::move(question), .mode = "ask", .regenerate = regenerate};
  // The same token goes to both the busy entry and the stream, so whatever cancels the entry is
  // seen by `on.chunk` and by the stream.
  rt::CancellationToken token;
  // Made only once the backend took the question, so sign-out never sees a refused one.
  std::optional<busy::BusyGuard> guard;

  api::LlmStreamHandler on;
  on.accepted = [&] {
    guard.emplace(
        busy::BusyGuard::begin(state->busy_registry, busy::BusyKind::LlmStream, kStreamTtl, token));
  };
  // An answer that keeps arriving is alive however long it runs.
  on.alive = [&] {
    if (guard) guard->touch();
  };
  // Returns false only after cancellation. Every other piece returns true, whether or not its emit
  // succeeded.
  on.chunk = [&](api::models::LlmChunkEvent piece) {
    // Nothing of the chat reaches the page once sign-out has cancelled it.
    if (token.is_cancelled()) return false;
    // Each event repeats `request_id` and `conf_id`, so the page can tell which question and
    // recording a piece belongs to.
    const api::models::LlmStreamEvent event{.request_id = request_id,
                                            .conf_id = conf_id,
                                            .text = std::move(piece.text),
                                            .done = piece.done,
                                            .type = std::move(piece.type),
                                            .name = std::move(piece.name),
                                            .args = std::move(piece.args),
                                            .content = std::move(piece.content),
                                            .context_usage = piece.context_usage};
    try {
      emit("llm-chunk", json::write_record(event));
    } catch (...) {
      // A failed emit loses this piece only.
    }
    return true;
  };

  // A failed result, a question the backend refused, returns here, and the guard, if made, ends as
  // it leaves scope.
  auto end = api::llm_ask_stream(*state->api_client, request, token, on);
  if (!end.ok()) return std::move(end).error();
  Answer answer = nullptr;
  switch (end->kind) {
    case api::LlmStreamEnd::Kind::Finished:
      break;
    case api::LlmStreamEnd::Kind::Cancelled:
      MK_LOG_INFO(kLog, "llm stream for {} cancelled by logout", conf_id);
      break;
    // This is the only ending that answers with an error: the transport flags pick the network
    // error, while `Finished` and `Cancelled` both answer null.
    case api::LlmStreamEnd::Kind::Broken: {
      const api::TransportError& e = *end->error;
      MK_LOG_WARN(kLog, "llm stream broken (timeout={} connect={} request={}): {}", e.timed_out,
                  e.connecting, e.request, e.chain());
      answer = AppError::http_transport(e.connecting, e.timed_out);
      break;
    }
  }
  // The entry ends before the page hears the outcome.
  guard.reset();
  return answer;
}

}  // namespace llm

namespace {

// Supplies the sink that the header leaves open. It sends every event only to the "main" window,
// with the payload's key order kept.
Answer llm_ask(Call& call) {
  return llm::Ask::run_with(
      call, llm::Emit([&call](std::string_view event, const nlohmann::ordered_json& payload) {
        call.app().emit_ordered_to("main", std::string(event), payload);
      }));
}

// Returns the backend's chat history for `conf_id` as a record, with no changes.
Returns<api::models::ChatHistory> llm_history(Call& call, std::string conf_id) {
  MK_TRY(auto state, call.state());
  MK_TRY(api::models::ChatHistory history, api::llm_chat_history(*state->api_client, conf_id));
  return answer_record(history);
}

// Only success answers null; the backend's error for the clear is passed on as it came.
Answer llm_clear(Call& call, std::string conf_id) {
  MK_TRY(auto state, call.state());
  if (Status cleared = api::llm_clear_chat(*state->api_client, conf_id); !cleared.ok()) {
    return std::move(cleared).error();
  }
  return nullptr;
}

// `llm_ask` is bound through `Ask::binding` rather than `bind`, because its body also needs the
// event sink that `llm_ask` supplies.
const CommandRow kLlmRows[] = {
    {.name = "llm_ask", .mode = Mode::Task, .handler = llm::Ask::binding(&llm_ask)},
    {.name = "llm_history", .mode = Mode::Task, .handler = bind<llm_history, "confId">},
    {.name = "llm_clear", .mode = Mode::Task, .handler = bind<llm_clear, "confId">},
};

}  // namespace

// The span views the static row array, so it outlives every caller.
std::span<const CommandRow> llm_rows() { return kLlmRows; }

}  // namespace mk::commands

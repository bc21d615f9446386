/*
 * Implements the call layer's runtime part: the refusal texts, how an `Answer` is read and
 * delivered, the shell-backed `Injector`, and `Call`'s lookups. An `Answer` stores one of four
 * variant alternatives: 0 value, 1 `AppError`, 2 `Refusal`, 3 `JsonText`. `value`, `value_text`
 * and `send` all branch on that index. `Call::state` and `Call::handle` ask the `Injector` and
 * turn a null into a `Refusal` naming the key, so `MK_TRY` in a handler stops the call there.
 */
#include "commands/call.hpp"

#include <fmt/format.h>

#include "calldetect/calldetect.hpp"
#include "core/crash.hpp"
#include "shell/application.hpp"
#include "state/app_state.hpp"

namespace mk::commands {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

Answer Answer::json_text(std::string json) { return Answer(JsonText{std::move(json)}); }

const nlohmann::ordered_json& Answer::value() const {
  // Callers must check `is_value` first. On an error or refusal, `std::get<0>` throws
  // `bad_variant_access`.
  if (v_.index() != 3) return std::get<0>(v_);
  // Text is parsed once, then cached in the mutable `parsed_`. Example: after
  // `json_text("[1,2]")`, the first `value()` parses, and later calls return the same tree.
  if (!parsed_) parsed_ = nlohmann::ordered_json::parse(std::get<3>(v_).text);
  return *parsed_;
}

std::string Answer::value_text() const {
  // The text given to `json_text` is returned verbatim, with no re-serialization.
  if (v_.index() == 3) return std::get<3>(v_).text;
  return json::dump_compact(std::get<0>(v_));
}

// `send` consumes the answer, moving the value or text out of the variant.
void Answer::send(const shell::Reply& reply) && {
  switch (v_.index()) {
    case 0:
      reply.resolve(std::get<0>(std::move(v_)));
      break;
    case 3:
      reply.resolve_text(std::get<3>(std::move(v_)).text);
      break;
    case 1:
      // The error object keeps its ascending key order: code, kind, message, params.
      reply.reject(std::get<1>(v_).to_json());
      break;
    default:
      // Index 2, a refusal, rejects with a JSON string, not an object.
      reply.reject(nlohmann::ordered_json(std::get<2>(std::move(v_)).text));
      break;
  }
}

Injector Injector::from_shell() {
  return Injector{
      .app_state = [](shell::Application* app) -> std::shared_ptr<AppState> {
        // A null application gives a null state, which `Call::state` turns into a refusal.
        return app ? app->state<AppState>() : nullptr;
      },
      .call_detector =
          [](shell::Application* app) -> std::shared_ptr<calldetect::CallDetectorHandle> {
        return app ? app->state<calldetect::CallDetectorHandle>() : nullptr;
      },
  };
}

const nlohmann::json* Call::find(std::string_view key) const {
  // `std::get` throws if the payload is bytes. `arg` checks `has_bytes` before calling this.
  const auto& value = std::get<nlohmann::json>(payload_);
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Decoded<std::shared_ptr<AppState>> Call::state() const {
  auto state = injector_.app_state ? injector_.app_state(app_) : nullptr;
  // Example: "state not managed for field `state` on command `auth_logout`. You must call
  // `.manage()` before using this command".
  if (!state) return Refusal{state_not_managed_text("state", name_)};
  return state;
}

Decoded<std::shared_ptr<calldetect::CallDetectorHandle>> Call::handle() const {
  auto handle = injector_.call_detector ? injector_.call_detector(app_) : nullptr;
  if (!handle) return Refusal{state_not_managed_text("handle", name_)};
  return handle;
}

shell::Application& Call::app() const {
  // A missing application aborts through `panic` rather than refusing, because a delivered call
  // always has one.
  if (app_ == nullptr) crash::panic(fmt::format("command {} called without an application", name_));
  return *app_;
}

}  // namespace mk::commands

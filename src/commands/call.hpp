// commands/call.hpp: what a command handler receives and returns, the one argument decoder, and
// the binding that ties a handler's parameters to the page's argument keys.
//
// A command is a row of the table (commands/table.hpp): its exact name, whether it is answered
// at once on the main thread or run as a task on the blocking pool, and its handler bound to the
// keys of its page arguments. The handler's signature gives each argument's type, the row gives
// each key once; the binding decodes them in declaration order before the body runs, and the
// same binding describes them for the pages (commands/contract.hpp):
//
//   Answer busy_end(Call& call, std::uint64_t id) {    // refused: "invalid args `id` for ..."
//     MK_TRY(auto state, call.state());                  // refused: "state not managed for ..."
//     state->busy_registry->end(id);
//     return nullptr;
//   }
//   {.name = "busy_end", .mode = Mode::AtOnce, .handler = bind<busy_end, "id">},
//
// Parameters are obtained in declaration order, page arguments and injected values alike: an
// injected value that must be had before the page arguments is a parameter of its own
// (`std::shared_ptr<AppState>` under "state", `std::shared_ptr<CallDetectorHandle>` under
// "handle"); one obtained in the body comes after them all. A handler that answers a record
// returns `Returns<T>` (made by `answer_record`), so the description names the answer too.
//
// The page tells the outcomes apart by shape: a value resolves the call; a handler's `AppError`
// rejects it with the error's JSON object; a `Refusal` (a parameter that could not be obtained)
// rejects it with a JSON string, and the handler went no further.
//
// A value is an `nlohmann::ordered_json`, and its object keys reach the page in the order it
// holds them: a record written with `json::write_record` keeps its declaration order. Build
// other objects in the order the page should see. (A plain `nlohmann::json` sorts its keys; pass
// it on only for values without objects, or where ascending order is the order wanted.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/command.hpp"

namespace mk {
class AppState;
}
namespace mk::calldetect {
class CallDetectorHandle;
}
namespace mk::shell {
class Application;
}
namespace mk::rt {
class Executor;
}

namespace mk::commands {

// A call that never reached its handler: the text the page receives as a JSON string.
struct Refusal {
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
// "command {command} missing required key {key}".
std::string missing_key_detail(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// "state not managed for field `{key}` on command `{command}`. You must call `.manage()` before
// using this command".
std::string state_not_managed_text(std::string_view key, std::string_view command);

// Decoded<T>: a parameter obtained, or the refusal that stops the call. Works with MK_TRY inside a
// handler that returns `Answer`.
template <class T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
  Decoded(Refusal refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Refusal& error() const& { return std::get<1>(v_); }
  Refusal&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Refusal> v_;
};

// Answer: what a handler returns: its value, its error, or a refusal.
class [[nodiscard]] Answer {
 public:
  Answer(nlohmann::ordered_json value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Answer(std::nullptr_t) : v_(std::in_place_index<0>, nullptr) {}                         // NOLINT
  Answer(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}                // NOLINT
  Answer(Refusal refusal) : v_(std::in_place_index<2>, std::move(refusal)) {}             // NOLINT

  // A value already written as compact JSON text (one well-formed value): a big answer (a long
  // transcript, a page of recordings) reaches the page without a tree and without a second parse.
  static Answer json_text(std::string json);

  bool is_value() const { return v_.index() == 0 || v_.index() == 3; }
  bool is_error() const { return v_.index() == 1; }
  bool is_refusal() const { return v_.index() == 2; }
  // True for an answer made by `json_text`.
  bool is_text() const { return v_.index() == 3; }
  // The value; an answer made by `json_text` is parsed on first use (tests look inside).
  const nlohmann::ordered_json& value() const;
  const AppError& error() const { return std::get<1>(v_); }
  const Refusal& refusal() const { return std::get<2>(v_); }
  // The value as compact JSON text (the text given to `json_text` as it is).
  std::string value_text() const;

  // Resolves with the value, or rejects with the error's JSON object or the refusal's text.
  void send(const shell::Reply& reply) &&;

 private:
  struct JsonText {
    std::string text;
  };
  explicit Answer(JsonText text) : v_(std::in_place_index<3>, std::move(text)) {}

  std::variant<nlohmann::ordered_json, AppError, Refusal, JsonText> v_;
  mutable std::optional<nlohmann::ordered_json> parsed_;  // of a JsonText, once asked for
};

template <class T>
class Returns;

// The record (anything with a codec, core/json.hpp) as the answer, written straight to text:
// the same bytes as answering `json::write_record(value)`.
template <class T>
Returns<T> answer_record(const T& value);

// Returns<T>: what a handler that answers a record T returns: that record (by `answer_record`),
// an error or a refusal. The binding reads T from the handler's signature and describes the
// answer with T's codec.
template <class T>
class [[nodiscard]] Returns : public Answer {
 public:
  Returns(AppError error) : Answer(std::move(error)) {}     // NOLINT
  Returns(Refusal refusal) : Answer(std::move(refusal)) {}  // NOLINT

 private:
  template <class U>
  friend Returns<U> answer_record(const U& value);
  explicit Returns(Answer answer) : Answer(std::move(answer)) {}
};

template <class T>
Returns<T> answer_record(const T& value) {
  return Returns<T>(Answer::json_text(json::to_json_text(value)));
}

// ArgDecoder<T>: reads one page argument's JSON value into T. Returns the reader's description of
// a mismatch ("invalid type: ...", "invalid value: ...", "missing field `x`", "unknown variant
// `x`, ..."), or nothing on success; `describe` says what it takes, in the terms of
// `json::describe`. The default reads through the strict record reader (core/json.hpp), so every
// type it knows (texts, flags, integers with their ranges, lists, MK_RECORD records, MK_ENUM
// enumerations, any JSON value) is an argument kind. Specialize it for a type the reader does not
// know, in the file that uses it, with both functions.
template <class T>
struct ArgDecoder {
  static std::optional<std::string> decode(const nlohmann::json& value, T& out) {
    auto read =
        json::read_value<T>(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!read.ok()) return read.error().message;
    out = std::move(read).value();
    return std::nullopt;
  }
  static nlohmann::ordered_json describe(json::Definitions& defs) {
    return json::describe<T>(defs);
  }
};

// An optional argument: null is none; any other value is read as the inner kind.
template <class T>
struct ArgDecoder<std::optional<T>> {
  static std::optional<std::string> decode(const nlohmann::json& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T inner{};
    if (auto failed = ArgDecoder<T>::decode(value, inner)) return failed;
    out = std::move(inner);
    return std::nullopt;
  }
  static nlohmann::ordered_json describe(json::Definitions& defs) {
    return {{"kind", "optional"}, {"of", ArgDecoder<T>::describe(defs)}};
  }
};

// Where the injected values come from: the shell's state manager in the program, fakes in tests.
// Each function returns null when no value of its type is registered.
struct Injector {
  std::function<std::shared_ptr<AppState>(shell::Application*)> app_state;
  std::function<std::shared_ptr<calldetect::CallDetectorHandle>(shell::Application*)> call_detector;

  // Both looked up in the calling application's state manager.
  static Injector from_shell();
};

// Call: one call of one command, as its handler sees it. Used by one thread at a time.
class Call {
 public:
  Call(std::string name, shell::Payload payload, shell::Application* app, const Injector& injector,
       rt::Executor& executor)
      : name_(std::move(name)),
        payload_(std::move(payload)),
        app_(app),
        injector_(injector),
        executor_(executor) {}

  const std::string& name() const { return name_; }

  // The page argument under `key` (camelCase), decoded as T. Absent, it is none for an optional
  // T and refused for any other. Keys the handler does not ask for are ignored. Handlers get their
  // arguments from their binding, which calls this.
  template <class T>
  Decoded<T> arg(std::string_view key) const;

  // The shared AppState (key "state"); refused while none is registered.
  Decoded<std::shared_ptr<AppState>> state() const;
  // The call detector's handle (key "handle"); refused while none is registered.
  Decoded<std::shared_ptr<calldetect::CallDetectorHandle>> handle() const;
  // The shell's application handle; cannot fail. Every call the shell delivers has one.
  shell::Application& app() const;
  // Where the handler may start further background work.
  rt::Executor& executor() const { return executor_; }

 private:
  // The payload's value under `key`; nullptr when absent (or the payload is not an object).
  const nlohmann::json* find(std::string_view key) const;
  bool has_bytes() const { return std::holds_alternative<shell::Bytes>(payload_); }
  Refusal refuse(std::string_view key, std::string_view detail) const {
    return Refusal{invalid_args_text(key, name_, detail)};
  }

  std::string name_;
  shell::Payload payload_;
  shell::Application* app_;
  const Injector& injector_;
  rt::Executor& executor_;
};

template <class T>
Decoded<T> Call::arg(std::string_view key) const {
  if (has_bytes()) return refuse(key, bytes_payload_detail(name_, key));
  const nlohmann::json* value = find(key);
  if (value == nullptr) {
    if constexpr (json::kIsOptional<T>) {
      return T{};
    } else {
      return refuse(key, missing_key_detail(name_, key));
    }
  }
  T out{};
  if (auto failed = ArgDecoder<T>::decode(*value, out)) return refuse(key, *failed);
  return out;
}

// The table's row.
enum class Mode : std::uint8_t {
  Invalid = 0,
  AtOnce,  // on the main thread, answered before the dispatcher returns
  Task,    // on the blocking pool; the dispatcher returns at once
};

// Binding: a handler bound to its argument keys, as a row holds it. Made by `bind`.
struct Binding {
  // Obtains the parameters and runs the body.
  Answer (*run)(Call& call) = nullptr;
  // The refusal of the first page argument that does not decode, or nothing; injected values are
  // not looked at and the body does not run.
  std::optional<Refusal> (*check)(const Call& call) = nullptr;
  // {"args": [{"key": "orgGuid", "type": <json::describe>}, ...], "answer": <type or null>};
  // a null answer is one the description does not know.
  nlohmann::ordered_json (*describe)(json::Definitions& defs) = nullptr;

  Answer operator()(Call& call) const { return run(call); }
};

struct CommandRow {
  std::string_view name;  // exactly as the page sends it
  Mode mode = Mode::Invalid;
  Binding handler;
};

// ArgKey: a page argument's key as a template argument (`bind<f, "orgGuid">`).
template <std::size_t N>
struct ArgKey {
  consteval ArgKey(const char (&text)[N]) {  // NOLINT: made from a literal
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N] = {};
};

namespace detail {

// The values the dispatcher injects, by type.
template <class T>
inline constexpr bool kInjected = false;
template <>
inline constexpr bool kInjected<std::shared_ptr<AppState>> = true;
template <>
inline constexpr bool kInjected<std::shared_ptr<calldetect::CallDetectorHandle>> = true;

template <class F>
struct HandlerSignature;
template <class R, class... P>
struct HandlerSignature<R (*)(Call&, P...)> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<P>...>;
};

// Which parameters are injected.
template <class Params>
struct ParamKinds;
template <class... P>
struct ParamKinds<std::tuple<P...>> {
  static constexpr std::array<bool, sizeof...(P)> kIsInjected = {kInjected<P>...};
  static constexpr std::size_t kInjectedCount = (std::size_t{0} + ... + (kInjected<P> ? 1 : 0));
};

template <class R>
struct AnswerDescription {
  static nlohmann::ordered_json describe(json::Definitions&) { return nullptr; }
};
template <class T>
struct AnswerDescription<Returns<T>> {
  static nlohmann::ordered_json describe(json::Definitions& defs) {
    return json::describe<T>(defs);
  }
};

}  // namespace detail

// Bound<Body, Keys...>: the body `Answer Body(Call&, Lead..., P...)` with its page arguments
// under `Keys` in order. Parameters of an injected type take no key. `Lead` values are given by
// the caller of `run_with` (an event sink, say); a row's body has none and is bound with `bind`.
template <auto Body, ArgKey... Keys>
class Bound {
  using Signature = detail::HandlerSignature<decltype(Body)>;
  using Params = typename Signature::Params;
  static constexpr std::size_t kArity = std::tuple_size_v<Params>;

  static constexpr auto kIsInjected = detail::ParamKinds<Params>::kIsInjected;
  static constexpr std::size_t kInjectedCount = detail::ParamKinds<Params>::kInjectedCount;
  static_assert(kArity >= sizeof...(Keys) + kInjectedCount,
                "the body takes fewer page arguments than the row names keys");
  static constexpr std::size_t kLeads = kArity - sizeof...(Keys) - kInjectedCount;
  static constexpr std::array<std::string_view, sizeof...(Keys)> kKeys = {Keys.view()...};

  // The key of parameter I (a page argument).
  static constexpr std::string_view key_of(std::size_t param) {
    std::size_t k = 0;
    for (std::size_t i = kLeads; i < param; ++i) k += kIsInjected[i] ? 0 : 1;
    return kKeys[k];
  }

  template <std::size_t I>
  using Param = std::tuple_element_t<I, Params>;

  template <std::size_t I>
  static Decoded<Param<I>> obtain(const Call& call) {
    if constexpr (std::is_same_v<Param<I>, std::shared_ptr<AppState>>) {
      return call.state();
    } else if constexpr (std::is_same_v<Param<I>,
                                        std::shared_ptr<calldetect::CallDetectorHandle>>) {
      return call.handle();
    } else {
      return call.arg<Param<I>>(key_of(I));
    }
  }

 public:
  // Obtains the parameters in declaration order and runs the body, or answers the first refusal.
  template <class... Lead>
  static Answer run_with(Call& call, Lead&&... lead) {
    static_assert(sizeof...(Lead) == kLeads, "the body takes other leading values");
    return [&]<std::size_t... I>(std::index_sequence<I...>)->Answer {
      std::tuple<std::optional<Param<kLeads + I>>...> got;
      std::optional<Refusal> refused;
      [[maybe_unused]] auto take = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (refused) return;
        Decoded<Param<kLeads + J>> d = obtain<kLeads + J>(call);
        if (d.ok()) {
          std::get<J>(got).emplace(std::move(d).value());
        } else {
          refused = std::move(d).error();
        }
      };
      (take(std::integral_constant<std::size_t, I>{}), ...);
      if (refused) return std::move(*refused);
      return Body(call, std::forward<Lead>(lead)..., std::move(*std::get<I>(got))...);
    }
    (std::make_index_sequence<kArity - kLeads>{});
  }

  static Answer run(Call& call) { return run_with(call); }

  static std::optional<Refusal> check(const Call& call) {
    std::optional<Refusal> refused;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      [[maybe_unused]] auto take = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if constexpr (!detail::kInjected<Param<J>>) {
          if (refused) return;
          Decoded<Param<J>> d = call.arg<Param<J>>(key_of(J));
          if (!d.ok()) refused = std::move(d).error();
        }
      };
      (take(std::integral_constant<std::size_t, kLeads + I>{}), ...);
    }
    (std::make_index_sequence<kArity - kLeads>{});
    return refused;
  }

  static nlohmann::ordered_json describe(json::Definitions& defs) {
    auto args = nlohmann::ordered_json::array();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      [[maybe_unused]] auto add = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if constexpr (!detail::kInjected<Param<J>>) {
          args.push_back({{"key", key_of(J)}, {"type", ArgDecoder<Param<J>>::describe(defs)}});
        }
      };
      (add(std::integral_constant<std::size_t, kLeads + I>{}), ...);
    }
    (std::make_index_sequence<kArity - kLeads>{});
    return {{"args", std::move(args)},
            {"answer", detail::AnswerDescription<typename Signature::Result>::describe(defs)}};
  }

  // The row's binding with another way to run the body (one that supplies its leading values).
  static constexpr Binding binding(Answer (*run)(Call&)) { return {run, &check, &describe}; }
};

// The row's handler: `Body(Call&, P...)` with its page arguments under `Keys`.
template <auto Body, ArgKey... Keys>
inline constexpr Binding bind = Bound<Body, Keys...>::binding(&Bound<Body, Keys...>::run);

}  // namespace mk::commands

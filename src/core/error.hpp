// core/error.hpp: the one error type of the system and the Result that carries it.
//
// Every fallible operation returns `Result<T>`: a value or an `AppError`. Errors are plain values
// that own their data and are moved from thread to thread; nothing here locks. Library exceptions
// are caught where they arise and turned into an `AppError` with `AppError::io` / `AppError::json`.
//
//   Result<Config> load(const fs::path& p) {
//     MK_TRY(std::string text, read_all(p));
//     if (text.empty()) return AppError::internal("empty config");
//     return parse(text);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace mk {

enum class NetworkErrorKind : std::uint8_t { Timeout, ConnectTimeout, NoConnection, Other };

std::string_view network_kind_name(NetworkErrorKind kind);

// ApiErrorCode: a lower-case dotted error code with named text parameters.
// Built as the code, then one parameter at a time; a repeated key replaces the old value.
class ApiErrorCode {
 public:
  using Params = std::unordered_map<std::string, std::string>;

  explicit ApiErrorCode(std::string code) : code_(std::move(code)) {}

  ApiErrorCode with_param(std::string key, std::string value) &&;
  ApiErrorCode& with_param(std::string key, std::string value) &;

  const std::string& code() const { return code_; }
  const Params& params() const { return params_; }

  // ApiErrorCode { code: "x", params: {"k": "v"} }
  std::string debug() const;

  friend bool operator==(const ApiErrorCode&, const ApiErrorCode&) = default;

 private:
  std::string code_;
  Params params_;
};

// The longest "body" parameter the page receives, in bytes (16 KiB); a longer one is cut at the
// last whole character that fits.
inline constexpr std::size_t kPageBodyCapBytes = 16384;

// `body` as the page may receive it: bytes that are not UTF-8 become U+FFFD, then the text is cut
// to at most `kPageBodyCapBytes` bytes on a character boundary.
std::string page_body_text(std::string_view body);

// AppError: the failure value of every command, backend call, store and the recorder.
class [[nodiscard]] AppError {
 public:
  // The order is part of the contract (it is the order of the variants in the error table).
  enum class Kind : std::uint8_t {
    Unauthorized,
    Network,
    RateLimited,
    Api,
    Audio,
    FileTooLarge,
    DurationExceeded,
    PermissionDenied,
    Internal,
  };

  // Factories, one per variant.
  static AppError unauthorized() { return AppError(Kind::Unauthorized, std::monostate{}); }
  static AppError network(NetworkErrorKind kind) { return AppError(Kind::Network, kind); }
  static AppError rate_limited(std::uint64_t retry_after_secs) {
    return AppError(Kind::RateLimited, retry_after_secs);
  }
  static AppError api(ApiErrorCode code) { return AppError(Kind::Api, std::move(code)); }
  static AppError audio(std::string text) { return AppError(Kind::Audio, std::move(text)); }
  static AppError file_too_large() { return AppError(Kind::FileTooLarge, std::monostate{}); }
  static AppError duration_exceeded() { return AppError(Kind::DurationExceeded, std::monostate{}); }
  static AppError permission_denied(std::string text) {
    return AppError(Kind::PermissionDenied, std::move(text));
  }
  static AppError internal(std::string text) { return AppError(Kind::Internal, std::move(text)); }

  // `Api` with the code "cancelled": what an operation stopped by cancellation reports.
  static AppError cancelled();

  // Conversions from lower-level errors.
  // "IO error: {}" with the operating system's text.
  static AppError io(std::string_view what);
  static AppError io(const std::error_code& ec) { return io(ec.message()); }
  // "JSON error: {}" with the JSON library's text.
  static AppError json(std::string_view what);
  // An HTTP client error, classified by where it arose and whether a time-out caused it.
  static AppError http_transport(bool while_connecting, bool timed_out);

  Kind kind() const { return kind_; }
  std::string_view kind_name() const;

  // Accessors; each requires the matching kind.
  NetworkErrorKind network_kind() const { return std::get<NetworkErrorKind>(data_); }
  std::uint64_t retry_after_secs() const { return std::get<std::uint64_t>(data_); }
  const ApiErrorCode& api_code() const { return std::get<ApiErrorCode>(data_); }
  // The text of Audio, PermissionDenied and Internal.
  const std::string& text() const { return std::get<std::string>(data_); }

  // The text form: "Network error: Timeout", "Rate limited, retry after 30s", ...
  std::string message() const;
  // The diagnostic form used in log lines: Network(Timeout), Api(ApiErrorCode { ... }), ...
  std::string debug() const;
  // The page's code: "auth.unauthorized", "network.timeout", the Api code, ...
  std::string code() const;
  // {"code", "kind", "message", "params"}, keys sorted, every parameter a string. This is the one
  // place the page's error object is made: an error body (the "body" parameter) goes in as valid
  // UTF-8 and at most `kPageBodyCapBytes` long, in "params" and in "message" alike.
  nlohmann::json to_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  using Data =
      std::variant<std::monostate, NetworkErrorKind, std::uint64_t, ApiErrorCode, std::string>;
  AppError(Kind kind, Data data) : kind_(kind), data_(std::move(data)) {}

  Kind kind_;
  Data data_;
};

// Predicates: callers branch on these, never on message text.
inline bool is_unauthorized(const AppError& e) { return e.kind() == AppError::Kind::Unauthorized; }
inline bool is_network(const AppError& e) { return e.kind() == AppError::Kind::Network; }
inline bool is_rate_limited(const AppError& e) { return e.kind() == AppError::Kind::RateLimited; }
bool is_api_code(const AppError& e, std::string_view code);
inline bool is_cancelled(const AppError& e) { return is_api_code(e, "cancelled"); }

// A text written as the diagnostic form writes it: in double quotes, with \" \\ \n \r \t \0 and
// \u{hex} for other control characters.
std::string debug_quote(std::string_view text);

// At most the first `kQuotedPrefixBytes` bytes of `text`, cut between characters: what a refusal
// quotes of the value it refuses, so that the message stays short whatever the value's size.
inline constexpr std::size_t kQuotedPrefixBytes = 64;
std::string_view quoted_prefix(std::string_view text);
// `debug_quote` of `quoted_prefix(text)`, followed by "…" when the text was cut.
std::string debug_quote_prefix(std::string_view text);
// `quoted_prefix(text)` between backticks, followed by "…" when the text was cut.
std::string backtick_quote_prefix(std::string_view text);

// The system's description of a system or file-system error followed by its number, as
// "Not a directory (os error 20)"; an error of another category gives its message alone.
std::string os_error_text(const std::error_code& ec);

// Result<T>: a value or an AppError. Use `ok()` before `value()`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const AppError& error() const& { return std::get<1>(v_); }
  AppError&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, AppError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  const AppError& error() const& { return error_; }
  AppError&& error() && { return std::move(error_); }

 private:
  AppError error_ = AppError::internal("");
  bool ok_ = true;
};

using Status = Result<void>;
inline Status ok_status() { return {}; }

}  // namespace mk

// MK_TRY(decl, expr): evaluates `expr` (a Result); on error returns the error from the enclosing
// function, else binds the value to `decl` (`auto x`, `std::string s`, or an existing lvalue).
// MK_TRY_STATUS(expr): the same for a Result<void>.
// Traps: both expand to several statements, so never use them as the body of an unbraced `if`;
// a lambda that uses them needs an explicit Result<...> return type; `decl` may not contain a
// top-level comma (wrap a structured binding's type in a using-alias instead).
#define MK_TRY_CONCAT_INNER_(a, b) a##b
#define MK_TRY_CONCAT_(a, b) MK_TRY_CONCAT_INNER_(a, b)
#define MK_TRY_IMPL_(tmp, decl, expr)           \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define MK_TRY(decl, expr) MK_TRY_IMPL_(MK_TRY_CONCAT_(mk_try_tmp_, __LINE__), decl, expr)
#define MK_TRY_STATUS(expr)                                             \
  do {                                                                  \
    auto mk_try_status_ = (expr);                                       \
    if (!mk_try_status_.ok()) return std::move(mk_try_status_).error(); \
  } while (0)

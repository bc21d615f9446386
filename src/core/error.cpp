/*
 * Builds the text forms of errors: message() for people, debug() for log lines, code() for the
 * page, and to_json(), which combines all three into the page's error object. The quoting helpers
 * escape control characters and cut long values at a UTF-8 character boundary, and debug_quote
 * serves both ApiErrorCode::debug and AppError::debug. The accessors used here call std::get on
 * the error's variant, so each branch reads only the alternative that its kind's factory stored.
 */
#include "core/error.hpp"

#include <map>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace mk {

std::string_view network_kind_name(NetworkErrorKind kind) {
  switch (kind) {
    case NetworkErrorKind::Timeout:
      return "Timeout";
    case NetworkErrorKind::ConnectTimeout:
      return "ConnectTimeout";
    case NetworkErrorKind::NoConnection:
      return "NoConnection";
    case NetworkErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

// The rvalue overload lets a temporary be built in one chain, as ApiErrorCode("x").with_param("k",
// "v"); insert_or_assign makes a repeated key replace the old value.
ApiErrorCode ApiErrorCode::with_param(std::string key, std::string value) && {
  params_.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

// The lvalue overload changes a named code in place, as to_json does while it builds the shown
// copy.
ApiErrorCode& ApiErrorCode::with_param(std::string key, std::string value) & {
  params_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  // Two extra bytes for the quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string_view quoted_prefix(std::string_view text) {
  // Text of 64 bytes or fewer is returned whole, without scanning.
  if (text.size() <= kQuotedPrefixBytes) return text;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t end = 0;
  while (end < text.size()) {
    // Advances by whole characters as utf8::step measures them; with 63 ASCII bytes followed by a
    // two-byte character, next is 65, so the prefix stops at 63.
    const std::size_t next = end + utf8::step(p + end, text.size() - end).length;
    if (next > kQuotedPrefixBytes) break;
    end = next;
  }
  return text.substr(0, end);
}

std::string debug_quote_prefix(std::string_view text) {
  const std::string_view prefix = quoted_prefix(text);
  std::string out = debug_quote(prefix);
  // The ellipsis marks only a real cut, which is found by comparing sizes.
  if (prefix.size() < text.size()) out += "…";
  return out;
}

std::string backtick_quote_prefix(std::string_view text) {
  const std::string_view prefix = quoted_prefix(text);
  std::string out = fmt::format("`{}`", prefix);
  if (prefix.size() < text.size()) out += "…";
  return out;
}

std::string ApiErrorCode::debug() const {
  std::string map = "{";
  bool first = true;
  // params_ is an unordered map, so the pairs appear in its iteration order, not sorted.
  for (const auto& [key, value] : params_) {
    if (!first) map += ", ";
    first = false;
    map += debug_quote(key);
    map += ": ";
    map += debug_quote(value);
  }
  map += "}";
  // The doubled braces print a literal { and }.
  return fmt::format("ApiErrorCode {{ code: {}, params: {} }}", debug_quote(code_), map);
}

// Has no parameters; is_cancelled recognises it by the code alone.
AppError AppError::cancelled() { return api(ApiErrorCode("cancelled")); }

AppError AppError::io(std::string_view what) { return internal(fmt::format("IO error: {}", what)); }

std::string os_error_text(const std::error_code& ec) {
  // Only system and generic errors get the number appended; the message of any other category
  // stands alone.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return ec.message();
  }
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

AppError AppError::json(std::string_view what) {
  return internal(fmt::format("JSON error: {}", what));
}

AppError AppError::http_transport(bool while_connecting, bool timed_out) {
  // While connecting, a time-out is ConnectTimeout and anything else is NoConnection; after that,
  // the result is Timeout or Other.
  if (while_connecting) {
    return network(timed_out ? NetworkErrorKind::ConnectTimeout : NetworkErrorKind::NoConnection);
  }
  return network(timed_out ? NetworkErrorKind::Timeout : NetworkErrorKind::Other);
}

std::string_view AppError::kind_name() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Network:
      return "Network";
    case Kind::RateLimited:
      return "RateLimited";
    case Kind::Api:
      return "Api";
    case Kind::Audio:
      return "Audio";
    case Kind::FileTooLarge:
      return "FileTooLarge";
    case Kind::DurationExceeded:
      return "DurationExceeded";
    case Kind::PermissionDenied:
      return "PermissionDenied";
    case Kind::Internal:
      return "Internal";
  }
  return "Internal";
}

// Each branch reads the variant alternative its kind stores; Internal shows its text with no
// prefix.
std::string AppError::message() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Network:
      return fmt::format("Network error: {}", network_kind_name(network_kind()));
    case Kind::RateLimited:
      return fmt::format("Rate limited, retry after {}s", retry_after_secs());
    case Kind::Api:
      return "API error: " + api_code().debug();
    case Kind::Audio:
      return "Audio error: " + text();
    case Kind::FileTooLarge:
      return "File too large";
    case Kind::DurationExceeded:
      return "Duration exceeded";
    case Kind::PermissionDenied:
      return "Permission denied: " + text();
    case Kind::Internal:
      return text();
  }
  return text();
}

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::Network:
      return fmt::format("Network({})", network_kind_name(network_kind()));
    case Kind::RateLimited:
      return fmt::format("RateLimited {{ retry_after: {} }}", retry_after_secs());
    case Kind::Api:
      return fmt::format("Api({})", api_code().debug());
    case Kind::Audio:
    case Kind::PermissionDenied:
    case Kind::Internal:
      // Kinds that carry text quote it, as Internal("disk \"full\""), so quotes and line breaks in
      // the text stay visible on one log line.
      return fmt::format("{}({})", kind_name(), debug_quote(text()));
    default:
      return std::string(kind_name());
  }
}

std::string AppError::code() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "auth.unauthorized";
    case Kind::Network:
      switch (network_kind()) {
        case NetworkErrorKind::Timeout:
          return "network.timeout";
        case NetworkErrorKind::ConnectTimeout:
          return "network.connect_timeout";
        case NetworkErrorKind::NoConnection:
          return "network.no_connection";
        case NetworkErrorKind::Other:
          return "network.other";
      }
      return "network.other";
    case Kind::RateLimited:
      return "network.rate_limited";
    case Kind::Api:
      // An Api error reports its own dotted code, such as "cancelled".
      return api_code().code();
    case Kind::Audio:
      return "audio.generic";
    case Kind::FileTooLarge:
      return "recording.file_too_large";
    case Kind::DurationExceeded:
      return "recording.duration_exceeded";
    case Kind::PermissionDenied:
      return "permission.denied";
    case Kind::Internal:
      return "generic";
  }
  return "generic";
}

std::string page_body_text(std::string_view body) {
  // Invalid bytes become U+FFFD before any cut, so the cut below works on valid UTF-8.
  std::string text = utf8::decode_lossy(body);
  if (text.size() <= kPageBodyCapBytes) return text;
  std::size_t cut = kPageBodyCapBytes;
  // Back off continuation bytes: the cut falls before the character that would not fit whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // If a three-byte character starts at byte 16383, then text[16384] is a continuation byte, so
  // cut backs up to 16383 and the whole character is dropped.
  text.resize(cut);
  return text;
}

nlohmann::json AppError::to_json() const {
  // std::map keeps the parameters sorted by key, as the page's contract wants.
  std::map<std::string, std::string> params;
  // Starts as message(); only the Api branch with a body replaces it.
  std::string shown_message = message();
  switch (kind_) {
    case Kind::RateLimited:
      // Every parameter is a string, so the seconds are written as text.
      params["retry_after"] = std::to_string(retry_after_secs());
      break;
    case Kind::Api:
      // Copies the unordered parameters into the sorted map.
      params.insert(api_code().params().begin(), api_code().params().end());
      if (const auto body = params.find("body"); body != params.end()) {
        // A service may answer megabytes, or bytes that are no text; the page gets a bounded,
        // valid copy, and so does the message that repeats it.
        body->second = page_body_text(body->second);
        // A fresh code built from the trimmed parameters, so the message repeats the bounded body
        // rather than the original one.
        ApiErrorCode shown(api_code().code());
        for (const auto& [key, value] : params) shown.with_param(key, value);
        shown_message = "API error: " + shown.debug();
      }
      break;
    case Kind::Audio:
    case Kind::PermissionDenied:
    case Kind::Internal:
      params["message"] = text();
      break;
    default:
      break;
  }
  // nlohmann::json objects are ordered by key, so the text lists code, kind, message, params.
  return nlohmann::json{{"kind", kind_name()},
                        {"code", code()},
                        {"params", params},
                        {"message", std::move(shown_message)}};
}

bool is_api_code(const AppError& e, std::string_view code) {
  // The kind is tested first, because api_code() on any other kind would throw
  // std::bad_variant_access.
  return e.kind() == AppError::Kind::Api && e.api_code().code() == code;
}

}  // namespace mk

/*
 * Parses local JSON documents and reads typed values from them, reporting errors as internal
 * errors with messages like "invalid type: string \"x\", expected u32". `parse_document` rejects a
 * repeated key inside any object the caller's `is_record` predicate marks as a record. The
 * `read_*` helpers check one value's type and range. `FieldReader` applies them to one object's
 * fields, keeping the first type error and the first missing field until `finish` reports them.
 */
#include "storage/local_json.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>

namespace mk::storage::local_json {
namespace {

// One open container during parsing; `last_key` gives the path to the value that comes next inside
// an object.
struct Frame {
  bool is_object = false;
  bool is_record = false;
  std::string last_key;
  std::set<std::string, std::less<>> keys;  // only filled for records
};

// Builds the common type-mismatch message from `describe`.
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

// Names a value's kind and, for scalars, its value; containers give only "sequence" or "map".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      // `dump` quotes and escapes the string, so control characters in the text cannot break the
      // message.
      return fmt::format("string {}", Json(v).dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Parses with a callback that tracks the open containers. A duplicate key in a record fails the
// whole document even though the JSON itself is well formed.
Result<Json> parse_document(std::string_view text, const IsRecord& is_record) {
  std::vector<Frame> stack;
  std::optional<std::string> duplicate;

  // The key path of the container about to open. For {"a":[{}]}, the inner object gets ["a","[]"]
  // and the root gets an empty path.
  auto path_of_next_value = [&stack] {
    KeyPath path;
    path.reserve(stack.size());
    for (const Frame& f : stack) path.push_back(f.is_object ? f.last_key : "[]");
    return path;
  };

  const Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: {
        Frame f;
        f.is_object = true;
        // `is_record` is asked before the new frame is pushed, so it sees the object's own
        // position, not a path that includes itself.
        f.is_record = is_record(path_of_next_value());
        stack.push_back(std::move(f));
        break;
      }
      case Json::parse_event_t::array_start:
        stack.push_back(Frame{});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key: {
        Frame& top = stack.back();
        top.last_key = parsed.get<std::string>();
        // Only the first repeated key is kept; later duplicates do not replace it in the message.
        if (top.is_record && !top.keys.insert(top.last_key).second && !duplicate) {
          duplicate = top.last_key;
        }
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };

  Json doc;
  try {
    // Comments in the text are refused, and syntax errors surface as exceptions, which are turned
    // into an internal error below.
    doc = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                      /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return AppError::internal(e.what());
  }
  // A duplicate is reported only after a parse that otherwise succeeded, so a syntax error takes
  // precedence.
  if (duplicate) return AppError::internal(fmt::format("duplicate field `{}`", *duplicate));
  return doc;
}

Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return AppError::internal(invalid_type(v, "a string"));
  return v.get<std::string>();
}

namespace {

template <class T>
Result<T> read_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return AppError::internal(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return static_cast<T>(n);
  }
  // A signed integer may still be non-negative, for example one placed in a Json by code rather
  // than by the parser.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) {
      return AppError::internal(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return static_cast<T>(n);
  }
  return AppError::internal(invalid_type(v, name));
}

}  // namespace

Result<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }

// Both integer kinds are range-checked against i32, so 2147483648 and -2147483649 are each
// refused.
Result<std::int32_t> read_i32(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return AppError::internal(fmt::format("invalid value: integer `{}`, expected i32", n));
    }
    return static_cast<std::int32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max()) {
      return AppError::internal(fmt::format("invalid value: integer `{}`, expected i32", n));
    }
    return static_cast<std::int32_t>(n);
  }
  return AppError::internal(invalid_type(v, "i32"));
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return AppError::internal(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// A non-object value records its type error at once, which `finish` then reports.
FieldReader::FieldReader(const Json& value, std::string_view struct_name) {
  if (value.is_object()) {
    obj_ = &value;
  } else {
    error_ = invalid_type(value, struct_name);
  }
}

const Json* FieldReader::find(const char* key) {
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

// Only the first type error is kept, with the field named.
void FieldReader::type_error(const char* key, const std::string& text) {
  if (!error_) error_ = fmt::format("{} (field `{}`)", text, key);
}

void FieldReader::missing(const char* key) {
  if (!missing_) missing_ = fmt::format("missing field `{}`", key);
}

void FieldReader::required(const char* key, std::string& out) {
  required_with<std::string>(key, out, read_text);
}
void FieldReader::required(const char* key, std::uint64_t& out) {
  required_with<std::uint64_t>(key, out, read_u64);
}
void FieldReader::required(const char* key, std::uint32_t& out) {
  required_with<std::uint32_t>(key, out, read_u32);
}
void FieldReader::required(const char* key, std::int32_t& out) {
  required_with<std::int32_t>(key, out, read_i32);
}
void FieldReader::required(const char* key, bool& out) { required_with<bool>(key, out, read_bool); }

// The first element that is not a u32 fails the whole field.
void FieldReader::required(const char* key, std::vector<std::uint32_t>& out) {
  required_with<std::vector<std::uint32_t>>(
      key, out, [](const Json& v) -> Result<std::vector<std::uint32_t>> {
        if (!v.is_array()) return AppError::internal(invalid_type(v, "a sequence"));
        std::vector<std::uint32_t> items;
        items.reserve(v.size());
        for (const Json& item : v) {
          MK_TRY(auto n, read_u32(item));
          items.push_back(n);
        }
        return items;
      });
}

void FieldReader::optional(const char* key, std::optional<std::string>& out) {
  optional_with<std::string>(key, out, read_text);
}

void FieldReader::defaulted(const char* key, bool& out) {
  defaulted_with<bool>(key, out, read_bool);
}

// A type error is reported ahead of a missing field, whichever was found first.
Status FieldReader::finish() const {
  if (error_) return AppError::internal(*error_);
  if (missing_) return AppError::internal(*missing_);
  return {};
}

}  // namespace mk::storage::local_json

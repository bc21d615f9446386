// core/json.hpp: the strict reader and the writer of every JSON record of the app: the backend's
// replies, the page's command arguments and the files the app keeps (meta.json, the markers,
// paths_history.json, the secret file).
//
// Every record is declared once, next to its struct, with a field table. The table gives the
// record's reader (strict, with the JSON reader's own error texts and the place of the fault) and
// its writer (an object, keys in declaration order):
//
//   struct UserRef { std::int64_t id = 0; std::string full_name; std::optional<std::string> email;
//   }; MK_RECORD(UserRef,
//             MK_FIELD(id),                   // required: "missing field `id`" when absent
//             MK_NULL_AS_DEFAULT(full_name),  // null or missing: ""
//             MK_FIELD(email))                // optional<>: null or missing is absent
//
//   Result<UserRef> user = json::read_record<UserRef>(body);  // "JSON error: ... at line 1 column
//   9" std::string text = json::to_json_text(*user);             //
//   {"id":7,"full_name":"","email":null}
//
// Field macros (each one line of the table, in declaration order):
//   MK_FIELD(m)            required, or null/missing = absent when `m` is a std::optional
//   MK_DEFAULT(m)          a missing key keeps the member's initializer; null only if the type
//   takes it MK_NULL_AS_DEFAULT(m)  null or a missing key gives the type's default ("", [], 0,
//   false, {})
// and modifiers chained on any of them:
//   .omit_if_absent()      an absent optional is left out of the written object (not written as
//   null) .named("key")          a JSON key other than the member's name .read_with(fn)         the
//   value is read by `void fn(json::Reader&, Member&)`
// MK_RECORD must stand in the record's own namespace (it is found by argument-dependent lookup).
// A record is read only from an object: any other value is refused, an array as "invalid type:
// sequence, expected struct X". MK_POSITIONAL_RECORD declares one of the page's argument records
// that also takes the array form (below).
//
// Reading rules, shared by every record: keys compare exactly; an undeclared key's value is
// skipped, whatever it holds; a declared key given twice fails ("duplicate field `x`"); after the
// object the first required key not seen, in declaration order, fails ("missing field `x`"); a
// value of the wrong kind fails ("invalid type: integer `5`, expected a string"); an integer is
// range checked, never narrowed ("invalid value: integer `300`, expected u8"); an
// MK_POSITIONAL_RECORD may also be given as an array of its values by position. Every error of a
// read from text carries its place: "<message> at line L column C" (columns count bytes).
//
// Types with a reader and writer: std::string, bool, every integer width, double, float,
// std::vector<T>, std::optional<T>, std::filesystem::path (as its text), nlohmann::json (any JSON
// value, taken over unchanged; written with object keys in ascending order), records (MK_RECORD)
// and enumerations (MK_ENUM).
//
// Every codec also describes what it reads and writes (`describe`, below): the contract between
// the core and the pages is written from these descriptions, so no argument's shape is written
// twice by hand.
//
// Nothing here blocks or keeps state; every function may be called from any thread.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::json {

// ReadError: why a read failed, in the JSON reader's words, and where.
struct ReadError {
  std::string message;     // "missing field `id`"
  std::size_t line = 0;    // 1-based; 0 when the error has no place
  std::size_t column = 0;  // bytes since the start of the line
  bool syntax = false;     // the text is not JSON (cut short, a stray byte), not a wrong value

  // "missing field `id` at line 1 column 2" (the message alone when it has no place).
  std::string text() const;
  // As `text`, with a syntax fault named as one: "parse error: EOF while parsing a value at line 1
  // column 0". The files the app keeps log their faults this way.
  std::string labelled_text() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// ReadResult<T>: a value read, or the ReadError that stopped the read.
template <class T>
class [[nodiscard]] ReadResult {
 public:
  ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ReadError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReadError> v_;
};

// The failure that unwinds a read; caught by `read_value`, never seen outside this module.
struct ReadFailure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool syntax = false;
};

// Reader: a pull reader over one JSON text, for codecs and custom field readers (`read_with`).
// Every read takes the white space before its value. A fault throws ReadFailure with the place.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // When the next value is the literal null, takes it and returns true.
  bool take_null();
  // Scalars; `expected` names the type in the invalid-type and invalid-value errors.
  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  double read_double(std::string_view expected);
  // Any JSON value, as parsed (a key given twice keeps its last value).
  nlohmann::json read_raw();
  // As `read_raw`, giving the value's checked text (without the white space before it) instead of
  // a tree, with the same nesting limit. Strings are not checked for UTF-8 here: a caller that
  // finds one that is not reports it with `fail_invalid_code_point`, as `read_raw` would.
  std::string_view read_raw_text();
  [[noreturn]] void fail_invalid_code_point() const;
  // Checks and passes over one value of any kind.
  void skip_value();
  // As `skip_value`, returning the value's text (without the white space before it), for a
  // reader that reads each part of a file on its own and skips the parts that fail.
  std::string_view skip_value_text();
  // A unit variant given as "name" or {"name": null}; the index of the name in `names`.
  std::size_t read_variant(std::span<const std::string_view> names);
  // A unit variant given only as "name"; any other value fails as an invalid type.
  std::size_t read_variant_name(std::span<const std::string_view> names);

  // Containers. `open` takes '{' or '[' (whichever is allowed) and returns it; anything else fails
  // with the invalid-type error for `expected`.
  char open(std::string_view expected, bool object_allowed, bool array_allowed);
  // Next key of an open object (false at its end), then `colon` before its value.
  bool next_key(bool& first, std::string& key);
  void colon();
  // True when an open array has another element.
  bool next_element(bool& first);
  // Takes the closing bracket of the container opened with `open_char`.
  void close(char open_char);
  // A fault of the container itself (a missing or repeated key): placed where the reader stands
  // once it has passed the closing bracket, as the JSON reader does.
  [[noreturn]] void fail_container(char open_char, std::string message);
  // After the top value: only white space may follow.
  void finish();

  // Fails at the last byte taken / including the next byte.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at_next(std::string message) const;
  // The same for a fault of the text itself (ReadError::syntax).
  [[noreturn]] void fail_syntax(std::string_view message) const;
  [[noreturn]] void fail_syntax_at_next(std::string_view message) const;

 private:
  struct Number;

  std::optional<char> peek_after_space();
  std::optional<char> peek() const;
  void eat() { ++pos_; }
  std::optional<char> next_char();
  void expect_ident(std::string_view rest);
  std::string parse_string_body(bool keep);
  void parse_escape(std::string* out);
  std::uint16_t hex_escape();
  Number parse_number(bool negative);
  // A number where a value of type `expected` stands; any other value fails as an invalid type.
  Number read_number(std::string_view expected);
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_at(std::size_t index, std::string message, bool syntax = false) const;
  std::size_t find_variant(std::span<const std::string_view> names, const std::string& name) const;
  void enter();
  void leave() { ++depth_left_; }
  void skip(bool count_depth);
  // Passes the comma before the next item of an open container closed by `closer`; false at its
  // end. Fails on a missing comma or a trailing one.
  bool next_item(bool& first, char closer, std::string_view eof_message,
                 std::string_view missing_comma_message);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
};

// "invalid type: {unexpected}, expected {expected}" and friends, for custom readers.
std::string invalid_type_message(std::string_view unexpected, std::string_view expected);
std::string invalid_value_message(std::string_view unexpected, std::string_view expected);
// A double as the reader prints it in messages: "2.0", "0.001", "1e16", "-1.5e-7".
std::string format_double(double value);

// ---------------------------------------------------------------------------------------------
// Direct text writing: the bytes of `dump_compact` without building a tree first.

// A JSON string with the writer's escapes; invalid UTF-8 is written as U+FFFD.
void append_string(std::string& out, std::string_view text);
// A 64-bit float in the writer's form: shortest round trip, "12.0" for a whole value, "1e+16"
// beyond 15 digits, null when not finite.
void append_double(std::string& out, double value);
template <class T>
void append_integer(std::string& out, T value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// ---------------------------------------------------------------------------------------------
// Descriptions. Codec<T>::describe(Definitions&) gives the type as JSON:
//   {"kind":"string"}  {"kind":"boolean"}  {"kind":"number","name":"f64"}
//   {"kind":"integer","name":"u32","min":"0","max":"4294967295"}   (bounds as decimal texts)
//   {"kind":"any"} (any JSON value, null included)   {"kind":"map"} (an object of any values)
//   {"kind":"optional","of":T}  {"kind":"list","of":T}  {"kind":"record","name":"RecordingOptions"}
//   {"kind":"enum","name":"Orientation","form":"variant"}
// An enumeration's form says what its reader takes: "variant" the name or {"name": null}, "name"
// the name only, "name_or_map" the name or a one-key object (with texts of its own for the rest).
// Records and enumerations are described once, by name, in Definitions:
//   records: {"RecordingOptions": {"by_position": true, "fields": [{"key": "include_mic",
//             "type": T, "rule": "required", "null": false}, ...]}}
//   enums:   {"Orientation": ["horizontal", "vertical"]}
// A field's rule is "required", "optional", "default" or "null_as_default"; "null" is true when
// the field itself takes null (whatever its type); "custom" marks a reader the description cannot
// follow; "omit" a field left out of the written object when absent.

class Definitions {
 public:
  nlohmann::ordered_json records = nlohmann::ordered_json::object();
  nlohmann::ordered_json enums = nlohmann::ordered_json::object();

  // Claims `name` for the type whose table is `owner`: true the first time, false once it is
  // claimed by the same type. Throws std::logic_error when another type has the name already,
  // since the pages could not tell the two apart.
  bool claim(std::string_view name, const void* owner);

 private:
  std::map<std::string, const void*, std::less<>> owners_;
};

// The description of T (records and enumerations it uses are added to `defs`).
template <class T>
nlohmann::ordered_json describe(Definitions& defs);

// An integer type's description.
nlohmann::ordered_json describe_integer(std::string_view name, std::string min, std::string max);

// ---------------------------------------------------------------------------------------------
// Codecs: Codec<T>::read(Reader&, T&), ::write(const T&) -> ordered_json, ::debug(const T&),
// ::describe(Definitions&), and ::append(std::string&, const T&), which adds the compact text of
// `write` to a string.

template <class T>
struct Codec;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& out) { out = r.read_string("a string"); }
  static nlohmann::ordered_json write(const std::string& v) { return v; }
  static void append(std::string& out, const std::string& v) { append_string(out, v); }
  static std::string debug(const std::string& v) { return debug_quote(v); }
  static nlohmann::ordered_json describe(Definitions&) { return {{"kind", "string"}}; }
};

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& out) { out = r.read_bool("a boolean"); }
  static nlohmann::ordered_json write(bool v) { return v; }
  static void append(std::string& out, bool v) { out += v ? "true" : "false"; }
  static std::string debug(bool v) { return v ? "true" : "false"; }
  static nlohmann::ordered_json describe(Definitions&) { return {{"kind", "boolean"}}; }
};

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct Codec<T> {
  static constexpr std::string_view expected() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  static void read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(
          r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected()));
    } else {
      out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), expected()));
    }
  }
  static nlohmann::ordered_json write(T v) { return v; }
  static void append(std::string& out, T v) { append_integer(out, v); }
  static std::string debug(T v) { return std::to_string(v); }
  static nlohmann::ordered_json describe(Definitions&) {
    return describe_integer(expected(), std::to_string(std::numeric_limits<T>::min()),
                            std::to_string(std::numeric_limits<T>::max()));
  }
};

template <class T>
requires std::floating_point<T>
struct Codec<T> {
  static void read(Reader& r, T& out) {
    out = static_cast<T>(r.read_double(sizeof(T) == 4 ? "f32" : "f64"));
  }
  static nlohmann::ordered_json write(T v) { return v; }
  static void append(std::string& out, T v) { append_double(out, static_cast<double>(v)); }
  static std::string debug(T v) { return format_double(static_cast<double>(v)); }
  static nlohmann::ordered_json describe(Definitions&) {
    return {{"kind", "number"}, {"name", sizeof(T) == 4 ? "f32" : "f64"}};
  }
};

template <>
struct Codec<std::filesystem::path> {
  static void read(Reader& r, std::filesystem::path& out) { out = r.read_string("a string"); }
  // A path that is not UTF-8 makes a strict dump fail; check before writing where that matters.
  static nlohmann::ordered_json write(const std::filesystem::path& v) { return v.native(); }
  static void append(std::string& out, const std::filesystem::path& v) {
    append_string(out, v.native());
  }
  static std::string debug(const std::filesystem::path& v) { return debug_quote(v.native()); }
  static nlohmann::ordered_json describe(Definitions&) { return {{"kind", "string"}}; }
};

template <>
struct Codec<nlohmann::json> {
  static void read(Reader& r, nlohmann::json& out) { out = r.read_raw(); }
  static nlohmann::ordered_json write(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
  static void append(std::string& out, const nlohmann::json& v);
  static std::string debug(const nlohmann::json& v);
  static nlohmann::ordered_json describe(Definitions&) { return {{"kind", "any"}}; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    if (r.take_null()) {
      out.reset();
      return;
    }
    out.emplace();
    Codec<T>::read(r, *out);
  }
  static nlohmann::ordered_json write(const std::optional<T>& v) {
    return v ? Codec<T>::write(*v) : nlohmann::ordered_json(nullptr);
  }
  static void append(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::append(out, *v);
    } else {
      out += "null";
    }
  }
  static std::string debug(const std::optional<T>& v) {
    return v ? "Some(" + Codec<T>::debug(*v) + ")" : "None";
  }
  static nlohmann::ordered_json describe(Definitions& defs) {
    return {{"kind", "optional"}, {"of", Codec<T>::describe(defs)}};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(Reader& r, std::vector<T>& out) {
    r.open("a sequence", false, true);
    out.clear();
    bool first = true;
    while (r.next_element(first)) {
      T item{};
      Codec<T>::read(r, item);
      out.push_back(std::move(item));
    }
    r.close('[');
  }
  static nlohmann::ordered_json write(const std::vector<T>& v) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
  static void append(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      Codec<T>::append(out, v[i]);
    }
    out.push_back(']');
  }
  static std::string debug(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += Codec<T>::debug(v[i]);
    }
    return out + "]";
  }
  static nlohmann::ordered_json describe(Definitions& defs) {
    return {{"kind", "list"}, {"of", Codec<T>::describe(defs)}};
  }
};

// `null_as_default`: null (white space before it allowed) reads as the type's default value, any
// other value by the type's own reader. Usable on its own as a `read_with` function.
template <class T>
void null_as_default(Reader& r, T& out) {
  if (r.take_null()) {
    out = T{};
    return;
  }
  Codec<T>::read(r, out);
}

// ---------------------------------------------------------------------------------------------
// Record tables.

enum class Rule : std::uint8_t { kRequired, kOptional, kDefault, kNullAsDefault };

template <class Record, class Member>
struct Field {
  using member_type = Member;

  std::string_view key;
  Member Record::*member;
  Rule rule;
  bool omit_when_absent = false;
  void (*reader)(Reader&, Member&) = nullptr;

  constexpr Field named(std::string_view k) const {
    Field f = *this;
    f.key = k;
    return f;
  }
  constexpr Field omit_if_absent() const {
    static_assert(kIsOptional<Member>, "only an optional member can be left out");
    Field f = *this;
    f.omit_when_absent = true;
    return f;
  }
  constexpr Field read_with(void (*fn)(Reader&, Member&)) const {
    Field f = *this;
    f.reader = fn;
    return f;
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, kIsOptional<Member> ? Rule::kOptional : Rule::kRequired};
}
template <class Record, class Member>
constexpr Field<Record, Member> default_field(std::string_view key, Member Record::*member) {
  return {key, member, Rule::kDefault};
}
template <class Record, class Member>
constexpr Field<Record, Member> null_as_default_field(std::string_view key,
                                                      Member Record::*member) {
  return {key, member, Rule::kNullAsDefault};
}

template <class Record, class... Fields>
struct Table {
  std::string_view name;
  std::tuple<Fields...> fields;
  bool by_position = false;  // also read from an array of the values in declaration order

  constexpr Table with_positions() const {
    Table t = *this;
    t.by_position = true;
    return t;
  }
};

template <class Record, class... Fields>
constexpr Table<Record, Fields...> make_table(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

#define MK_RECORD(Type, ...)                                               \
  [[maybe_unused]] constexpr auto mk_record_table(const Type*) {           \
    using Self = Type;                                                     \
    return ::mk::json::make_table<Type>(#Type __VA_OPT__(, ) __VA_ARGS__); \
  }
#define MK_POSITIONAL_RECORD(Type, ...)                                                     \
  [[maybe_unused]] constexpr auto mk_record_table(const Type*) {                            \
    using Self = Type;                                                                      \
    return ::mk::json::make_table<Type>(#Type __VA_OPT__(, ) __VA_ARGS__).with_positions(); \
  }
#define MK_FIELD(m) ::mk::json::field<Self>(#m, &Self::m)
#define MK_DEFAULT(m) ::mk::json::default_field<Self>(#m, &Self::m)
#define MK_NULL_AS_DEFAULT(m) ::mk::json::null_as_default_field<Self>(#m, &Self::m)

template <class T>
concept RecordType = requires(const T* p) {
  mk_record_table(p);
};

namespace detail {

template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::get<I>(t), I), ...); }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class TableT>
consteval bool keys_unique(const TableT& table) {
  std::array<std::string_view, std::tuple_size_v<decltype(table.fields)>> keys{};
  for_each_indexed(table.fields, [&](const auto& f, std::size_t i) { keys[i] = f.key; });
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i] == keys[j]) return false;
  return true;
}

std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
// One field of a record table as `describe` gives it; defined below the enumerations.
template <class F>
nlohmann::ordered_json describe_field(Definitions& defs, const F& field);
std::string invalid_length_message(std::size_t length, std::string_view record, std::size_t count);

}  // namespace detail

template <RecordType T>
struct Codec<T> {
  static constexpr auto kTable = mk_record_table(static_cast<const T*>(nullptr));
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kTable.fields)>;
  static_assert(detail::keys_unique(kTable), "a record declares one key twice");

  static const std::string& expected() {
    static const std::string text = "struct " + std::string(kTable.name);
    return text;
  }

  static void read(Reader& r, T& out) {
    T value{};
    const char open = r.open(expected(), true, kTable.by_position);
    std::optional<std::string> fault = open == '{' ? read_object(r, value) : read_array(r, value);
    if (fault) r.fail_container(open, std::move(*fault));
    r.close(open);
    out = std::move(value);
  }

  static nlohmann::ordered_json write(const T& v) {
    auto out = nlohmann::ordered_json::object();
    detail::for_each_indexed(kTable.fields, [&](const auto& f, std::size_t) {
      const auto& m = v.*(f.member);
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(m)>>) {
        if (f.omit_when_absent && !m.has_value()) return;
      }
      out[std::string(f.key)] = Codec<std::remove_cvref_t<decltype(m)>>::write(m);
    });
    return out;
  }

  static void append(std::string& out, const T& v) {
    out.push_back('{');
    bool first = true;
    detail::for_each_indexed(kTable.fields, [&](const auto& f, std::size_t) {
      const auto& m = v.*(f.member);
      if constexpr (kIsOptional<std::remove_cvref_t<decltype(m)>>) {
        if (f.omit_when_absent && !m.has_value()) return;
      }
      if (!first) out.push_back(',');
      first = false;
      append_string(out, f.key);
      out.push_back(':');
      Codec<std::remove_cvref_t<decltype(m)>>::append(out, m);
    });
    out.push_back('}');
  }

  static std::string debug(const T& v) {
    std::string out(kTable.name);
    if constexpr (kCount > 0) {
      out += " { ";
      detail::for_each_indexed(kTable.fields, [&](const auto& f, std::size_t i) {
        const auto& m = v.*(f.member);
        if (i > 0) out += ", ";
        out += f.key;
        out += ": ";
        out += Codec<std::remove_cvref_t<decltype(m)>>::debug(m);
      });
      out += " }";
    }
    return out;
  }

  // The record by name; its fields are described once, the first time.
  static nlohmann::ordered_json describe(Definitions& defs) {
    nlohmann::ordered_json ref = {{"kind", "record"}, {"name", kTable.name}};
    if (!defs.claim(kTable.name, &kTable)) return ref;
    auto fields = nlohmann::ordered_json::array();
    detail::for_each_indexed(kTable.fields, [&](const auto& f, std::size_t) {
      fields.push_back(detail::describe_field(defs, f));
    });
    defs.records[std::string(kTable.name)] = {{"by_position", kTable.by_position},
                                              {"fields", std::move(fields)}};
    return ref;
  }

 private:
  template <class F>
  static void read_field(Reader& r, const F& f, T& value) {
    using M = typename F::member_type;
    M& m = value.*(f.member);
    if (f.reader != nullptr) {
      f.reader(r, m);
    } else if (f.rule == Rule::kNullAsDefault) {
      null_as_default(r, m);
    } else {
      Codec<M>::read(r, m);
    }
  }

  // Fields not given: the first required one is the fault; null_as_default ones take the default.
  static std::optional<std::string> settle_unseen(const std::array<bool, kCount>& seen, T& value,
                                                  bool by_position) {
    std::optional<std::string> fault;
    detail::for_each_indexed(kTable.fields, [&](const auto& f, std::size_t i) {
      if (fault || seen[i]) return;
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if (f.rule == Rule::kRequired) {
        fault = by_position ? detail::invalid_length_message(i, kTable.name, kCount)
                            : detail::missing_field_message(f.key);
      } else if (f.rule == Rule::kNullAsDefault) {
        value.*(f.member) = M{};
      }
    });
    return fault;
  }

  static std::optional<std::string> read_object(Reader& r, T& value) {
    std::array<bool, kCount> seen{};
    std::string key;
    bool first = true;
    while (r.next_key(first, key)) {
      bool known = false;
      std::optional<std::string> fault;
      detail::for_each_indexed(kTable.fields, [&](const auto& f, std::size_t i) {
        if (known || f.key != key) return;
        known = true;
        if (seen[i]) {
          fault = detail::duplicate_field_message(f.key);
          return;
        }
        seen[i] = true;
        r.colon();
        read_field(r, f, value);
      });
      if (fault) return fault;
      if (!known) {
        r.colon();
        r.skip_value();
      }
    }
    return settle_unseen(seen, value, false);
  }

  static std::optional<std::string> read_array(Reader& r, T& value) {
    std::array<bool, kCount> seen{};
    bool first = true;
    bool more = true;
    detail::for_each_indexed(kTable.fields, [&](const auto& f, std::size_t i) {
      if (!more) return;
      more = r.next_element(first);
      if (!more) return;
      seen[i] = true;
      read_field(r, f, value);
    });
    return settle_unseen(seen, value, true);
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations of unit variants, written as their JSON names.
//
//   enum class Orientation { Horizontal, Vertical };
//   MK_ENUM(Orientation, MK_VARIANT(Horizontal, "horizontal"), MK_VARIANT(Vertical, "vertical"))

template <class E>
struct Variant {
  E value;
  std::string_view json_name;
  std::string_view debug_name;
};

template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;
  std::array<Variant<E>, N> variants;
};

template <class E, class... V>
constexpr EnumTable<E, sizeof...(V)> make_enum_table(std::string_view name, V... variants) {
  return {name, {variants...}};
}

#define MK_ENUM(Type, ...)                                        \
  [[maybe_unused]] constexpr auto mk_enum_table(const Type*) {    \
    using Self = Type;                                            \
    return ::mk::json::make_enum_table<Type>(#Type, __VA_ARGS__); \
  }
#define MK_VARIANT(name, text) \
  ::mk::json::Variant<Self> { Self::name, text, #name }

template <class T>
concept EnumType = requires(const T* p) {
  mk_enum_table(p);
};

template <EnumType T>
struct Codec<T> {
  static constexpr auto kTable = mk_enum_table(static_cast<const T*>(nullptr));

  static constexpr auto names() {
    std::array<std::string_view, kTable.variants.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kTable.variants[i].json_name;
    return out;
  }
  static constexpr auto kNames = names();

  static void read(Reader& r, T& out) { out = kTable.variants[r.read_variant(kNames)].value; }
  static nlohmann::ordered_json write(T v) { return std::string(find(v).json_name); }
  static void append(std::string& out, T v) { append_string(out, find(v).json_name); }
  static std::string debug(T v) { return std::string(find(v).debug_name); }
  static nlohmann::ordered_json describe(Definitions& defs) {
    if (defs.claim(kTable.name, &kTable)) {
      auto names = nlohmann::ordered_json::array();
      for (std::string_view name : kNames) names.push_back(name);
      defs.enums[std::string(kTable.name)] = std::move(names);
    }
    return {{"kind", "enum"}, {"name", kTable.name}, {"form", "variant"}};
  }

 private:
  static const Variant<T>& find(T v) {
    for (const auto& variant : kTable.variants)
      if (variant.value == v) return variant;
    return kTable.variants[0];  // unreachable for a value of the declared variants
  }
};

// `by_name`: a unit variant given only as its name; null, an object or any other value fails as
// an invalid type ("invalid type: null, expected a string"). For a `read_with` of the files the
// app keeps, whose enumerations are always written by name.
template <EnumType T>
void by_name(Reader& r, T& out) {
  out = Codec<T>::kTable.variants[r.read_variant_name(Codec<T>::kNames)].value;
}

// ---------------------------------------------------------------------------------------------
// Descriptions of record fields.

template <class T>
nlohmann::ordered_json describe(Definitions& defs) {
  return Codec<T>::describe(defs);
}

namespace detail {

constexpr std::string_view rule_name(Rule rule) {
  switch (rule) {
    case Rule::kRequired:
      return "required";
    case Rule::kOptional:
      return "optional";
    case Rule::kDefault:
      return "default";
    case Rule::kNullAsDefault:
      return "null_as_default";
  }
  return "required";
}

template <class F>
nlohmann::ordered_json describe_field(Definitions& defs, const F& field) {
  using M = typename F::member_type;
  nlohmann::ordered_json out = {
      {"key", field.key}, {"type", Codec<M>::describe(defs)}, {"rule", rule_name(field.rule)}};
  bool takes_null = field.rule == Rule::kOptional || field.rule == Rule::kNullAsDefault;
  bool custom = false;
  if (field.reader != nullptr) {
    if (field.reader == &null_as_default<M>) {
      takes_null = true;
    } else if constexpr (EnumType<M>) {
      if (field.reader == &by_name<M>) {
        out["type"]["form"] = "name";
      } else {
        custom = true;
      }
    } else {
      custom = true;
    }
  }
  out["null"] = takes_null;
  if (custom) out["custom"] = true;
  if (field.omit_when_absent) out["omit"] = true;
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Entry points.

namespace detail {
ReadError to_read_error(const ReadFailure& failure);
ReadError to_read_error(const std::exception& e);
}  // namespace detail

// Reads one value of T from the whole text (white space may surround it, nothing else).
template <class T>
ReadResult<T> read_value(std::string_view text) {
  try {
    Reader r(text);
    T value{};
    Codec<T>::read(r, value);
    r.finish();
    return value;
  } catch (const ReadFailure& f) {
    return detail::to_read_error(f);
  } catch (const std::exception& e) {
    return detail::to_read_error(e);
  }
}

// As `read_value`, failing with AppError::json: "JSON error: <message> at line L column C".
template <class T>
Result<T> read_record(std::string_view text) {
  auto read = read_value<T>(text);
  if (!read.ok()) return AppError::json(read.error().text());
  return std::move(read).value();
}

// As `read_value`, failing with AppError::internal and `ReadError::labelled_text`: how a file the
// app keeps reports a record it cannot read ("missing field `id` at line 3 column 1").
template <class T>
Result<T> read_stored_record(std::string_view text) {
  auto read = read_value<T>(text);
  if (!read.ok()) return AppError::internal(read.error().labelled_text());
  return std::move(read).value();
}

// The compact JSON object of a record (or any value with a codec), keys in declaration order.
template <class T>
nlohmann::ordered_json write_record(const T& value) {
  return Codec<T>::write(value);
}

// `write_record` as compact text; invalid UTF-8 in texts is written as U+FFFD.
std::string dump_compact(const nlohmann::ordered_json& value);
// The same bytes, written straight from the value (no tree: a long transcript costs its text
// once). A codec declared outside this file without `append` goes through the tree.
template <class T>
std::string to_json_text(const T& value) {
  if constexpr (requires(std::string & out) { Codec<T>::append(out, value); }) {
    std::string out;
    Codec<T>::append(out, value);
    return out;
  } else {
    return dump_compact(Codec<T>::write(value));
  }
}

// The diagnostic form used in log lines: `UserRef { id: 7, full_name: "", email: None }`.
template <class T>
std::string debug_text(const T& value) {
  return Codec<T>::debug(value);
}

}  // namespace mk::json

// core/json_any.hpp: any JSON value from outside (a speech's text, a report's content, a tool
// call's arguments), kept as its canonical compact text.
//
// Canonical: objects' members in ascending byte order of their keys, a key given twice keeping its
// last value, integers within the 64-bit ranges as integers, other numbers as 64-bit floats in
// their shortest round-trip form (12.0 for a whole float). Held as text, not as a tree, because a
// long meeting's speeches hold hundreds of thousands of words; the text costs about its own size.
// It is read straight into that text (no tree on the way) and written by copying it.
//
//   struct Speech { ...; json::AnyValue text; };  MK_RECORD(Speech, ..., MK_FIELD(text))
//
// A field of this type is required (a missing key fails) but takes null as a value; wrap it in
// std::optional for a field where null means none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace mk::json {

class AnyValue {
 public:
  AnyValue() : text_("null") {}  // null
  // The canonical form of an already parsed value.
  static AnyValue from_json(const nlohmann::json& value);
  // The canonical form of JSON text; fails as the record reader does.
  static ReadResult<AnyValue> parse(std::string_view text);

  // The canonical compact text.
  const std::string& text() const { return text_; }
  // The value as a tree, for the few readers that look inside (plain text of a speech).
  nlohmann::json to_json() const;

  bool is_null() const { return text_ == "null"; }
  bool is_array() const { return !text_.empty() && text_.front() == '['; }
  bool is_string() const { return !text_.empty() && text_.front() == '"'; }
  // The number of elements of an array; 0 for any other value.
  std::size_t array_size() const;

  friend bool operator==(const AnyValue&, const AnyValue&) = default;

 private:
  friend struct Codec<AnyValue>;
  explicit AnyValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

template <>
struct Codec<AnyValue> {
  static void read(Reader& r, AnyValue& out);
  static nlohmann::ordered_json write(const AnyValue& v);
  static void append(std::string& out, const AnyValue& v);
  static std::string debug(const AnyValue& v) { return v.text(); }
  static nlohmann::ordered_json describe(Definitions&) { return {{"kind", "any"}}; }
};

}  // namespace mk::json

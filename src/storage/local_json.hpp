// storage/local_json.hpp: the strict reader of the storage's own JSON files (meta.json, the
// markers, paths_history.json, the legacy drafts.json).
//
// The rules: the document is one value with only whitespace around it; a key repeated in a
// record is refused ("duplicate field `{}`"); undeclared keys are skipped whatever they hold; each
// declared value must have its field's exact type (no numbers in quotes, no fractions, null only
// where the field is optional); required keys are tested after the values, in declaration order
// ("missing field `{}`"). A rejected record yields no partial value.
//
//   MK_TRY(auto doc, parse_document(text, [](const KeyPath& p) { return p.empty(); }));
//   FieldReader r(doc, "struct SessionMarker");
//   r.required("session_id", marker.session_id);
//   MK_TRY_STATUS(r.finish());
//
// Errors are `AppError::internal` with the reader's own text (no "JSON error: " prefix); wrap them
// with `AppError::json` where they become a JSON failure. Pure functions, no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace mk::storage::local_json {

using Json = nlohmann::json;

// Where an object lies in the document: the keys leading to it, "[]" for an array element.
using KeyPath = std::vector<std::string>;

// True for the objects that are records (their keys may not repeat). Objects inside an
// undeclared key's value are not records.
using IsRecord = std::function<bool(const KeyPath&)>;

// Parses a whole document. A repeated key in a record gives "duplicate field `{}`".
Result<Json> parse_document(std::string_view text, const IsRecord& is_record);

// The serde-like description of a JSON value in a type error: "null", "integer `-1`", "map"...
std::string describe(const Json& value);

// FieldReader: reads the declared fields of one record; keeps the first failure.
class FieldReader {
 public:
  // `struct_name` is what a value that is not an object is compared with ("struct Draft").
  FieldReader(const Json& value, std::string_view struct_name);

  // A required field: missing gives "missing field `{}`", null is a type error.
  void required(const char* key, std::string& out);
  void required(const char* key, std::uint64_t& out);
  void required(const char* key, std::uint32_t& out);
  void required(const char* key, std::int32_t& out);
  void required(const char* key, bool& out);
  void required(const char* key, std::vector<std::uint32_t>& out);
  // Any other type: `parse` reads the present, non-missing value or returns the error text.
  template <class T>
  void required_with(const char* key, T& out, const std::function<Result<T>(const Json&)>& parse);

  // An optional text: missing or null read as none.
  void optional(const char* key, std::optional<std::string>& out);
  // A field with a default: missing keeps `out` as it is; null is a type error.
  void defaulted(const char* key, bool& out);
  template <class T>
  void defaulted_with(const char* key, T& out, const std::function<Result<T>(const Json&)>& parse);
  // An optional record: missing or null read as none.
  template <class T>
  void optional_with(const char* key, std::optional<T>& out,
                     const std::function<Result<T>(const Json&)>& parse);

  // The first type error, else the first missing required key in the order they were asked.
  Status finish() const;

 private:
  const Json* find(const char* key);
  void type_error(const char* key, const std::string& text);
  void missing(const char* key);

  const Json* obj_ = nullptr;
  std::optional<std::string> error_;
  std::optional<std::string> missing_;
};

// Value readers, each failing with the reader's text.
Result<std::string> read_text(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::int32_t> read_i32(const Json& v);
Result<bool> read_bool(const Json& v);

template <class T>
void FieldReader::required_with(const char* key, T& out,
                                const std::function<Result<T>(const Json&)>& parse) {
  if (!obj_) return;
  const Json* v = find(key);
  if (!v) return missing(key);
  auto r = parse(*v);
  if (!r.ok()) return type_error(key, r.error().text());
  out = std::move(r).value();
}

template <class T>
void FieldReader::defaulted_with(const char* key, T& out,
                                 const std::function<Result<T>(const Json&)>& parse) {
  if (!obj_) return;
  const Json* v = find(key);
  if (!v) return;
  auto r = parse(*v);
  if (!r.ok()) return type_error(key, r.error().text());
  out = std::move(r).value();
}

template <class T>
void FieldReader::optional_with(const char* key, std::optional<T>& out,
                                const std::function<Result<T>(const Json&)>& parse) {
  if (!obj_) return;
  const Json* v = find(key);
  if (!v || v->is_null()) {
    out.reset();
    return;
  }
  auto r = parse(*v);
  if (!r.ok()) return type_error(key, r.error().text());
  out = std::move(r).value();
}

}  // namespace mk::storage::local_json

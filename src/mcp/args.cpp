/*
 * Fills the MCP tools' argument records from a call's JSON "arguments". Each `read_args` builds a
 * table that pairs member names with pointers into its record and passes it to `read_fields`. That
 * function walks the object's members, sends each matching one through `read_member` to the reader
 * for its pointer's kind, and stops at the first error. Required text fields that were never
 * matched are reported afterwards, the first one in table order.
 */
#include "mcp/args.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::mcp::tools {

namespace {

using Json = nlohmann::json;

// Where one member of the arguments goes. A plain text field is the only required kind.
using Target =
    std::variant<std::string*, std::optional<std::string>*, std::optional<std::uint32_t>*,
                 std::optional<double>*, std::optional<bool>*>;

// Pairs one member name with the place in the record it is read into. The alternative held in
// `target` picks the reader and also decides whether the member is required.
struct Field {
  std::string_view name;
  Target target;
};

// The found value of an "invalid type" or "invalid value" message.
std::string found(const Json& value) {
  // Names the JSON kind and, for scalars, the value. Arrays and binary read as "sequence"; objects
  // and any other kind read as "map".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::format_double(value.get<double>()));
    case Json::value_t::string:
      // Cut as the page's refusals are, so that a huge value cannot make a huge message.
      return "string " + debug_quote_prefix(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return json::invalid_type_message(found(value), expected);
}

std::optional<std::string> read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

// A JSON integer may be held as unsigned or as signed, so both kinds are checked against
// 0..4294967295. A float such as 2.0 fails on its type, not its value.
std::optional<std::string> read_u32(const Json& value, std::uint32_t& out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > kMax) return json::invalid_value_message(found(value), "u32");
    out = static_cast<std::uint32_t>(number);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0 || static_cast<std::uint64_t>(number) > kMax) {
      return json::invalid_value_message(found(value), "u32");
    }
    out = static_cast<std::uint32_t>(number);
    return std::nullopt;
  }
  return invalid_type(value, "u32");
}

// Accepts integers as well as floats and converts them to double, so 3 reads as 3.0.
std::optional<std::string> read_f64(const Json& value, double& out) {
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return std::nullopt;
}

std::optional<std::string> read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

template <class T, class Read>
std::optional<std::string> read_optional(const Json& value, std::optional<T>& out, Read read) {
  // Null clears the optional. On a reader error the optional is left untouched, because the value
  // is read into a local first.
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto error = read(value, inner)) return error;
  out = std::move(inner);
  return std::nullopt;
}

std::optional<std::string> read_member(const Json& value, const Target& target) {
  struct Visitor {
    const Json& value;
    std::optional<std::string> operator()(std::string* out) const { return read_text(value, *out); }
    std::optional<std::string> operator()(std::optional<std::string>* out) const {
      return read_optional(value, *out, read_text);
    }
    std::optional<std::string> operator()(std::optional<std::uint32_t>* out) const {
      return read_optional(value, *out, read_u32);
    }
    std::optional<std::string> operator()(std::optional<double>* out) const {
      return read_optional(value, *out, read_f64);
    }
    std::optional<std::string> operator()(std::optional<bool>* out) const {
      return read_optional(value, *out, read_bool);
    }
  };
  // The pointer's type picks the reader. Only a plain `std::string*` target refuses null.
  return std::visit(Visitor{value}, target);
}

// Reads `arguments` into the fields, which are in declaration order. The members are visited in
// byte order of their names (the order of nlohmann's object), so the first failure does not
// depend on how the client ordered them.
std::optional<std::string> read_fields(const Json& arguments, std::string_view record,
                                       std::span<const Field> fields) {
  // Null is taken as an object with no members, so only the required-field check below can fail.
  if (arguments.is_null()) {
    // No arguments: as an empty object.
  } else if (!arguments.is_object()) {
    return invalid_type(arguments, fmt::format("struct {}", record));
  }
  constexpr std::size_t kMaxFields = 8;
  // `seen` is indexed by position in `fields`, so a table may hold at most eight entries.
  std::array<bool, kMaxFields> seen{};
  if (arguments.is_object()) {
    // An object's keys are unique and come out sorted, so each field is read at most once. A name
    // that no field has is skipped, and fields not present keep whatever `out` already held.
    for (const auto& [name, value] : arguments.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != name) continue;
        // Errors in present members come before missing fields: for `TranscriptArgs` with a bad
        // "to_sec" and no "recording_id", the type error is reported.
        if (auto error = read_member(value, fields[i].target)) return error;
        seen[i] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Table order decides which field is named: `ReportArgs` with neither id reports
    // `recording_id`.
    if (!seen[i] && std::holds_alternative<std::string*>(fields[i].target)) {
      return fmt::format("missing field `{}`", fields[i].name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_args(const nlohmann::json& arguments, WorkspaceArgs& out) {
  // Each table lists members in the record's declaration order, which fixes which missing field is
  // named first.
  const std::array<Field, 1> fields = {{{"workspace_id", &out.workspace_id}}};
  return read_fields(arguments, "WorkspaceArgs", fields);
}

std::optional<std::string> read_args(const nlohmann::json& arguments, RecordingArgs& out) {
  const std::array<Field, 2> fields = {{
      {"recording_id", &out.recording_id},
      {"workspace_id", &out.workspace_id},
  }};
  return read_fields(arguments, "RecordingArgs", fields);
}

std::optional<std::string> read_args(const nlohmann::json& arguments, ReportArgs& out) {
  const std::array<Field, 3> fields = {{
      {"recording_id", &out.recording_id},
      {"report_id", &out.report_id},
      {"workspace_id", &out.workspace_id},
  }};
  return read_fields(arguments, "ReportArgs", fields);
}

std::optional<std::string> read_args(const nlohmann::json& arguments, ListRecordingsArgs& out) {
  const std::array<Field, 4> fields = {{
      {"workspace_id", &out.workspace_id},
      {"folder_id", &out.folder_id},
      {"page", &out.page},
      {"page_size", &out.page_size},
  }};
  // Every field here is optional, so null or {} arguments always succeed.
  return read_fields(arguments, "ListRecordingsArgs", fields);
}

std::optional<std::string> read_args(const nlohmann::json& arguments, SearchArgs& out) {
  const std::array<Field, 4> fields = {{
      {"query", &out.query},
      {"workspace_id", &out.workspace_id},
      {"page", &out.page},
      {"page_size", &out.page_size},
  }};
  return read_fields(arguments, "SearchArgs", fields);
}

std::optional<std::string> read_args(const nlohmann::json& arguments, TranscriptArgs& out) {
  const std::array<Field, 5> fields = {{
      {"recording_id", &out.recording_id},
      {"workspace_id", &out.workspace_id},
      {"from_sec", &out.from_sec},
      {"to_sec", &out.to_sec},
      {"timestamps", &out.timestamps},
  }};
  // This is the largest table, at five entries, within the eight that `seen` holds.
  return read_fields(arguments, "TranscriptArgs", fields);
}

}  // namespace mk::mcp::tools

// core/i18n.hpp: the native side's built-in interface texts (tray, notifications, MCP server).
//
// A table maps a locale code ("ru", "en") to one JSON document of nested objects whose leaves are
// texts; a dotted key ("status.cooldown") names a text. A lookup always answers: the requested
// language, else Russian, else the key in square brackets. Placeholders ("{{min}}") are left for
// the caller to replace after the lookup.
//
//   std::string text = i18n::lookup(i18n::TRAY_TABLES, locale, "status.ready");
//
// The two built-in tables are built once, on first use, from texts compiled into the program, and
// are read without a lock afterwards; safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mk::i18n {

// Locale code → document. Tables made by `build_tables` hold exactly "ru" and "en".
using Table = std::map<std::string, nlohmann::json, std::less<>>;

// Parses the two documents of the table `name` ("tray.json", "mcp.json"). A text that does not
// parse is a broken build: panics with "{name} (ru) invalid: {reader's message}" (or "(en)").
Table build_tables(std::string_view ru_json, std::string_view en_json, std::string_view name);

// The text for `key` in `locale` (exact code; an unknown code reads Russian), else the Russian
// text, else "[" + key + "]". Panics only for a table without "ru".
std::string lookup(const Table& table, std::string_view locale, std::string_view key);

// The text that the dotted `key` names in `doc`: each dot-separated segment (empty ones too) is a
// member name; nothing when a step is missing or the end is not a string.
std::optional<std::string> pointer(const nlohmann::json& doc, std::string_view key);

// A table compiled into the program, built by `build_tables` on first use (once, even when several
// threads ask at once) and never changed or destroyed afterwards.
class BuiltInTable {
 public:
  constexpr BuiltInTable(std::string_view name, std::string_view ru_json, std::string_view en_json)
      : name_(name), ru_json_(ru_json), en_json_(en_json) {}
  BuiltInTable(const BuiltInTable&) = delete;
  BuiltInTable& operator=(const BuiltInTable&) = delete;

  const Table& get() const;
  operator const Table&() const { return get(); }  // NOLINT: reads as the table itself

 private:
  std::string_view name_;
  std::string_view ru_json_;
  std::string_view en_json_;
  mutable std::once_flag once_;
  mutable const Table* table_ = nullptr;  // set once under once_
};

// The tray's and notifications' texts ("tray.json").
extern const BuiltInTable TRAY_TABLES;
// The MCP server's tool errors and transcript labels ("mcp.json").
extern const BuiltInTable MCP_TABLES;

}  // namespace mk::i18n

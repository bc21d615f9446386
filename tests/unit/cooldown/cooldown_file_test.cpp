/*
 * Tests how a cooldown record is read from disk with load_file and written as text with
 * json::to_json_text. Loading is strict: the file must hold a single JSON object with a boolean
 * armed and an integer until_utc_ms. recording_id may be a string or null, and server_offset_ms
 * may be an integer or null. Known keys may not repeat, and nothing may follow the object. Any
 * other input, including a missing file or a folder at the path, yields the default record. Each
 * row gets its own temporary folder, so no file carries over between rows.
 */
#include "cooldown/cooldown.hpp"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mk::cooldown {
namespace {

namespace fs = std::filesystem;

struct Row {
  const char* name;
  // nullopt means the row creates no file at all.
  std::optional<std::string> content;  // none: no file
  CooldownFile expected;
};

// The default record, which every rejected or missing input must map to.
const CooldownFile kEmpty{};

TEST(CooldownLoadFile, ReadsOnlyAnExactRecord) {
  const Row rows[] = {
      {"absent file", std::nullopt, kEmpty},
      {"empty file", "", kEmpty},
      {"empty array", "[]", kEmpty},
      {"without until_utc_ms", R"({"armed":false})", kEmpty},
      {"without armed", R"({"until_utc_ms":5})", kEmpty},
      {"trailing comma", R"({"armed":false,"until_utc_ms":5,})", kEmpty},
      {"text after the object", R"({"armed":false,"until_utc_ms":5} x)", kEmpty},
      {"duplicate armed", R"({"armed":false,"armed":true,"until_utc_ms":5})", kEmpty},
      {"duplicate offset",
       R"({"armed":false,"until_utc_ms":5,"server_offset_ms":1,)"
       R"("server_offset_ms":2})",
       kEmpty},
      {"armed as text", R"({"armed":"true","until_utc_ms":5})", kEmpty},
      {"until as float", R"({"armed":false,"until_utc_ms":5.5})", kEmpty},
      {"until beyond 64 bits signed", R"({"armed":false,"until_utc_ms":9223372036854775808})",
       kEmpty},
      {"recording id as number", R"({"recording_id":5,"armed":false,"until_utc_ms":5})", kEmpty},
      {"offset as text", R"({"armed":false,"until_utc_ms":5,"server_offset_ms":"1"})", kEmpty},
      {"full record",
       R"({"recording_id":"rec-1","armed":true,"until_utc_ms":1700000600000,"server_offset_ms":-250})",
       {"rec-1", true, 1'700'000'600'000, -250}},
      {"any key order, optional keys missing",
       "  {\"until_utc_ms\":-7,\"armed\":false}\n\t",
       {std::nullopt, false, -7, std::nullopt}},
      {"optional keys null",
       R"({"recording_id":null,"armed":false,"until_utc_ms":1,"server_offset_ms":null})",
       {std::nullopt, false, 1, std::nullopt}},
      {"unknown keys ignored, also repeated",
       R"({"x":1,"x":{"y":1,"y":2},"armed":false,"until_utc_ms":3,"server_offset_ms":4})",
       {std::nullopt, false, 3, 4}},
      {"invalid UTF-8 in an unknown key's text",
       "{\"x\":\"\xff\",\"armed\":false,\"until_utc_ms\":3}", kEmpty},
      {"invalid UTF-8 in the recording id",
       "{\"recording_id\":\"\xc3\",\"armed\":false,\"until_utc_ms\":3}", kEmpty},
      {"escaped key counts as its text", R"({"arm\u0065d":true,"armed":false,"until_utc_ms":3})",
       kEmpty},
      {"until null", R"({"armed":false,"until_utc_ms":null})", kEmpty},
      {"until as exponent", R"({"armed":false,"until_utc_ms":1e3})", kEmpty},
      {"until minus zero", R"({"armed":false,"until_utc_ms":-0})", kEmpty},
      {"byte order mark before the object", "\xEF\xBB\xBF{\"armed\":false,\"until_utc_ms\":3}",
       kEmpty},
      {"top-level null", "null", kEmpty},
      {"offset as float", R"({"armed":false,"until_utc_ms":5,"server_offset_ms":1.0})", kEmpty},
      {"smallest and largest 64-bit values",
       R"({"armed":false,"until_utc_ms":-9223372036854775808,"server_offset_ms":9223372036854775807})",
       {std::nullopt, false, INT64_MIN, INT64_MAX}},
      {"unknown key holding deep nesting",
       "{\"x\":" + std::string(300, '[') + std::string(300, ']') +
           ",\"armed\":true,\"until_utc_ms\":3}",
       {std::nullopt, true, 3, std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mk::testing::TempDir dir;
    auto path = dir / "recording_cooldown.json";
    // Binary mode lets raw bytes such as \xff and the byte order mark reach the file unchanged.
    if (row.content) std::ofstream(path, std::ios::binary) << *row.content;
    EXPECT_EQ(load_file(path), row.expected);
  }
}

// The file as the cooldown writes it: compact, keys in declaration order, absent values as null;
// and those bytes read back as the same record.
TEST(CooldownFileText, WritesTheStoredFormAndReadsItBack) {
  // Pairs a record with the exact text it must serialize to, so each row checks both directions.
  struct TextRow {
    const char* name;
    CooldownFile file;
    const char* text;
  };
  const TextRow rows[] = {
      {"empty record", kEmpty,
       R"({"recording_id":null,"armed":false,"until_utc_ms":0,"server_offset_ms":null})"},
      {"armed with an offset",
       {"rec-1", true, 1'700'000'600'000, -250},
       R"({"recording_id":"rec-1","armed":true,"until_utc_ms":1700000600000,"server_offset_ms":-250})"},
      {"running without an offset",
       {"rec-2", false, 42, std::nullopt},
       R"({"recording_id":"rec-2","armed":false,"until_utc_ms":42,"server_offset_ms":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected text is compact, lists keys in declaration order and writes absent optionals as
    // null.
    EXPECT_EQ(json::to_json_text(row.file), row.text);
    mk::testing::TempDir dir;
    auto path = dir / "recording_cooldown.json";
    std::ofstream(path, std::ios::binary) << row.text;
    // Reading the written form back must give the same record, so the two functions agree on the
    // format.
    EXPECT_EQ(load_file(path), row.file);
  }
}

TEST(CooldownLoadFile, DirectoryInsteadOfFileGivesTheEmptyRecord) {
  mk::testing::TempDir dir;
  // A folder at the record's path must be treated like a missing file, not as an error.
  fs::create_directories(dir / "recording_cooldown.json");
  EXPECT_EQ(load_file(dir / "recording_cooldown.json"), kEmpty);
}

}  // namespace
}  // namespace mk::cooldown

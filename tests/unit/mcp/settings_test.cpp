// The MCP settings file: what a file of any shape loads as, and the written form.
#include "mcp/settings.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::mcp::settings {
namespace {

// Fixture giving each test a fresh temporary directory; file() is the settings path inside it,
// which a row may or may not have written.
class McpSettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "mcp_settings.json"; }

  mk::testing::TempDir dir_;
};

TEST_F(McpSettingsTest, LoadsEachKeyOrTheDefaults) {
  // What a missing or rejected file loads as: disabled, port 47821, the same value that
  // McpSettings{} is saved as at the end of the save test.
  const McpSettings defaults{false, 47821};
  struct Row {
    const char* name;
    std::optional<std::string> text;  // none: no file
    McpSettings expected;
    // nullptr means the load must log nothing at all.
    const char*
        warning;  // the reader's message after "mcp_settings.json invalid, using defaults: "
  };
  const Row rows[] = {
      {"no file", std::nullopt, defaults, nullptr},
      {"empty object", "{}", defaults, nullptr},
      {"only the port", R"({"port":48000})", {false, 48000}, nullptr},
      {"only enabled", R"({"enabled":true})", {true, 47821}, nullptr},
      {"both", "{\n  \"enabled\": true,\n  \"port\": 48123\n}", {true, 48123}, nullptr},
      {"a low port is loaded as it is", R"({"port":80})", {false, 80}, nullptr},
      {"port 0 and unknown keys",
       R"({"port":0,"x":{"y":[1]},"enabled":false})",
       {false, 0},
       nullptr},
      {"port 65535", R"({"port":65535})", {false, 65535}, nullptr},
      {"not UTF-8: as unreadable", "{\"x\":\"\xff\",\"enabled\":true}", defaults, nullptr},
      {"port too large: the other key is not kept", R"({"enabled":true,"port":70000})", defaults,
       "invalid value: integer `70000`, expected u16 at line 1 column 28"},
      {"negative port", R"({"port":-1})", defaults,
       "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"port with a decimal point", R"({"port":48000.0})", defaults,
       "invalid type: floating point `48000.0`, expected u16 at line 1 column 15"},
      {"port with an exponent", R"({"port":4.8e4})", defaults,
       "invalid type: floating point `48000.0`, expected u16 at line 1 column 13"},
      {"port as a string", R"({"port":"48000"})", defaults,
       "invalid type: string \"48000\", expected u16 at line 1 column 15"},
      {"port null", R"({"port":null})", defaults,
       "invalid type: null, expected u16 at line 1 column 12"},
      {"enabled null", R"({"enabled":null})", defaults,
       "invalid type: null, expected a boolean at line 1 column 15"},
      {"enabled as a number", R"({"enabled":1})", defaults,
       "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {"a key given twice", R"({"port":1,"port":2})", defaults,
       "duplicate field `port` at line 1 column 16"},
      {"a list", "[true,48000]", defaults,
       "invalid type: sequence, expected struct McpSettings at line 1 column 0"},
      {"empty file", "", defaults, "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n\t", defaults, "EOF while parsing a value at line 2 column 1"},
      {"cut short", R"({"enabled":tr)", defaults, "EOF while parsing a value at line 1 column 13"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the previous row's file makes the no-file row truly fileless; every other row
    // writes its text afresh.
    std::filesystem::remove(file());
    if (row.text) mk::testing::write_text(file(), *row.text);
    // The capture starts just before the load, so only that load's records are seen.
    mk::testing::LogCapture logs;
    EXPECT_EQ(McpSettings::load(file()), row.expected);
    const auto records = logs.records();
    // Silent rows stop here, which also keeps the no-file row from reaching *row.text below with
    // an empty optional.
    if (row.warning == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Exactly one record per rejected file, at warning level, under a fixed target and with the
    // fixed prefix before the reader's message.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].target, "mirekoda_recorder::mcp::settings");
    EXPECT_EQ(records[0].message,
              std::string("mcp_settings.json invalid, using defaults: ") + row.warning);
    // Loading never changes the file.
    EXPECT_EQ(mk::testing::read_text(file()), *row.text);
  }
}

// The old file holds a bad value, an unknown key and more bytes than the new text, so the check
// after saving shows the write replaces it rather than overlaying it.
TEST_F(McpSettingsTest, SaveWritesTheWholeFileInPlaceOfTheOld) {
  mk::testing::write_text(file(), R"({"enabled":null,"port":1,"x":"a much longer old file ..."})");
  const McpSettings saved{true, 48123};
  ASSERT_TRUE(saved.save(file()).ok());
  // Two-space indented, enabled before port, no trailing newline: exactly the "both" row of the
  // load test, so a saved file reloads as itself.
  EXPECT_EQ(mk::testing::read_text(file()), "{\n  \"enabled\": true,\n  \"port\": 48123\n}");
  EXPECT_EQ(McpSettings::load(file()), saved);
  // Nothing is left beside it.
  EXPECT_EQ(mk::testing::names_in(dir_.path()), std::vector<std::string>{"mcp_settings.json"});

  ASSERT_TRUE(McpSettings{}.save(file()).ok());
  EXPECT_EQ(mk::testing::read_text(file()), "{\n  \"enabled\": false,\n  \"port\": 47821\n}");
}

// A save into a directory that does not exist fails as an internal error carrying the system's
// message.
TEST_F(McpSettingsTest, SaveFailureIsAnInternalError) {
  const auto missing = dir_.path() / "gone" / "mcp_settings.json";
  auto st = McpSettings{true, 48000}.save(missing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), AppError::internal("write mcp settings: No such file or directory"));
  // The save does not create missing parent directories.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

}  // namespace
}  // namespace mk::mcp::settings

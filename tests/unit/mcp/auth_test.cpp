// The MCP client registry's file: its written form, and what a file of any shape loads as.
#include "mcp/client_registry.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/drafts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::mcp {
namespace {

constexpr std::int64_t kUser = 7;

const ClientRecord kSeen{"c_0123456789abcdef0123456789abcdef",
                         "Мой Cursor",
                         "cursor",
                         std::string(64, 'a'),
                         1'700'000'000,
                         1'700'000'100};
const ClientRecord kNeverSeen{
    "c_fedcba9876543210fedcba9876543210", "cli", "other", std::string(64, 'b'), 0, std::nullopt};

class ClientRegistryFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const {
    return dir_ / ("mcp_clients." + storage::drafts::user_dir_name(kUser) + ".json");
  }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::vector<ClientRecord> load() {
    registry_.switch_user(kUser);
    return registry_.records();
  }

  mk::testing::TempDir dir_;
  ClientRegistry registry_{dir_.path()};
};

TEST_F(ClientRegistryFile, WrittenFormReadsBackAsTheSameRecords) {
  struct Row {
    const char* name;
    std::vector<ClientRecord> clients;
    const char* text;
  };
  const Row rows[] = {
      {"no clients", {}, "{\n  \"clients\": []\n}"},
      {"seen and never seen",
       {kSeen, kNeverSeen},
       "{\n  \"clients\": [\n    {\n      \"id\": \"c_0123456789abcdef0123456789abcdef\",\n"
       "      \"name\": \"Мой Cursor\",\n      \"kind\": \"cursor\",\n"
       "      \"token_sha256\": "
       "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
       "      \"created_at\": 1700000000,\n      \"last_seen_at\": 1700000100\n    },\n"
       "    {\n      \"id\": \"c_fedcba9876543210fedcba9876543210\",\n      \"name\": \"cli\",\n"
       "      \"kind\": \"other\",\n"
       "      \"token_sha256\": "
       "\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n"
       "      \"created_at\": 0,\n      \"last_seen_at\": null\n    }\n  ]\n}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::write_record(RegistryFile{row.clients}).dump(2), row.text);
    write(row.text);
    mk::testing::LogCapture logs;
    EXPECT_EQ(load(), row.clients);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(ClientRegistryFile, LoadsOnlyAWholeValidFile) {
  const std::string seen =
      R"({"id":"c_0123456789abcdef0123456789abcdef","name":"Мой Cursor","kind":"cursor",)"
      R"("token_sha256":")" +
      std::string(64, 'a') + R"(","created_at":1700000000,)";
  struct Row {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::vector<ClientRecord> expected;
    const char* warning;  // the reader's message after "<path> invalid, starting empty: "
  };
  const Row rows[] = {
      {"no file", std::nullopt, {}, nullptr},
      {"empty object", "{}", {}, nullptr},
      {"unknown keys ignored",
       R"({"v":2,"clients":[)" + seen + R"("last_seen_at":1700000100,"x":[]}]})",
       {kSeen},
       nullptr},
      {"last seen missing or null",
       R"({"clients":[)" + seen + R"("last_seen_at":null},)" + seen + R"("x":0}]})",
       {{kSeen.id, kSeen.name, kSeen.kind, kSeen.token_sha256, kSeen.created_at, std::nullopt},
        {kSeen.id, kSeen.name, kSeen.kind, kSeen.token_sha256, kSeen.created_at, std::nullopt}},
       nullptr},
      {"not UTF-8: as unreadable", "{\"x\":\"\xff\",\"clients\":[]}", {}, nullptr},
      {"created_at missing",
       R"({"clients":[{"id":"c_1","name":"n","kind":"other","token_sha256":"h"}]})",
       {},
       "missing field `created_at` at line 1 column 69"},
      {"created_at negative",
       R"({"clients":[{"id":"c_1","name":"n","kind":"other","token_sha256":"h","created_at":-1}]})",
       {},
       "invalid value: integer `-1`, expected u64 at line 1 column 84"},
      {"created_at fractional",
       R"({"clients":[{"id":"c_1","name":"n","kind":"other","token_sha256":"h","created_at":1.5}]})",
       {},
       "invalid type: floating point `1.5`, expected u64 at line 1 column 85"},
      {"a key given twice",
       R"({"clients":[],"clients":[]})",
       {},
       "duplicate field `clients` at line 1 column 23"},
      {"a list, not the root object",
       "[]",
       {},
       "invalid type: sequence, expected struct RegistryFile at line 1 column 0"},
      {"a record as a list",
       R"({"clients":[["c_1","n","other","h",1,null]]})",
       {},
       "invalid type: sequence, expected struct ClientRecord at line 1 column 12"},
      {"cut short", R"({"clients":[)", {}, "EOF while parsing a list at line 1 column 12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file());
    if (row.text) write(*row.text);
    mk::testing::LogCapture logs;
    EXPECT_EQ(load(), row.expected);
    EXPECT_EQ(registry_.file_path(), file());
    const auto records = logs.records();
    if (row.warning == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, logging::Level::Warn);
      EXPECT_EQ(records[0].target, "mirekoda_recorder::mcp::auth");
      EXPECT_EQ(records[0].message, file().string() + " invalid, starting empty: " + row.warning);
    }
  }
}

TEST_F(ClientRegistryFile, UnloadForgetsFileAndRecords) {
  write(json::write_record(RegistryFile{{kSeen}}).dump(2));
  ASSERT_EQ(load(), std::vector<ClientRecord>{kSeen});
  registry_.unload();
  EXPECT_FALSE(registry_.file_path().has_value());
  EXPECT_TRUE(registry_.records().empty());
}

}  // namespace
}  // namespace mk::mcp

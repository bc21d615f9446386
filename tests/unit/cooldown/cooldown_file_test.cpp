#include "cooldown/cooldown.hpp"

#include <atomic>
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
  std::optional<std::string> content;  // none: no file
  CooldownFile expected;
};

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
      {"duplicate offset", R"({"armed":false,"until_utc_ms":5,"server_offset_ms":1,)"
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
      {"any key order, optional keys missing", "  {\"until_utc_ms\":-7,\"armed\":false}\n\t",
       {std::nullopt, false, -7, std::nullopt}},
      {"optional keys null",
       R"({"recording_id":null,"armed":false,"until_utc_ms":1,"server_offset_ms":null})",
       {std::nullopt, false, 1, std::nullopt}},
      {"unknown keys ignored, also repeated",
       R"({"x":1,"x":{"y":1,"y":2},"armed":false,"until_utc_ms":3,"server_offset_ms":4})",
       {std::nullopt, false, 3, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mk::testing::TempDir dir;
    auto path = dir / "recording_cooldown.json";
    if (row.content) std::ofstream(path, std::ios::binary) << *row.content;
    EXPECT_EQ(load_file(path), row.expected);
  }
}

TEST(CooldownLoadFile, DirectoryInsteadOfFileGivesTheEmptyRecord) {
  mk::testing::TempDir dir;
  fs::create_directories(dir / "recording_cooldown.json");
  EXPECT_EQ(load_file(dir / "recording_cooldown.json"), kEmpty);
}

}  // namespace
}  // namespace mk::cooldown

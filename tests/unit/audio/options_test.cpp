/*
 * Checks the readers that turn a parsed JSON value into RecordingOptions, SaveOptions or
 * PreviewOptions. Each reader returns either the value or an error whose message is compared word
 * for word. The rows cover both accepted shapes, an object by key and an array by position, as
 * well as missing, null, mistyped and out-of-range fields. The device-id helpers that give empty
 * and named ids their meaning are checked last.
 */
#include "audio/options.hpp"

#include <gtest/gtest.h>

namespace mk::audio {
namespace {

// nlohmann::json::parse throws on malformed text; every text in these tables is well-formed JSON.
nlohmann::json parse(const char* text) { return nlohmann::json::parse(text); }

TEST(RecordingOptionsReader, ReadsAndRefuses) {
  struct Row {
    const char* name;
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // For a missing field, the error names the first missing field in declaration order. Keys must
  // match exactly, so includeMic does not count as include_mic. Unknown keys are skipped, whatever
  // their value.
  const Row rows[] = {
      {"all keys",
       R"({"include_mic":true,"system_device_id":"none","mic_device_id":"default",)"
       R"("target_org_guid":"o1","target_folder_guid":"f1","source":"tray"})",
       nullptr},
      {"optional null or absent",
       R"({"include_mic":false,"system_device_id":"","mic_device_id":"","target_org_guid":null})",
       nullptr},
      {"unknown keys ignored",
       R"({"include_mic":true,"system_device_id":"a","mic_device_id":"b","x":[1,{}]})", nullptr},
      {"include_mic named first when several are missing", R"({})", "missing field `include_mic`"},
      {"camelCase key is not the key",
       R"({"includeMic":true,"system_device_id":"a","mic_device_id":"b"})",
       "missing field `include_mic`"},
      {"missing mic device", R"({"include_mic":true,"system_device_id":"a"})",
       "missing field `mic_device_id`"},
      // A device given as null is none chosen (the microphone switched off); its key stays
      // required.
      {"null device ids", R"({"include_mic":false,"system_device_id":null,"mic_device_id":null})",
       nullptr},
      {"device id of another kind",
       R"({"include_mic":true,"system_device_id":"a","mic_device_id":5})",
       "invalid type: integer `5`, expected a string"},
      {"null flag", R"({"include_mic":null,"system_device_id":"a","mic_device_id":"b"})",
       "invalid type: null, expected a boolean"},
      {"flag as text", R"({"include_mic":"true","system_device_id":"a","mic_device_id":"b"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"by position, trailing optionals left out", R"([true,"a","b"])", nullptr},
      {"by position, too short", R"([true,"a"])",
       "invalid length 2, expected struct RecordingOptions with 6 elements"},
      {"not an object", R"("opts")",
       R"(invalid type: string "opts", expected struct RecordingOptions)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The reader gets an already parsed value, so any key given twice has already collapsed into
    // one.
    auto read = read_recording_options(parse(r.json));
    if (r.error == nullptr) {
      EXPECT_TRUE(read.ok()) << read.error().message;
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, r.error);
      // The line is 0 because the error comes from a parsed value and has no text position.
      EXPECT_EQ(read.error().line, 0u);
    }
  }
}

TEST(RecordingOptionsReader, KeepsValuesAsGiven) {
  auto read = read_recording_options(parse(
      R"({"include_mic":true,"system_device_id":" Sink.monitor ","mic_device_id":"DEFAULT","target_org_guid":null})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (RecordingOptions{true, " Sink.monitor ", "DEFAULT", std::nullopt,
                                            std::nullopt, std::nullopt}));
  // By position, fields fill in declaration order: the null fourth stays empty, "f" lands in the
  // fifth, and the missing sixth stays empty.
  auto by_pos = read_recording_options(parse(R"([false,"s","m",null,"f"])"));
  ASSERT_TRUE(by_pos.ok());
  EXPECT_EQ(by_pos.value(), (RecordingOptions{false, "s", "m", std::nullopt, "f", std::nullopt}));
  // Null reads as the empty id: the default microphone, no system audio.
  auto no_devices = read_recording_options(
      parse(R"({"include_mic":false,"system_device_id":null,"mic_device_id":null})"));
  ASSERT_TRUE(no_devices.ok());
  // A null device id reads as "", which the convention helpers treat as the default microphone and
  // as no system audio.
  EXPECT_EQ(no_devices.value().mic_device_id, "");
  EXPECT_EQ(no_devices.value().system_device_id, "");
}

// A key twice can only come as text; the record tables refuse it there.
TEST(RecordingOptionsReader, DuplicateKeyInText) {
  // read_value parses the text itself, so it can still see the repeated key and refuse it.
  auto read = json::read_value<RecordingOptions>(
      R"({"include_mic":true,"include_mic":false,"system_device_id":"a","mic_device_id":"b"})");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "duplicate field `include_mic`");
}

TEST(SaveOptionsReader, ReadsAndRefuses) {
  struct Row {
    const char* name;
    const char* json;
    const char* error;
  };
  // speakers_count and denoiser must be whole numbers in the i32 range: −2147483648 fits, while
  // 3000000000, 2.5 and "2" are refused.
  const Row rows[] = {
      {"all keys", R"({"topic":"Weekly","language":"ru","speakers_count":2,"denoiser":0})",
       nullptr},
      {"negative fits", R"({"topic":"","language":"","speakers_count":-1,"denoiser":-2147483648})",
       nullptr},
      {"fraction", R"({"topic":"t","language":"ru","speakers_count":2.5,"denoiser":0})",
       "invalid type: floating point `2.5`, expected i32"},
      {"number as text", R"({"topic":"t","language":"ru","speakers_count":"2","denoiser":0})",
       R"(invalid type: string "2", expected i32)"},
      {"does not fit i32",
       R"({"topic":"t","language":"ru","speakers_count":3000000000,"denoiser":0})",
       "invalid value: integer `3000000000`, expected i32"},
      {"null topic", R"({"topic":null,"language":"ru","speakers_count":1,"denoiser":0})",
       "invalid type: null, expected a string"},
      {"missing in order", R"({"denoiser":0,"speakers_count":1})", "missing field `topic`"},
      {"missing denoiser", R"({"topic":"t","language":"ru","speakers_count":1})",
       "missing field `denoiser`"},
      {"by position", R"(["t","ru",1,0])", nullptr},
      {"by position, short", R"(["t","ru",1])",
       "invalid length 3, expected struct SaveOptions with 4 elements"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto read = read_save_options(parse(r.json));
    if (r.error == nullptr) {
      EXPECT_TRUE(read.ok()) << read.error().message;
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, r.error);
    }
  }
}

TEST(PreviewOptionsReader, ReadsAndRefuses) {
  struct Row {
    const char* name;
    const char* json;
    const char* error;
  };
  // Preview options have three required keys, and either device id may be null, whether given by
  // key or by position.
  const Row rows[] = {
      {"all keys", R"({"include_mic":true,"system_device_id":"none","mic_device_id":""})", nullptr},
      {"missing all", R"({"x":1})", "missing field `include_mic`"},
      {"missing system", R"({"include_mic":true,"mic_device_id":""})",
       "missing field `system_device_id`"},
      {"null mic", R"({"include_mic":false,"system_device_id":"","mic_device_id":null})", nullptr},
      {"missing mic", R"({"include_mic":false,"system_device_id":""})",
       "missing field `mic_device_id`"},
      {"by position", R"([false,"",""])", nullptr},
      {"by position, null system", R"([false,null,""])", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto read = read_preview_options(parse(r.json));
    if (r.error == nullptr) {
      EXPECT_TRUE(read.ok()) << read.error().message;
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, r.error);
    }
  }
}

TEST(DeviceConventions, NoSystemAndDefaultMic) {
  // Matching is exact and case-sensitive: "" and "none" mean no system device, and "" and
  // "default" mean the default microphone.
  EXPECT_TRUE(is_no_system_device(""));
  EXPECT_TRUE(is_no_system_device("none"));
  EXPECT_FALSE(is_no_system_device("None"));
  EXPECT_FALSE(is_no_system_device("@DEFAULT_MONITOR@"));
  EXPECT_TRUE(is_default_mic(""));
  EXPECT_TRUE(is_default_mic("default"));
  EXPECT_FALSE(is_default_mic("Default"));
}

}  // namespace
}  // namespace mk::audio

// The records of a transcript (speeches, speakers) and of its snapshots: read kinds, the held
// "text" of a speech, written bytes and the reader's errors.
#include "api/models/transcript.hpp"

#include "api/models/record_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records_table.hpp"

namespace mk::api::models {
namespace {

using testing::check_cases;
using testing::error_text;
using testing::RecordCase;

// Builds a speech whose four other fields are fixed (id 1, speaker_id 2, timestamp 3.5, uuid "u")
// and splices the given raw JSON in as the "text" value, so a case varies only the held text; a
// fragment such as "[1," leaves the whole record unreadable.
std::string speech_with(std::string_view text_json) {
  // The closing brace comes after the fragment, so speech_with("null") gives
  // {"id":1,"speaker_id":2,"timestamp":3.5,"uuid":"u","text":null}.
  return R"({"id":1,"speaker_id":2,"timestamp":3.5,"uuid":"u","text":)" + std::string(text_json) +
         "}";
}

// In each case the third entry is "" for the whole written record or a path such as "/timestamp"
// for one field, and a want starting with "ERR " is the expected reader error; the first case
// shows the unknown "x" dropped and fields written in a fixed order, and timestamp 12 is written
// back as 12.0 while speaker_id 3.0 is refused.
TEST(Speech, ReadKindsAndTheHeldText) {
  // In "float forms" 1.50 becomes 1.5, 1e2 becomes 100.0 and -0 stays an integer 0 but -0.0 keeps
  // its sign; 18446744073709551615 still fits as an integer, while one more, or anything below
  // -9223372036854775808, turns into a float.
  check_cases<Speech>({
      {"all set", R"({"text":"Hi","uuid":"u-1","timestamp":12.25,"speaker_id":-3,"id":7,"x":[1]})",
       "", R"({"id":7,"speaker_id":-3,"timestamp":12.25,"uuid":"u-1","text":"Hi"})"},
      {"empty", "{}", "", "ERR missing field `id`"},
      {"no uuid", R"({"id":1,"speaker_id":2,"timestamp":3,"text":"a"})", "",
       "ERR missing field `uuid`"},
      {"no text", R"({"id":1,"speaker_id":2,"timestamp":3,"uuid":"u"})", "",
       "ERR missing field `text`"},
      {"null text is kept", speech_with("null"), "",
       R"({"id":1,"speaker_id":2,"timestamp":3.5,"uuid":"u","text":null})"},
      {"integer timestamp", R"({"id":1,"speaker_id":2,"timestamp":12,"uuid":"u","text":""})",
       "/timestamp", "12.0"},
      {"null timestamp", R"({"id":1,"speaker_id":2,"timestamp":null,"uuid":"u","text":""})", "",
       "ERR invalid type: null, expected f64"},
      {"fraction speaker", R"({"id":1,"speaker_id":3.0,"timestamp":1,"uuid":"u","text":""})", "",
       "ERR invalid type: floating point `3.0`, expected i64"},
      {"null uuid", R"({"id":1,"speaker_id":2,"timestamp":1,"uuid":null,"text":""})", "",
       "ERR invalid type: null, expected a string"},
      {"id beyond i64",
       R"({"id":9223372036854775808,"speaker_id":2,"timestamp":1,"uuid":"u","text":""})", "",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {"uuid twice", R"({"id":1,"speaker_id":2,"timestamp":1,"uuid":"a","uuid":"a","text":""})", "",
       "ERR duplicate field `uuid`"},
      {"text twice", R"({"id":1,"speaker_id":2,"timestamp":1,"uuid":"a","text":1,"text":2})", "",
       "ERR duplicate field `text`"},
      // The held text: arrays pass unchanged, objects sorted, numbers in their kinds.
      {"word arrays", speech_with(R"(["a", ["0", "1", "2", "hello"], ["x"], [0, 1, 2, 3]])"),
       "/text", R"(["a",["0","1","2","hello"],["x"],[0,1,2,3]])"},
      {"a number", speech_with("5"), "/text", "5"},
      {"an object sorted", speech_with(R"({"b": 1, "a": 2})"), "/text", R"({"a":2,"b":1})"},
      {"a key repeated keeps the last", speech_with(R"({"k":1,"a":0,"k":[2]})"), "/text",
       R"({"a":0,"k":[2]})"},
      {"float forms", speech_with(R"([12, 12.0, 1.50, 1e2, -0, -0.0, 1e-7, 1E+21])"), "/text",
       R"([12,12.0,1.5,100.0,0,-0.0,1e-07,1e+21])"},
      {"integers beyond 64 bits become floats",
       speech_with(R"([18446744073709551615, 18446744073709551616, -9223372036854775809])"),
       "/text", R"([18446744073709551615,1.8446744073709552e+19,-9.223372036854776e+18])"},
      {"escapes written once", speech_with(R"("a\/b \u00e9 \u0001 \"q\"")"), "/text",
       R"("a/b é \u0001 \"q\"")"},
      {"broken held text", speech_with(R"([1,)"), "", "ERR expected value"},
      {"held text not UTF-8", speech_with("\"\xff\""), "", "ERR invalid unicode code point"},
  });
}

// One bad element fails the whole list, so a caller never gets a partial list of speeches.
TEST(Speech, AListFailsWholeAndKeepsOrderAndLength) {
  check_cases<std::vector<Speech>>({
      {"empty", "[]", "", "[]"},
      {"order kept",
       R"([{"id":2,"speaker_id":1,"timestamp":0,"uuid":"b","text":"y"},)"
       R"({"id":1,"speaker_id":9,"timestamp":0.5,"uuid":"a","text":["x"]}])",
       "",
       R"([{"id":2,"speaker_id":1,"timestamp":0.0,"uuid":"b","text":"y"},)"
       R"({"id":1,"speaker_id":9,"timestamp":0.5,"uuid":"a","text":["x"]}])"},
      {"one speech without uuid",
       R"([{"id":1,"speaker_id":1,"timestamp":0,"uuid":"a","text":""},)"
       R"({"id":2,"speaker_id":1,"timestamp":0,"text":""}])",
       "", "ERR missing field `uuid`"},
      {"not a list", "{}", "", "ERR invalid type: map, expected a sequence"},
  });
  // The column is 48 because the closing brace of the first object, where the missing uuid is
  // found, is the 48th character: "[" is 1, "{" is 2 and "}" follows "text":"" at 46–47.
  EXPECT_EQ(error_text<std::vector<Speech>>(R"([{"id":1,"speaker_id":1,"timestamp":0,"text":""}])"),
            "missing field `uuid` at line 1 column 48");
}

// Plain text reads a string by squeezing every run of white space, including U+00A0 and U+3000, to
// one space and trimming the ends; an array gives the string at index 3 of each inner array,
// joined by single spaces, and any other shape gives "".
TEST(Speech, PlainTextOfBothShapes) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  // An inner array counts only if it holds a string at index 3, so a three-item word or a null
  // there is passed over while [0,1,2,"kept",4] is read; empty words add no extra space, giving "a
  // b c".
  const Row rows[] = {
      {"a string", R"("Hello")", "Hello"},
      {"white space squeezed and trimmed", R"("  Hello \n\t world\u00a0\u3000 ")", "Hello world"},
      {"words", R"([[0,0.3,0.9,"итак"],[0.3,0.6,0.9,"давайте"]])", "итак давайте"},
      {"a short word passed over", R"([["0","1","2","first"],["0","1","2"],["0","1","2","third"]])",
       "first third"},
      {"items of other forms passed over",
       R"(["loose",[0,1,2,3],{"3":"x"},[0,1,2,"kept",4],[0,1,2,null]])", "kept"},
      {"white space inside and between words", R"([[0,0,0," a  b "],[0,0,0,""],[0,0,0,"c"]])",
       "a b c"},
      {"an object", R"({"text":"x"})", ""},
      {"a number", "5", ""},
      {"null", "null", ""},
      {"an empty array", "[]", ""},
  };
  // Each fixture is parsed first, and ASSERT_TRUE stops the test on a bad fixture before
  // speech_plain_text is called.
  for (const auto& row : rows) {
    auto text = json::AnyValue::parse(row.text);
    ASSERT_TRUE(text.ok()) << row.name;
    EXPECT_EQ(speech_plain_text(text.value()), row.want) << row.name;
  }
}

// The icon may be absent or null and is written as null either way, while name and id must be
// present and not null.
TEST(Speaker, ReadKinds) {
  check_cases<std::vector<Speaker>>({
      {"no icon", R"([{"id":1,"name":"Анна"}])", "", R"([{"id":1,"name":"Анна","icon":null}])"},
      {"null icon", R"([{"icon":null,"name":"B","id":2}])", "",
       R"([{"id":2,"name":"B","icon":null}])"},
      {"icon", R"([{"icon":"i","name":"B","id":2}])", "", R"([{"id":2,"name":"B","icon":"i"}])"},
      {"null name", R"([{"id":1,"name":null}])", "", "ERR invalid type: null, expected a string"},
      {"no name", R"([{"id":1}])", "", "ERR missing field `name`"},
      {"null id", R"([{"id":null,"name":"a"}])", "", "ERR invalid type: null, expected i64"},
  });
}

TEST(Snapshots, ReadKindsOfThePageAndItsItems) {
  // Holds the three required snapshot fields without a closing brace, so each case appends more
  // fields and then "}".
  const std::string three = R"({"guid":"s","created_at":"c","trigger_type":"manual")";
  // An item with only the three required fields is written with description, user_id and user as
  // null and every count and size_bytes as 0; one bad item fails the whole page.
  check_cases<SnapshotsPage>({
      {"empty page", R"({"items": [], "total": 0})", "", R"({"items":[],"total":0})"},
      {"no total", R"({"items": []})", "", "ERR missing field `total`"},
      {"no keys", "{}", "", "ERR missing field `items`"},
      {"only the three required", R"({"total":1,"items":[)" + three + "}]}", "",
       R"({"items":[{"guid":"s","created_at":"c","trigger_type":"manual","description":null,)"
       R"("user_id":null,"user":null,"speeches_count":0,"speakers_count":0,"tags_count":0,)"
       R"("annotations_count":0,"size_bytes":0}],"total":1})"},
      {"no trigger type fails the page",
       R"({"total":2,"items":[)" + three + R"(},{"guid":"s","created_at":"c"}]})", "",
       "ERR missing field `trigger_type`"},
  });
  // The author keeps only email, dropping name, and an empty author object is written as
  // {"email":null}; an unknown nested key such as "meta" is ignored and leaves description at
  // null, while "}}" after the object is refused as trailing characters.
  check_cases<SnapshotOutput>({
      {"null size", three + R"(,"size_bytes":null})", "", "ERR invalid type: null, expected i64"},
      {"fraction count", three + R"(,"speeches_count":2.5})", "",
       "ERR invalid type: floating point `2.5`, expected i64"},
      {"text count", three + R"(,"speeches_count":"2"})", "",
       R"(ERR invalid type: string "2", expected i64)"},
      {"null guid", R"({"guid":null,"created_at":"c","trigger_type":"t"})", "",
       "ERR invalid type: null, expected a string"},
      {"empty author", three + R"(,"user":{}})", "/user", R"({"email":null})"},
      {"null author", three + R"(,"user":null})", "/user", "null"},
      {"author", three + R"(,"user":{"email":"a@b","name":"x"},"user_id":-4})", "",
       R"({"guid":"s","created_at":"c","trigger_type":"manual","description":null,"user_id":-4,)"
       R"("user":{"email":"a@b"},"speeches_count":0,"speakers_count":0,"tags_count":0,)"
       R"("annotations_count":0,"size_bytes":0})"},
      {"counts",
       three + R"(,"size_bytes":1048576,"annotations_count":4,"tags_count":3,)"
               R"("speakers_count":2,"speeches_count":1,"description":"Before review"})",
       "",
       R"({"guid":"s","created_at":"c","trigger_type":"manual","description":"Before review",)"
       R"("user_id":null,"user":null,"speeches_count":1,"speakers_count":2,"tags_count":3,)"
       R"("annotations_count":4,"size_bytes":1048576})"},
      {"guid twice", three + R"(,"guid":"t"})", "", "ERR duplicate field `guid`"},
      {"undeclared nested", three + R"(,"meta":{"a":[{"b":null}]}})", "/description", "null"},
      {"trailing text", three + "}}", "", "ERR trailing characters"},
  });
}

// A request built without a description still writes the key, with null, rather than leaving it
// out.
TEST(Snapshots, CreationBody) {
  EXPECT_EQ(json::to_json_text(SnapshotCreateRequest{}), R"({"description":null})");
  EXPECT_EQ(json::to_json_text(SnapshotCreateRequest{"Before review"}),
            R"({"description":"Before review"})");
}

}  // namespace
}  // namespace mk::api::models

// The strict reader and the writer, on small records shaped like the backend's.
#include "core/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace json_test {

using mk::json::read_value;
using mk::json::to_json_text;

struct UserRef {
  std::int64_t id = 0;
  std::string full_name;
  std::string email;
};
// MK_RECORD lists each member with its read rule. The tests show that MK_FIELD members are
// required unless the member is optional, MK_DEFAULT members may be missing, and
// MK_NULL_AS_DEFAULT members also read a JSON null as the type's default.
MK_RECORD(UserRef, MK_DEFAULT(id), MK_NULL_AS_DEFAULT(full_name), MK_NULL_AS_DEFAULT(email))

struct ConferenceInfo {
  std::string id;
  std::optional<std::string> topic;
  std::optional<double> duration;
  bool is_processed = false;
  std::string share_mode;
};
MK_RECORD(ConferenceInfo, MK_NULL_AS_DEFAULT(id), MK_FIELD(topic), MK_FIELD(duration),
          MK_DEFAULT(is_processed), MK_NULL_AS_DEFAULT(share_mode))

struct FolderRef {
  std::string guid;
  std::string name;
};
MK_RECORD(FolderRef, MK_FIELD(guid), MK_NULL_AS_DEFAULT(name))

struct ListItem {
  std::int64_t id = 0;
  std::string creation_date;
  ConferenceInfo conference;
  std::optional<FolderRef> folder;
  UserRef user;
  // extra holds any JSON value kept as a tree; as MK_DEFAULT it stays null when the key is
  // missing.
  nlohmann::json extra;
  std::optional<std::string> note;
};
// With omit_if_absent, note's key is left out of the written text while note is empty, which is
// why written items end at extra.
MK_RECORD(ListItem, MK_FIELD(id), MK_NULL_AS_DEFAULT(creation_date), MK_NULL_AS_DEFAULT(conference),
          MK_FIELD(folder), MK_NULL_AS_DEFAULT(user), MK_DEFAULT(extra),
          MK_FIELD(note).omit_if_absent())

struct ChatHistory {
  std::vector<std::string> messages;
  double context_usage = 0;
  bool is_limit_reached = false;
  std::string short_summary;
  // count starts at 7 so the tests can show that a null or missing null-as-default member becomes
  // the type's default 0, not this initialiser.
  std::uint32_t count = 7;
  std::optional<std::vector<std::int32_t>> ids;
};
MK_RECORD(ChatHistory, MK_NULL_AS_DEFAULT(messages), MK_NULL_AS_DEFAULT(context_usage),
          MK_NULL_AS_DEFAULT(is_limit_reached), MK_NULL_AS_DEFAULT(short_summary),
          MK_NULL_AS_DEFAULT(count), MK_FIELD(ids))

struct Widths {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
};
MK_RECORD(Widths, MK_DEFAULT(u8), MK_DEFAULT(u16), MK_DEFAULT(u32), MK_DEFAULT(u64), MK_DEFAULT(i8),
          MK_DEFAULT(i32), MK_DEFAULT(i64), MK_DEFAULT(f64), MK_DEFAULT(flag))

enum class Orientation { Horizontal, Vertical };
// Variants are matched against these JSON names only; the tests read them either as a string or as
// a one-key object.
MK_ENUM(Orientation, MK_VARIANT(Horizontal, "horizontal"), MK_VARIANT(Vertical, "vertical"))

struct Shape {
  Orientation orientation = Orientation::Horizontal;
  std::string key_with_other_name;
};
// named("type") makes the JSON key differ from the member name, so a key spelled
// key_with_other_name is just an undeclared key and is skipped.
MK_RECORD(Shape, MK_FIELD(orientation), MK_DEFAULT(key_with_other_name).named("type"))

// The written record, or "ERR " and the reader's text.
template <class T>
std::string outcome(std::string_view text) {
  // One string covers both results: the record written back by to_json_text on success, or "ERR "
  // plus the reader's message, so table rows can compare either.
  auto read = read_value<T>(text);
  return read.ok() ? to_json_text(read.value()) : "ERR " + read.error().text();
}

struct Row {
  const char* name;
  std::string (*run)(std::string_view);
  std::string_view input;
  std::string_view expected;
};

void check(const Row* rows, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(rows[i].name);
    // Printing the input next to the mismatch shows which row's text failed.
    EXPECT_EQ(rows[i].run(rows[i].input), rows[i].expected) << rows[i].input;
  }
}

// Fixed instantiations decay to plain function pointers, so table rows can store them in Row::run.
constexpr auto kItem = outcome<ListItem>;
constexpr auto kChat = outcome<ChatHistory>;
constexpr auto kWidths = outcome<Widths>;
constexpr auto kShape = outcome<Shape>;

// The written tail of a ListItem whose only given keys are id and creation_date: nested records at
// their defaults, optional members null, and note left out.
constexpr std::string_view kEmptyItemTail =
    R"("conference":{"id":"","topic":null,"duration":null,"is_processed":false,"share_mode":""},)"
    R"("folder":null,"user":{"id":0,"full_name":"","email":""},"extra":null})";

TEST(JsonReader, KeysGivenTwiceFailAtAnyDepth) {
  // A column is the position of the last character the reader has consumed. In the first row the
  // second "id" ends at column 12. In the second row the reader has already passed the blank after
  // the key, giving 14 instead of 13.
  const Row rows[] = {
      {"top level", kItem, R"({"id":1,"id":2})", "ERR duplicate field `id` at line 1 column 12"},
      {"space before the colon counts", kItem, R"({"id":1, "id" :2})",
       "ERR duplicate field `id` at line 1 column 14"},
      {"nested record", kItem, R"({"id":1,"user":{"email":"a","email":"b"}})",
       "ERR duplicate field `email` at line 1 column 35"},
      {"record in an optional", kItem, R"({"id":1,"folder":{"guid":"g","guid":"g"}})",
       "ERR duplicate field `guid` at line 1 column 35"},
      {"record in a list", outcome<std::vector<FolderRef>>,
       R"([{"guid":"a"},{"guid":"b","name":"x","name":"y"}])",
       "ERR duplicate field `name` at line 1 column 43"},
  };
  check(rows, std::size(rows));

  // Repeats of undeclared keys and inside skipped values are not faults; an any-value keeps the
  // last of a repeated key.
  EXPECT_EQ(kItem(R"({"zz":1,"zz":2,"id":3})").substr(0, 8), R"({"id":3,)");
  EXPECT_EQ(kItem(R"({"zz":{"a":1,"a":2},"id":3})").substr(0, 8), R"({"id":3,)");
  auto any = read_value<ListItem>(R"({"id":3,"extra":{"a":1,"a":2}})");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any.value().extra, nlohmann::json::parse(R"({"a":2})"));
}

TEST(JsonReader, MissingRequiredKeyIsNamedAfterTheObject) {
  const Row rows[] = {
      {"empty object", kItem, "{}", "ERR missing field `id` at line 1 column 2"},
      {"over lines", kItem, "{\n  \"creation_date\": null\n}",
       "ERR missing field `id` at line 3 column 1"},
      {"nested record", kItem, R"({"id":1,"folder":{}})",
       "ERR missing field `guid` at line 1 column 19"},
      {"a fault before the end wins", kItem, R"({"folder":{"name":5}})",
       "ERR invalid type: integer `5`, expected a string at line 1 column 19"},
      {"a nested record given as an array", kItem, R"({"id":1,"folder":[]})",
       "ERR invalid type: sequence, expected struct FolderRef at line 1 column 17"},
  };
  check(rows, std::size(rows));
}

TEST(JsonReader, WrongKindsNameWhatWasExpected) {
  // A wrong scalar is quoted in the message and placed at its last character: in {"id":"7"} the
  // closing quote is column 9. An array or object is placed before its opening bracket, at the
  // colon in front of it: in {"id":1,"creation_date": [1]} that colon is column 25, before the
  // blank.
  const Row rows[] = {
      {"string for integer", kItem, R"({"id":"7"})",
       R"(ERR invalid type: string "7", expected i64 at line 1 column 9)"},
      {"quote and backslash escaped in the message", kItem, R"({"id":"a\"b\\"})",
       R"(ERR invalid type: string "a\"b\\", expected i64 at line 1 column 14)"},
      {"number for null_as_default text", kItem, R"({"id":1,"creation_date":5})",
       "ERR invalid type: integer `5`, expected a string at line 1 column 25"},
      {"number for nested record", kItem, R"({"id":1,"user":5})",
       "ERR invalid type: integer `5`, expected struct UserRef at line 1 column 16"},
      {"null for the whole record", kItem, "null",
       "ERR invalid type: null, expected struct ListItem at line 1 column 4"},
      {"array for text: place before it", kItem, R"({"id":1,"creation_date": [1]})",
       "ERR invalid type: sequence, expected a string at line 1 column 25"},
      {"object for a list", kChat, R"({"messages":{}})",
       "ERR invalid type: map, expected a sequence at line 1 column 12"},
      {"bad list element", kChat, R"({"messages":["a",1]})",
       "ERR invalid type: integer `1`, expected a string at line 1 column 18"},
      {"string for a flag", kWidths, R"({"flag":"true"})",
       R"(ERR invalid type: string "true", expected a boolean at line 1 column 14)"},
      {"flag for a number", kChat, R"({"context_usage":false})",
       "ERR invalid type: boolean `false`, expected f64 at line 1 column 22"},
      {"null inside an optional list", kChat, R"({"ids":[1,null]})",
       "ERR invalid type: null, expected i32 at line 1 column 14"},
  };
  check(rows, std::size(rows));
}

TEST(JsonReader, IntegersAreRangeCheckedNeverNarrowed) {
  // Integers must be written without a fraction or exponent. -0, 2.0 and 1e3 are read as floating
  // point and refused by type, as are numbers past the u64 or i64 ranges, which become floats. A
  // well-formed integer that does not fit the target width is refused by value, so nothing is ever
  // truncated.
  const Row rows[] = {
      {"u8 top", kWidths, R"({"u8":255})", ""},
      {"u8 over", kWidths, R"({"u8":256})",
       "ERR invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"u8 negative", kWidths, R"({"u8":-1})",
       "ERR invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {"u16 over", kWidths, R"({"u16":65536})",
       "ERR invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {"u32 top", kWidths, R"({"u32":4294967295})", ""},
      {"u32 over", kWidths, R"({"u32":4294967296})",
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"u32 float", kWidths, R"({"u32":2.0})",
       "ERR invalid type: floating point `2.0`, expected u32 at line 1 column 10"},
      {"u32 exponent", kWidths, R"({"u32":1e3})",
       "ERR invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
      {"u32 minus zero", kWidths, R"({"u32":-0})",
       "ERR invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {"u64 top", kWidths, R"({"u64":18446744073709551615})", ""},
      {"u64 over becomes a float", kWidths, R"({"u64":18446744073709551616})",
       "ERR invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
       "column 27"},
      {"u64 negative", kWidths, R"({"u64":-5})",
       "ERR invalid value: integer `-5`, expected u64 at line 1 column 9"},
      {"i8 bottom", kWidths, R"({"i8":-128})", ""},
      {"i8 under", kWidths, R"({"i8":-129})",
       "ERR invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {"i8 over", kWidths, R"({"i8":128})",
       "ERR invalid value: integer `128`, expected i8 at line 1 column 9"},
      {"i32 over", kWidths, R"({"i32":2147483648})",
       "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {"i64 bottom", kWidths, R"({"i64":-9223372036854775808})", ""},
      {"i64 top", kWidths, R"({"i64":9223372036854775807})", ""},
      {"i64 over", kWidths, R"({"i64":9223372036854775808})",
       "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"i64 under becomes a float", kWidths, R"({"i64":-9223372036854775809})",
       "ERR invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 "
       "column 27"},
      {"leading zero", kWidths, R"({"u32":01})", "ERR invalid number at line 1 column 9"},
      {"bare minus", kWidths, R"({"u32":-})", "ERR invalid number at line 1 column 9"},
      {"point without digits", kWidths, R"({"f64":1.})", "ERR invalid number at line 1 column 10"},
      {"float overflow", kWidths, R"({"f64":1e400})",
       "ERR number out of range at line 1 column 12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = row.run(row.input);
    // An empty expectation asks only for success; the written record is not compared here.
    if (row.expected.empty()) {
      EXPECT_EQ(got.rfind("ERR", 0), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, row.expected);
    }
  }

  // Every width's extreme is read and written back unchanged; the f64 value 990 is written back as
  // 990.0.
  auto edges = read_value<Widths>(
      R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i8":-128,)"
      R"("i32":-2147483648,"i64":-9223372036854775808,"f64":990})");
  ASSERT_TRUE(edges.ok());
  EXPECT_EQ(to_json_text(edges.value()),
            R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i8":-128,)"
            R"("i32":-2147483648,"i64":-9223372036854775808,"f64":990.0,"flag":false})");
}

TEST(JsonReader, UndeclaredKeysAreSkippedWhateverTheyHold) {
  // The skipped values cover nested arrays and objects, an escaped quote and brace inside a
  // string, true, null, a negative exponent and an empty object.
  const std::string read =
      kItem(R"({"zz":[1,[2,{"a":null}],{"b":{"c":[]}}],"id":3,"yy":"x\"}","xx":true,"ww":null,)"
            R"("vv":-1.5e3,"uu":{}})");
  EXPECT_EQ(read, std::string(R"({"id":3,"creation_date":"",)") + std::string(kEmptyItemTail));

  // Skipped values are still checked, and deep nesting there is safe.
  EXPECT_EQ(kItem(R"({"id":1,"zz":[1,}})"), "ERR expected value at line 1 column 17");
  EXPECT_EQ(kItem(R"({"id":1,"zz":{"a" 1}})"), "ERR expected `:` at line 1 column 19");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 100000 levels of nesting inside an undeclared key are skipped and id is still read.
  EXPECT_EQ(kItem(R"({"id":1,"zz":)" + deep + "}").substr(0, 8), R"({"id":1,)");
  // A kept any-value has the reader's nesting limit.
  const std::string deep_kept =
      R"({"id":1,"extra":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The kept value's first bracket is at column 17, and the error lands on the 127th bracket at
  // column 17 + 126 = 143.
  EXPECT_EQ(kItem(deep_kept), "ERR recursion limit exceeded at line 1 column 143");
}

TEST(JsonReader, NullAsDefaultReadsNullAndMissingAsTheTypeDefault) {
  // null for text and nested records gives the empty string and default nested records, so the
  // result equals the written text of a nearly empty item.
  EXPECT_EQ(kItem(R"({"id":7,"creation_date":null,"conference":null,"user":  null})"),
            std::string(R"({"id":7,"creation_date":"",)") + std::string(kEmptyItemTail));
  // Null and missing both give the type's default (an empty list, 0.0, false, an empty string, 0).
  // ids is a plain optional and so is written as null. The "nul" row fails at column 21, the
  // closing brace after the cut literal.
  const Row rows[] = {
      {"null for list, number, flag, text, integer", kChat,
       R"({"messages":null,"context_usage":null,"is_limit_reached":null,"short_summary":null,)"
       R"("count":null})",
       R"({"messages":[],"context_usage":0.0,"is_limit_reached":false,"short_summary":"",)"
       R"("count":0,"ids":null})"},
      {"missing: the type's default, not the member's", kChat, "{}",
       R"({"messages":[],"context_usage":0.0,"is_limit_reached":false,"short_summary":"",)"
       R"("count":0,"ids":null})"},
      {"values read normally", kChat,
       R"({"messages":["a"],"context_usage":0.5,"is_limit_reached":true,"short_summary":"s",)"
       R"("count":3,"ids":[-1]})",
       R"({"messages":["a"],"context_usage":0.5,"is_limit_reached":true,"short_summary":"s",)"
       R"("count":3,"ids":[-1]})"},
      {"only the literal null", kChat, R"({"short_summary":nul})",
       "ERR expected ident at line 1 column 21"},
      {"a wrong kind is still refused", kChat, R"({"short_summary":[]})",
       "ERR invalid type: sequence, expected a string at line 1 column 17"},
      {"nested record read when not null", kItem, R"({"id":1,"user":{"id":"x"}})",
       R"(ERR invalid type: string "x", expected i64 at line 1 column 24)"},
  };
  check(rows, std::size(rows));
}

TEST(JsonWriter, DeclarationOrderNullForAbsentAndOmittedKeys) {
  // Keys are written in MK_RECORD order and absent optionals as null; the extra tree comes out
  // with its keys sorted, "a" before "b".
  ListItem item;
  item.id = 9;
  item.conference.topic = "Weekly";
  item.user.full_name = "Ann \"A\"";
  item.extra = nlohmann::json::parse(R"({"b":1,"a":[true]})");
  EXPECT_EQ(to_json_text(item),
            R"({"id":9,"creation_date":"","conference":{"id":"","topic":"Weekly","duration":null,)"
            R"("is_processed":false,"share_mode":""},"folder":null,)"
            R"("user":{"id":0,"full_name":"Ann \"A\"","email":""},"extra":{"a":[true],"b":1}})");
  // A present but empty note is written, so omit_if_absent depends on the optional being set, not
  // on its content.
  item.note = "";
  const std::string with_note = to_json_text(item);
  EXPECT_EQ(with_note.substr(with_note.size() - 12), R"(},"note":""})");

  // What was read is written back as the same text.
  const std::string text =
      R"({"id":1,"creation_date":"d","conference":{"id":"c","topic":null,"duration":12.5,)"
      R"("is_processed":true,"share_mode":"org"},"folder":{"guid":"g","name":"n"},)"
      R"("user":{"id":2,"full_name":"f","email":"e"},"extra":[1,"x",null],"note":"n"})";
  // Reading and writing the same text gives identical bytes when every key is in declaration order
  // and doubles are already written in the writer's form.
  EXPECT_EQ(kItem(text), text);
}

TEST(JsonReader, SyntaxAndTrailingText) {
  const Row rows[] = {
      {"white space around", kItem, " \n\t{\"id\":1,\"zz\":0}\r\n ", ""},
      {"text after the value", kItem, R"({"id":1} x)",
       "ERR trailing characters at line 1 column 10"},
      {"unterminated object", kItem, R"({"id":1)",
       "ERR EOF while parsing an object at line 1 column 7"},
      {"empty text", kItem, "", "ERR EOF while parsing a value at line 1 column 0"},
      {"trailing comma", kItem, R"({"id":1,})", "ERR trailing comma at line 1 column 9"},
      {"missing colon", kItem, R"({"id" 1})", "ERR expected `:` at line 1 column 7"},
      {"bare key", kItem, "{id:1}", "ERR key must be a string at line 1 column 2"},
      {"missing comma", kItem, R"({"id":1 "x":2})", "ERR expected `,` or `}` at line 1 column 9"},
      {"control character", kItem, "{\"id\":1,\"creation_date\":\"a\tb\"}",
       "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 27"},
      {"bad escape", kItem, R"({"id":1,"creation_date":"\x"})",
       "ERR invalid escape at line 1 column 27"},
      {"lone surrogate", kItem, R"({"id":1,"creation_date":"\udc00"})",
       "ERR lone leading surrogate in hex escape at line 1 column 31"},
      {"invalid UTF-8", kItem, "{\"id\":1,\"creation_date\":\"\xff\"}",
       "ERR invalid unicode code point at line 1 column 27"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = row.run(row.input);
    if (row.expected.empty()) {
      EXPECT_EQ(got.rfind("ERR", 0), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, row.expected);
    }
  }
  auto escaped = read_value<ListItem>(R"({"id":1,"creation_date":"\u00e9\ud83d\ude00\n\/"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value().creation_date, "\xc3\xa9\xf0\x9f\x98\x80\n/");
  // Keys are compared after unescaping, and exactly.
  EXPECT_EQ(kItem(R"({"\u0069d":4})").substr(0, 8), R"({"id":4,)");
  // "ID" does not match "id", so it is skipped as undeclared and the missing id is reported at the
  // closing brace, column 8.
  EXPECT_EQ(kItem(R"({"ID":4})"), "ERR missing field `id` at line 1 column 8");
}

TEST(JsonReader, EnumerationsAndRenamedKeys) {
  // A variant reads from its name string or from a one-key object whose value is null. A number is
  // not even taken for a value here, so it fails with "expected value" at column 16 rather than
  // with a type error.
  const Row rows[] = {
      {"by name", kShape, R"({"orientation":"vertical","type":"t"})",
       R"({"orientation":"vertical","type":"t"})"},
      {"as an object", kShape, R"({"orientation":{"vertical":null}})",
       R"({"orientation":"vertical","type":""})"},
      {"unknown name", kShape, R"({"orientation":"diagonal"})",
       "ERR unknown variant `diagonal`, expected `horizontal` or `vertical` at line 1 column 25"},
      {"case matters", kShape, R"({"orientation":"Vertical"})",
       "ERR unknown variant `Vertical`, expected `horizontal` or `vertical` at line 1 column 25"},
      {"tag not a string", kShape, R"({"orientation":{5:null}})",
       "ERR invalid type: integer `5`, expected variant identifier at line 1 column 17"},
      {"unit variant with a value", kShape, R"({"orientation":{"vertical":1}})",
       "ERR invalid type: integer `1`, expected unit at line 1 column 28"},
      {"number", kShape, R"({"orientation":5})", "ERR expected value at line 1 column 16"},
      {"member name is not the key", kShape,
       R"({"orientation":"horizontal","key_with_other_name":"x"})",
       R"({"orientation":"horizontal","type":""})"},
  };
  check(rows, std::size(rows));
  // debug_text shows the enum by its C++ variant name but the renamed member by its JSON key.
  EXPECT_EQ(mk::json::debug_text(Shape{Orientation::Vertical, "t"}),
            R"(Shape { orientation: Vertical, type: "t" })");
}

TEST(JsonReader, ReadRecordGivesTheJsonErrorAndLists) {
  // read_record prefixes the reader's message with "JSON error: " and also accepts a list at the
  // top level.
  auto bad = mk::json::read_record<ListItem>("{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "JSON error: missing field `id` at line 1 column 2");

  auto list =
      mk::json::read_record<std::vector<FolderRef>>(R"([{"guid":"a","name":null},{"guid":"b"}])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(to_json_text(*list), R"([{"guid":"a","name":""},{"guid":"b","name":""}])");
  EXPECT_EQ(outcome<std::vector<FolderRef>>(R"([{"guid":"a"},{"name":"b"}])"),
            "ERR missing field `guid` at line 1 column 26");
  EXPECT_EQ(outcome<std::vector<FolderRef>>("[]"), "[]");
  // A top-level object where a list is expected is placed at column 0, before its opening brace.
  EXPECT_EQ(outcome<std::vector<FolderRef>>("{}"),
            "ERR invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(outcome<std::vector<FolderRef>>("[{\"guid\":\"a\"},]"),
            "ERR trailing comma at line 1 column 15");
}

TEST(JsonFormat, DoublesAsTheReaderShowsThem) {
  // Values print in the shortest form that reads back exactly, with ".0" on integral values. Plain
  // decimals are used from 1e-5 up to below 1e16 (1e15 prints in full, 1e16 as "1e16"), and
  // exponent form is used outside that band (1e-6, -1.5e-7).
  const std::pair<double, std::string_view> rows[] = {
      {2.0, "2.0"},
      {0.001, "0.001"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {-1.5e-7, "-1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(mk::json::format_double(value), text);
  }
}

// A value passed over is handed back as written, for readers that read each part on its own.
TEST(JsonReader, SkipValueTextGivesTheValueAsWritten) {
  // open enters the array and each next_element call moves to the next element, sharing one first
  // flag across calls. skip_value_text returns the value's text without the whitespace around it,
  // and a brace inside a string does not end the object.
  mk::json::Reader r(" \n [1,  {\"a\":\"}\"}]");
  r.open("a sequence", false, true);
  bool first = true;
  ASSERT_TRUE(r.next_element(first));
  EXPECT_EQ(r.skip_value_text(), "1");
  ASSERT_TRUE(r.next_element(first));
  EXPECT_EQ(r.skip_value_text(), R"({"a":"}"})");
  EXPECT_FALSE(r.next_element(first));

  mk::json::Reader bad(R"({"a" 1})");
  // A syntax fault in the value, here the missing colon, makes skip_value_text throw ReadFailure
  // instead of returning text.
  EXPECT_THROW(bad.skip_value_text(), mk::json::ReadFailure);
}

}  // namespace json_test

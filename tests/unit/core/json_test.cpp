// The reader's options for the files the app keeps: records read only from objects, enumerations
// read only by name, syntax faults labelled as such, and paths.
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace mk::json {
namespace {

enum class Mode { Plain, Fancy };
MK_ENUM(Mode, MK_VARIANT(Plain, "plain"), MK_VARIANT(Fancy, "fancy"))

struct Stored {
  std::string name;
  Mode mode = Mode::Plain;
  std::filesystem::path where;
};
// read_with(by_name<Mode>) makes mode accept only a variant-name string, refusing null and the
// one-key object form the default enum reader takes.
MK_RECORD(Stored, MK_FIELD(name), MK_DEFAULT(mode).read_with(by_name<Mode>), MK_DEFAULT(where))

struct Plain {
  std::string name;
  std::optional<std::string> note;
};
MK_RECORD(Plain, MK_DEFAULT(name), MK_FIELD(note))

struct Holder {
  std::vector<Plain> items;
};
MK_RECORD(Holder, MK_FIELD(items))

struct Positional {
  std::string name;
  std::optional<std::string> note;
};
// MK_POSITIONAL_RECORD also accepts an array holding the values in declaration order.
MK_POSITIONAL_RECORD(Positional, MK_FIELD(name), MK_FIELD(note))

std::string outcome(std::string_view text) {
  // read_stored_record labels its syntax faults with "parse error: ", while missing keys and wrong
  // types keep the plain message, as the rows show.
  auto r = read_stored_record<Stored>(text);
  if (!r.ok()) return "ERR " + r.error().text();
  return to_json_text(r.value());
}

TEST(StoredRecords, ReadRules) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  // An array is refused at column 0, before its opening bracket. The cut-short row is placed at
  // column 8, after the colon where a value was expected.
  const Row rows[] = {
      {"all keys", R"({"name":"a","mode":"fancy","where":"/r/ä"})",
       R"({"name":"a","mode":"fancy","where":"/r/ä"})"},
      {"defaults", R"({"name":"a"})", R"({"name":"a","mode":"plain","where":""})"},
      {"an array is not a record", R"(["a"])",
       "ERR invalid type: sequence, expected struct Stored at line 1 column 0"},
      {"null where a name stands", R"({"name":"a","mode":null})",
       "ERR invalid type: null, expected a string at line 1 column 23"},
      {"the object form of a variant", R"({"name":"a","mode":{"plain":null}})",
       "ERR invalid type: map, expected a string at line 1 column 19"},
      {"an unknown name", R"({"name":"a","mode":"Plain"})",
       "ERR unknown variant `Plain`, expected `plain` or `fancy` at line 1 column 26"},
      {"a path that is not a string", R"({"name":"a","where":5})",
       "ERR invalid type: integer `5`, expected a string at line 1 column 21"},
      {"a missing key names no syntax fault", R"({})",
       "ERR missing field `name` at line 1 column 2"},
      {"cut short", R"({"name":)", "ERR parse error: EOF while parsing a value at line 1 column 8"},
      {"text after the record", R"({"name":"a"} x)",
       "ERR parse error: trailing characters at line 1 column 14"},
      {"empty", "", "ERR parse error: EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(outcome(r.text), r.want);
  }
  // Errors of the other records carry no label.
  EXPECT_EQ(read_value<Positional>("[").error().text(),
            "EOF while parsing a list at line 1 column 1");
}

template <class T>
std::string read_outcome(std::string_view text) {
  // Same outcome form as above, but through plain read_value, so no parse error label appears.
  auto r = read_value<T>(text);
  if (!r.ok()) return "ERR " + r.error().text();
  return to_json_text(r.value());
}

// A record is read only from an object, at the top or nested, even one whose every key may be
// missing; only an argument record that says so also takes its values by position.
TEST(Records, ReadOnlyFromAnObject) {
  struct Row {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* want;
  };
  // The first six rows show that an ordinary record refuses arrays, strings and numbers, and that
  // a record nested in a list fails at the bad element's place. A positional record may leave out
  // its trailing optional note, but not name: an empty array fails its length check, which counts
  // both members.
  const Row rows[] = {
      {"an object", read_outcome<Plain>, "{}", R"({"name":"","note":null})"},
      {"an empty array", read_outcome<Plain>, "[]",
       "ERR invalid type: sequence, expected struct Plain at line 1 column 0"},
      {"its values by position", read_outcome<Plain>, R"(["a",null])",
       "ERR invalid type: sequence, expected struct Plain at line 1 column 0"},
      {"a string", read_outcome<Plain>, R"("a")",
       R"(ERR invalid type: string "a", expected struct Plain at line 1 column 3)"},
      {"a number", read_outcome<Plain>, "5",
       "ERR invalid type: integer `5`, expected struct Plain at line 1 column 1"},
      {"a list element", read_outcome<Holder>, R"({"items":[{},[]]})",
       "ERR invalid type: sequence, expected struct Plain at line 1 column 13"},
      {"a list of them", read_outcome<std::vector<Plain>>, "[[]]",
       "ERR invalid type: sequence, expected struct Plain at line 1 column 1"},
      {"by position where allowed", read_outcome<Positional>, R"(["a"])",
       R"({"name":"a","note":null})"},
      {"too short where allowed", read_outcome<Positional>, "[]",
       "ERR invalid length 0, expected struct Positional with 2 elements at line 1 column 2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.read(r.text), r.want);
  }
}

}  // namespace
}  // namespace mk::json

// The window state file: its text as the plugin writes it, and what a file of any shape reads as.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "shell/plugins/window_state.hpp"

namespace mk::shell::plugins {
namespace {

using States = std::map<std::string, WindowState::Saved, std::less<>>;

// The maximized flag keeps its default, which the written text shows as false.
const WindowState::Saved kMain{.size = {1100, 720}, .position = {40, 30}};

TEST(WindowStateFile, WritesTheStoredFormAndReadsItBack) {
  struct Row {
    const char* name;
    States states;
    std::string text;
  };
  // Each row must round-trip: to_json gives exactly the text, and from_json of that text gives the
  // same map back. The text is indented by two, with fields in alphabetical order and labels in
  // byte order, so Zed (0x5A) comes before main (0x6D).
  const Row rows[] = {
      {"nothing remembered", {}, "{}"},
      {"one window",
       {{"main", kMain}},
       "{\n  \"main\": {\n    \"height\": 720,\n    \"maximized\": false,\n    \"width\": 1100,\n"
       "    \"x\": 40,\n    \"y\": 30\n  }\n}"},
      {"labels in byte order, negative places, maximised",
       {{"main", {.size = {800, 600}, .position = {-1200, -5}, .maximized = true}},
        {"Zed", {.size = {1, 1}, .position = {0, 0}}}},
       "{\n  \"Zed\": {\n    \"height\": 1,\n    \"maximized\": false,\n    \"width\": 1,\n"
       "    \"x\": 0,\n    \"y\": 0\n  },\n  \"main\": {\n    \"height\": 600,\n"
       "    \"maximized\": true,\n    \"width\": 800,\n    \"x\": -1200,\n    \"y\": -5\n  }\n}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WindowState::to_json(row.states), row.text);
    EXPECT_EQ(WindowState::from_json(row.text), row.states);
  }
}

TEST(WindowStateFile, LabelThatIsNotUtf8IsWrittenWithAReplacementCharacter) {
  // 0xFF is not a valid UTF-8 byte, so it is written as U+FFFD, the bytes EF BF BD. Brace,
  // newline, two blanks, quote, m, those three bytes, quote and colon make up the 11 characters
  // compared.
  EXPECT_EQ(WindowState::to_json({{"m\xff", kMain}}).substr(0, 11), "{\n  \"m\xEF\xBF\xBD\":");
}

TEST(WindowStateFile, SkipsWhatDoesNotFit) {
  const std::string main_entry = R"({"width":1100,"height":720,"x":40,"y":30})";
  struct Row {
    const char* name;
    std::string text;
    States expected;
  };
  // A bad entry drops only its own label, but a text that is empty, is not one JSON object, has
  // trailing text or holds invalid UTF-8 anywhere yields an empty map. Width and height must be
  // positive, and coordinates must be written as whole numbers, so 1e2 fails. The bounds row shows
  // 100000 kept and 100001 or -100001 dropped. maximized counts only as the boolean true. A key
  // repeated within an entry drops that entry, while a repeated label leaves only its last entry,
  // or nothing if that last entry is bad.
  const Row rows[] = {
      {"keys in any order, compact", "{\"main\":" + main_entry + "}", {{"main", kMain}}},
      {"maximized missing, null or not a flag: not maximised, entry kept",
       R"({"a":{"width":1,"height":1,"x":0,"y":0,"maximized":null},)"
       R"("b":{"width":1,"height":1,"x":0,"y":0,"maximized":"true"},)"
       R"("c":{"width":1,"height":1,"x":0,"y":0,"maximized":[true]},)"
       R"("d":{"width":1,"height":1,"x":0,"y":0,"maximized":true}})",
       {{"a", {.size = {1, 1}}},
        {"b", {.size = {1, 1}}},
        {"c", {.size = {1, 1}}},
        {"d", {.size = {1, 1}, .maximized = true}}}},
      {"unknown keys ignored",
       R"({"main":{"width":1100,"height":720,"x":40,"y":30,"z":{"q":[1]}}})",
       {{"main", kMain}}},
      {"bounds: 100000 kept, 100001 and -100001 skipped",
       R"({"a":{"width":100000,"height":1,"x":-100000,"y":0},)"
       R"("b":{"width":100001,"height":1,"x":0,"y":0},)"
       R"("c":{"width":1,"height":1,"x":-100001,"y":0}})",
       {{"a", {.size = {100000, 1}, .position = {-100000, 0}}}}},
      {"zero or negative size skipped",
       R"({"a":{"width":0,"height":1,"x":0,"y":0},"b":{"width":1,"height":-3,"x":0,"y":0}})",
       {}},
      {"a coordinate missing, null, fractional or as text skipped",
       R"({"a":{"width":1,"height":1,"x":0},"b":{"width":1,"height":1,"x":0,"y":null},)"
       R"("c":{"width":1,"height":1,"x":0.5,"y":0},"d":{"width":1,"height":1,"x":"0","y":0},)"
       R"("e":{"width":1,"height":1,"x":1e2,"y":0}})",
       {}},
      {"entry not an object skipped",
       "{\"a\":[1,1,0,0],\"b\":null,\"c\":3,\"main\":" + main_entry + "}",
       {{"main", kMain}}},
      {"a key given twice in an entry skips it",
       R"({"main":{"width":1,"width":1100,"height":720,"x":40,"y":30}})",
       {}},
      {"a label given twice keeps its last entry",
       "{\"main\":" + main_entry + ",\"main\":{\"width\":5,\"height\":5,\"x\":0,\"y\":0}}",
       {{"main", {.size = {5, 5}}}}},
      {"a label given twice, last one damaged: none",
       "{\"main\":" + main_entry + ",\"main\":{\"width\":0,\"height\":5,\"x\":0,\"y\":0}}",
       {}},
      {"deep nesting under another label",
       "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"main\":" + main_entry + "}",
       {{"main", kMain}}},
      {"empty text", "", {}},
      {"not JSON", "{\"main\":" + main_entry, {}},
      {"top level an array", "[" + main_entry + "]", {}},
      {"text after the object", "{\"main\":" + main_entry + "} x", {}},
      {"invalid UTF-8 in a text anywhere", "{\"x\":\"\xff\",\"main\":" + main_entry + "}", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // from_json takes the text as it is, with no round-trip through to_json.
    EXPECT_EQ(WindowState::from_json(row.text), row.expected);
  }
}

}  // namespace
}  // namespace mk::shell::plugins

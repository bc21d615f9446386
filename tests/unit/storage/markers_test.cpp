/*
 * Checks the draft-folder marker files and the file-name helpers against a temporary folder.
 * Target and session markers are written, read back and compared as exact JSON text. Table rows
 * feed damaged or unusual inputs to the marker readers and the stem functions, and SCOPED_TRACE
 * puts each row's name into any failure output.
 */
#include "storage/markers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mk::storage::drafts {
namespace {

using mk::testing::read_text;
using mk::testing::TempDir;
using mk::testing::write_text;

TEST(TargetMarker, WrittenOnlyWithAWorkspace) {
  TempDir dir;
  // With no workspace (org) nothing is written, even though a folder id is given.
  write_target_marker(dir.path(), std::nullopt, std::string("folder-1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target.json"));

  write_target_marker(dir.path(), std::string("org-1"), std::nullopt);
  // A missing folder is stored as an explicit null, in compact JSON with org_guid first.
  EXPECT_EQ(read_text(dir / "target.json"), R"({"org_guid":"org-1","folder_guid":null})");
  EXPECT_EQ(read_target_marker(dir.path()), (TargetMarker{"org-1", std::nullopt}));

  // Writing over an existing marker: the reader returns only the new pair.
  write_target_marker(dir.path(), std::string("org-2"), std::string("f-2"));
  EXPECT_EQ(read_target_marker(dir.path()), (TargetMarker{"org-2", std::string("f-2")}));
}

TEST(SessionMarker, SecondWriteReplacesTheFirst) {
  TempDir dir;
  EXPECT_FALSE(read_session_marker(dir.path()));
  // The longer id goes first, so the exact-text check below would catch leftover bytes if the
  // second write did not truncate the file.
  write_session_marker(dir.path(), "a-much-longer-first-session-id");
  write_session_marker(dir.path(), "s2");
  EXPECT_EQ(read_text(dir / "session.json"), R"({"session_id":"s2"})");
  EXPECT_EQ(read_session_marker(dir.path()), "s2");
}

TEST(Markers, DamagedFilesReadAsNone) {
  struct Row {
    const char* name;
    const char* file;
    std::string content;
    bool readable;
  };
  // Only two rows are readable: one with folder_guid missing and one with extra keys. A missing or
  // null org, a repeated key, a value of the wrong type, empty or blank text, cut-off or trailing
  // text and a byte that is not UTF-8 all make the reader return none.
  const Row rows[] = {
      {"target without org", "target.json", R"({"folder_guid":"f"})", false},
      {"target with null org", "target.json", R"({"org_guid":null,"folder_guid":"f"})", false},
      {"target, folder missing", "target.json", R"({"org_guid":"o"})", true},
      {"target, repeated key", "target.json", R"({"org_guid":"o","org_guid":"o"})", false},
      {"target, folder a number", "target.json", R"({"org_guid":"o","folder_guid":1})", false},
      {"session empty", "session.json", "", false},
      {"session whitespace", "session.json", "  \n", false},
      {"session id a number", "session.json", R"({"session_id":5})", false},
      {"session extra key", "session.json", R"({"other":[1],"session_id":"s"})", true},
      {"session half written", "session.json", R"({"session_id":"s)", false},
      {"session text after", "session.json", R"({"session_id":"s"}x)", false},
      {"session not utf-8", "session.json", "{\"session_id\":\"\xFF\"}", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    write_text(dir / r.file, r.content);
    // Any row whose file is not target.json goes to the session reader.
    const bool got = std::string(r.file) == "target.json"
                         ? read_target_marker(dir.path()).has_value()
                         : read_session_marker(dir.path()).has_value();
    EXPECT_EQ(got, r.readable);
  }
}

TEST(FileStem, SanitizeRules) {
  struct Row {
    const char* name;
    std::string title;
    std::string stem;
  };
  // Forbidden characters and every kind of whitespace, including Unicode spaces and C1 controls,
  // come out as single spaces between words, and leading or trailing dots and spaces are dropped.
  // The cap is 80 characters, not bytes: 79 'a' plus "яz" keeps я, which takes two bytes. At the
  // cut a trailing space is trimmed but a trailing full stop stays.
  const Row rows[] = {
      {"colon, slash, question mark", "Встреча: план/бюджет?", "Встреча план бюджет"},
      {"dots and spaces trimmed", "  ..Report  Q3..  ", "Report Q3"},
      {"percent", "50% done", "50 done"},
      {"pipe and brackets", "A | B <C>", "A B C"},
      {"tab and line feed", "one\ttwo\nthree", "one two three"},
      {"no-break space", "a\u00A0b", "a b"},
      {"ideographic space and U+2028", "a\u3000\u2028b", "a b"},
      {"C1 control", "a\u0085b\u009Fc", "a b c"},
      {"only forbidden", "???", ""},
      {"quote and backslash", "say \"hi\"\\now", "say hi now"},
      {"inner dots stay", "v1.2.final", "v1.2.final"},
      {"80 characters kept", std::string(90, 'x'), std::string(80, 'x')},
      {"cut counts characters", std::string(79, 'a') + "яz", std::string(79, 'a') + "я"},
      {"space at the cut trimmed", std::string(79, 'a') + " b", std::string(79, 'a')},
      {"full stop at the cut stays", std::string(79, 'a') + ".b", std::string(79, 'a') + "."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sanitize_file_stem(r.title), r.stem);
  }
}

TEST(FileStem, RecordingStemDropsTheExtensionOnce) {
  struct Row {
    std::string title;
    const char* ext;
    std::string stem;
  };
  // The extension is matched without regard to case and removed once. ".mp3" alone comes out as
  // "mp3", and a different extension stays in the stem. The last title is 84 characters, and its
  // stem without .mp3 is exactly 80.
  const Row rows[] = {
      {"a.mp3", "mp3", "a"},
      {"A.MP3", "mp3", "A"},
      {"Meeting .mp3", "mp3", "Meeting"},
      {"report.mp3.mp3", "mp3", "report.mp3"},
      {".mp3", "mp3", "mp3"},
      {"mp3", "mp3", "mp3"},
      {"talk.wav", "mp3", "talk.wav"},
      {"talk.wav", "wav", "talk"},
      {std::string(78, 'a') + " b.mp3", "mp3", std::string(78, 'a') + " b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.title);
    EXPECT_EQ(recording_file_stem(r.title, r.ext), r.stem);
  }
}

}  // namespace
}  // namespace mk::storage::drafts

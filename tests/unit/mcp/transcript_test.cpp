// A transcript as text for an assistant: header, window, speaker turns, times, labels, and the
// cut of a long text into pages with the line that says where to continue.
#include "mcp/transcript.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_any.hpp"

namespace mk::mcp::transcript {
namespace {

using api::models::Speaker;
using api::models::Speech;

Speech speech(std::int64_t speaker, double at, std::string_view text_json) {
  Speech s;
  s.speaker_id = speaker;
  s.timestamp = at;
  s.text = json::AnyValue::parse(text_json).value();
  return s;
}

Speech said(std::int64_t speaker, double at, const std::string& text) {
  return speech(speaker, at, nlohmann::json(text).dump());
}

const TranscriptLabels kEnglish{"Speakers", "min", "Speaker {{id}}"};
const TranscriptLabels kRussian{"Спикеры", "мин", "Спикер {{id}}"};
const std::vector<Speaker> kSpeakers = {{1, "Ann", {}}, {2, "Bob", {}}, {3, "Cleo", {}}};
const TranscriptHeader kHeader{"Weekly", "2024-05-14", 600};
constexpr std::string_view kHead = "# Weekly, 2024-05-14, 10 min\nSpeakers: Ann, Bob, Cleo\n\n";

std::string format(const std::vector<Speech>& speeches, TranscriptOptions options = {},
                   const TranscriptHeader& header = kHeader,
                   const TranscriptLabels& labels = kEnglish) {
  return format_transcript(header, speeches, kSpeakers, options, labels);
}

// A text whose line "A: {text}\n" has exactly `chars` characters, two bytes each inside.
std::string text_for_line(std::size_t chars) {
  std::string text;
  for (std::size_t i = 0; i < chars - 4; ++i) text += "é";
  return text;
}

TEST(FormatTranscript, LinesWindowAndTurns) {
  struct Row {
    const char* name;
    std::vector<Speech> speeches;
    TranscriptOptions options;
    std::string want;  // after the header
  };
  const std::vector<Row> rows = {
      {"every speech with its time",
       {said(1, 0, "Hello."), said(2, 4.5, "Hi, Ann."), said(1, 61, "Let us start.")},
       {},
       "[00:00] Ann: Hello.\n[00:04] Bob: Hi, Ann.\n[01:01] Ann: Let us start.\n"},
      {"without times",
       {said(1, 0, "Hello."), said(2, 4.5, "Hi.")},
       {.timestamps = false},
       "Ann: Hello.\nBob: Hi.\n"},
      {"from is inclusive, to exclusive",
       {said(1, 5, "a"), said(2, 10, "b"), said(3, 20, "c"), said(1, 30, "d")},
       {.from_sec = 10, .to_sec = 30},
       "[00:10] Bob: b\n[00:20] Cleo: c\n"},
      {"reversed window holds nothing", {said(1, 5, "a")}, {.from_sec = 10, .to_sec = 1}, ""},
      {"one speaker's turn joins, an empty speech between does not split",
       {said(1, 10, "one"), speech(2, 12, R"("  ")"), speech(3, 13, "null"), said(1, 15, "two")},
       {},
       "[00:10] Ann: one two\n"},
      {"ordered by time, equal times in the backend's order",
       {said(3, 20, "c"), said(2, 5, "a"), said(3, 12, "b1"), said(1, 12, "b2")},
       {},
       "[00:05] Bob: a\n[00:12] Cleo: b1\n[00:12] Ann: b2\n[00:20] Cleo: c\n"},
      {"unknown speaker by id, negative too",
       {said(7, 1, "x"), said(-3, 2, "y")},
       {},
       "[00:01] Speaker 7: x\n[00:02] Speaker -3: y\n"},
      {"negative time shows as zero", {said(1, -4, "early")}, {}, "[00:00] Ann: early\n"},
      {"past the hour in a shorter recording", {said(1, 4325, "late")}, {}, "[72:05] Ann: late\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format(row.speeches, row.options), std::string(kHead) + row.want);
  }
}

TEST(FormatTranscript, HeaderHoursAndLabels) {
  const std::vector<Speech> one = {said(1, 65.9, "hi")};
  EXPECT_EQ(format(one, {}, {"T", "2024-05-14", 3600}),
            "# T, 2024-05-14, 60 min\nSpeakers: Ann, Bob, Cleo\n\n[0:01:05] Ann: hi\n");
  EXPECT_EQ(format(one, {}, {"T", "2024-05-14", 3599}),
            "# T, 2024-05-14, 60 min\nSpeakers: Ann, Bob, Cleo\n\n[01:05] Ann: hi\n");
  EXPECT_EQ(format({said(9, 7200, "x")}, {}, {"T", "d", 7300}, kRussian),
            "# T, d, 122 мин\nСпикеры: Ann, Bob, Cleo\n\n[2:00:00] Спикер 9: x\n");
  // No topic: the comma follows "# " directly; no speech: the header alone.
  EXPECT_EQ(format({}, {}, {"", "2024-05-14", 0}),
            "# , 2024-05-14, 0 min\nSpeakers: Ann, Bob, Cleo\n\n");
  // No speakers at all, and a speaker with an empty name keeps it.
  EXPECT_EQ(
      format_transcript(kHeader, {said(4, 0, "x")}, {{4, "", {}}, {4, "Other", {}}}, {}, kEnglish),
      "# Weekly, 2024-05-14, 10 min\nSpeakers: , Other\n\n[00:00] : x\n");
  EXPECT_EQ(format_transcript(kHeader, {}, {}, {}, kEnglish),
            "# Weekly, 2024-05-14, 10 min\nSpeakers: \n\n");

  struct Minutes {
    double duration;
    const char* want;
  };
  for (const auto& [duration, want] :
       std::vector<Minutes>{{89, "1"}, {90, "2"}, {29.9, "0"}, {-120, "0"}, {std::nan(""), "0"}}) {
    SCOPED_TRACE(duration);
    const std::string text = format({}, {}, {"T", "d", duration});
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string("# T, d, ") + want + " min");
  }
}

// Speakers with one-letter names, so that a line "A: {text}\n" is four characters and its text.
const std::vector<Speaker> kShort = {{1, "A", {}}, {2, "B", {}}, {3, "C", {}}};
const TranscriptHeader kShortHeader{"T", "d", 600};
constexpr std::string_view kShortHead = "# T, d, 10 min\nSpeakers: A, B, C\n\n";

std::string paged(const std::vector<Speech>& speeches, TranscriptOptions options = {}) {
  return format_transcript(kShortHeader, speeches, kShort, options, kEnglish);
}

TEST(FormatTranscript, PagesAtSixtyThousandCharacters) {
  const std::string head(kShortHead);
  const std::string t30000 = text_for_line(30000);
  const std::string t30001 = text_for_line(30001);

  // Lines of exactly 60000 characters (not bytes) are all written.
  EXPECT_EQ(paged({said(1, 0, t30000), said(2, 5, t30000)}, {.timestamps = false}),
            head + "A: " + t30000 + "\nB: " + t30000 + "\n");
  // One character more moves the last block to the next page; nothing follows the marker.
  EXPECT_EQ(
      paged({said(1, 0, t30000), said(2, 5, t30001), said(3, 6, "short")}, {.timestamps = false}),
      head + "A: " + t30000 + "\n--- continued: from_sec=5 ---\n");
  // A turn is measured whole: the second speech of B's turn is what does not fit, and the turn
  // moves from its first speech.
  EXPECT_EQ(paged({said(1, 0, t30000), said(2, 5, "x"), said(2, 6, t30000), said(3, 7, "c")},
                  {.timestamps = false}),
            head + "A: " + t30000 + "\n--- continued: from_sec=5 ---\n");
  // The next call from the marker starts with the block that did not fit.
  EXPECT_EQ(paged({said(1, 0, t30000), said(2, 5, t30001)}, {.from_sec = 5, .timestamps = false}),
            head + "B: " + t30001 + "\n");
  // Times count: "[00:00] " adds eight characters to each line.
  const std::string t29992 = text_for_line(29992);
  EXPECT_EQ(paged({said(1, 0, t29992), said(2, 5, t29992)}),
            head + "[00:00] A: " + t29992 + "\n[00:05] B: " + t29992 + "\n");
  const std::string t29993 = text_for_line(29993);
  EXPECT_EQ(paged({said(1, 0, t29992), said(2, 5, t29993)}),
            head + "[00:00] A: " + t29992 + "\n--- continued: from_sec=5 ---\n");
  // A first block past the limit is written whole; the second gets the marker.
  const std::string t70000 = text_for_line(70000);
  EXPECT_EQ(paged({said(1, 0, t70000), said(2, 9, "b"), said(1, 10, "a")}, {.timestamps = false}),
            head + "A: " + t70000 + "\n--- continued: from_sec=9 ---\n");
}

TEST(FormatTranscript, ContinuationNumbers) {
  struct Row {
    double start;
    const char* want;
  };
  const std::string big = text_for_line(70000);
  for (const auto& [start, want] : std::vector<Row>{{7, "7"},
                                                    {3600, "3600"},
                                                    {125.5, "125.5"},
                                                    {125.25, "125.25"},
                                                    {125.1234, "125.123"},
                                                    {12.9996, "13."},
                                                    {-3, "0"},
                                                    {-1.5, "-1.5"}}) {
    SCOPED_TRACE(start);
    const std::string text =
        paged({said(1, -100, big), said(2, start, "next")}, {.timestamps = false});
    EXPECT_EQ(text.substr(text.rfind("\n", text.size() - 2) + 1),
              std::string("--- continued: from_sec=") + want + " ---\n");
  }
}

TEST(WordsToText, StringsAndWordArrays) {
  struct Row {
    const char* name;
    const char* json;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"plain string", R"("Hello world")", "Hello world"},
      {"white space runs", "\"  Hello \\n\\n world \\t \"", "Hello world"},
      {"unicode white space", "\"a\u00a0\u2003b\u3000\"", "a b"},
      {"word arrays", R"([[0, 1, 0.9, "Hello"], [1, 2, 0.8, " world "]])", "Hello world"},
      {"short and odd items skipped", R"([[0, 1, "x"], "loose", [0, 1, 2, 3], [0, 1, 2, "ok", 9]])",
       "ok"},
      {"quotes, brackets and commas inside strings",
       R"([[0, "a\"],[", {"k": "[,"}, "He said \"hi\""], [1, 2, 3, "\\o/"]])",
       "He said \"hi\" \\o/"},
      {"only strings in the fourth place of a word array",
       R"([{"w": [0, 1, 2, "no"]}, [0, 1, 2, ["no"]], [0, 1, 2, "yes"]])", "yes"},
      {"empty array", "[]", ""},
      {"null", "null", ""},
      {"number", "5", ""},
      {"object", R"({"text": "x"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(words_to_text(nlohmann::json::parse(row.json)), row.want);
  }
}

}  // namespace
}  // namespace mk::mcp::transcript

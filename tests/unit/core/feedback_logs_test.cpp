/*
 * Tests the collection of daily recorder logs into one feedback text, and the redaction that runs
 * over that text. log_files picks the log names out of a folder. tail_logs joins the newest files'
 * tails, oldest first, within a byte budget and drops a partial first line. redact_home and scrub
 * then mask the home folder, e-mail addresses, credentials and query values. The helpers build
 * files of known line lengths so each expected cut can be worked out by hand.
 */
#include "core/feedback_logs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mk::feedback_logs {
namespace {

using mk::testing::TempDir;
using mk::testing::write_text;

constexpr std::uint64_t kKiB = 1024;

// `count` lines of exactly `line_bytes` bytes each (line feed included), numbered so that a
// part cut from the wrong place shows.
std::string lines_of(std::size_t count, std::size_t line_bytes, char tag) {
  // Each line is the tag, the index and a space, padded with dots to line_bytes - 1 and closed by
  // '\n'; for example tag 'a', i = 7, line_bytes 8 gives "a7 ....\n". line_bytes must exceed the
  // prefix length, or resize truncates the prefix.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = std::string(1, tag) + std::to_string(i) + ' ';
    line.resize(line_bytes - 1, '.');
    text += line + '\n';
  }
  return text;
}

// What tail_logs keeps of a file cut to its last `n` bytes, when that part is the oldest kept.
std::string cut_tail(const std::string& text, std::size_t n) {
  std::string part = text.substr(text.size() - n);
  // If the byte just before the cut is not a line feed, the part begins inside a line, so
  // everything up to and including its first '\n' goes. With no '\n' at all, find gives npos and
  // npos + 1 wraps to 0, so nothing is erased and the part stays whole.
  if (text[text.size() - n - 1] != '\n') part.erase(0, part.find('\n') + 1);
  return part;
}

TEST(LogFiles, TakesOnlyTheDailyFileNames) {
  TempDir tmp;
  const std::set<std::string> taken = {"recorder.2026-12-11.log", "recorder.log",
                                       "recorder.2026-12-12.log"};
  // Each of these differs from a taken name in one way: a numeric suffix after ".log", a capital
  // letter, an extra character before or after the prefix, another extension, or a byte that is
  // not valid UTF-8.
  const std::set<std::string> passed_over = {
      "recorder.2026-12-11.log.1", "Recorder.2026-12-11.log", "recorderX.log", "xrecorder.log",
      "recorder.2026-12-11.txt",   "recorder.\xff.log"};
  for (const auto& name : taken) write_text(tmp.path() / name, "x");
  for (const auto& name : passed_over) write_text(tmp.path() / name, "x");
  auto files = log_files(tmp.path());
  ASSERT_TRUE(files.ok());
  std::set<std::string> names;
  for (const auto& path : *files) names.insert(path.filename().string());
  EXPECT_EQ(names, taken);
  // A folder that does not exist is an error for log_files, whereas tail_logs turns the same case
  // into empty text.
  EXPECT_FALSE(log_files(tmp.path() / "missing").ok());
}

TEST(TailLogs, NothingToRead) {
  TempDir tmp;
  write_text(tmp.path() / "notes.txt", "not a log\n");
  // A missing folder, a folder without log files and a zero budget each give empty text and no
  // error.
  EXPECT_EQ(tail_logs(tmp.path() / "missing", kFeedbackBudgetBytes), "");
  EXPECT_EQ(tail_logs(tmp.path(), kFeedbackBudgetBytes), "");
  write_text(tmp.path() / "recorder.2026-01-01.log", "line\n");
  EXPECT_EQ(tail_logs(tmp.path(), 0), "");
}

TEST(TailLogs, KeepsTheNewestBytesOldestFirst) {
  struct Row {
    std::string_view name;
    std::size_t line_bytes;  // 64 puts a line feed just before the oldest file's part
  };
  const Row rows[] = {{"the part begins a line", 64}, {"the part is cut inside a line", 100}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    // 409600 / 64 = 6400 lines and 409600 / 100 = 4096 lines, both exactly 400 KiB, so the resize
    // below only truncates or pads when other line lengths are used.
    const std::size_t lines = 400 * kKiB / row.line_bytes;
    std::string files[3];
    const char* names[3] = {"recorder.2026-01-01.log", "recorder.2026-01-02.log",
                            "recorder.2026-01-03.log"};
    for (int i = 0; i < 3; ++i) {
      files[i] = lines_of(lines, row.line_bytes, static_cast<char>('a' + i));
      files[i].resize(400 * kKiB, '.');  // exactly 400 KiB
      write_text(tmp.path() / names[i], files[i]);
    }
    // Two whole newer files use 800 of the 1024 KiB that the 64-byte row shows the budget to be,
    // which leaves 224 KiB = 229376 bytes for the oldest file. 229376 / 64 = 3584 whole lines, so
    // the cut lands on a line start. 229376 / 100 = 2293.76, so the cut lands mid-line and
    // cut_tail drops the partial line.
    const std::string expected = cut_tail(files[0], 224 * kKiB) + files[1] + files[2];
    const std::string got = tail_logs(tmp.path(), kFeedbackBudgetBytes);
    EXPECT_EQ(got.size(), expected.size());
    // The size is compared first so a mismatch prints numbers. EXPECT_TRUE on the content prints
    // no operands, which keeps megabyte-sized strings out of the failure output.
    EXPECT_TRUE(got == expected);
    if (row.line_bytes == 64) {
      EXPECT_EQ(got.size(), 1024 * kKiB);
    }
  }
}

TEST(TailLogs, ANewestFileLargerThanTheBudgetIsReadFromItsTail) {
  TempDir tmp;
  write_text(tmp.path() / "recorder.2026-01-01.log", "older file\n");
  const std::string newest = lines_of(100, 100, 'n');
  write_text(tmp.path() / "recorder.2026-01-02.log", newest);
  // The newest file is 10000 bytes. A budget of 4096 starts at byte 5904, which is 4 bytes into a
  // line, so the partial line is dropped. The older file gets nothing because the budget is used
  // up.
  EXPECT_EQ(tail_logs(tmp.path(), 4096), cut_tail(newest, 4096));
  // 10000 - 4000 = 6000 is a multiple of 100, so byte 5999 is a line feed and the whole part is
  // kept.
  EXPECT_EQ(tail_logs(tmp.path(), 4000), newest.substr(newest.size() - 4000));  // begins a line
}

TEST(TailLogs, AFileThatCannotBeReadUsesNoneOfTheBudget) {
  struct Row {
    std::string_view name;
    void (*make)(const std::filesystem::path& path);
  };
  const Row rows[] = {
      {"a folder with a log file's name",
       [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"a dangling link",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("gone", p); }},
      {"no read permission",
       [](const std::filesystem::path& p) {
         write_text(p, "secret\n");
         ::chmod(p.c_str(), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.name == "no read permission" && ::geteuid() == 0) continue;  // root reads anyway
    TempDir tmp;
    const std::string older = "first line\nsecond line\n";
    write_text(tmp.path() / "recorder.2026-01-01.log", older);
    row.make(tmp.path() / "recorder.2026-01-02.log");
    // The budget equals the older file's size, so if the unreadable newer entry used even one
    // byte, the older text would come back cut.
    EXPECT_EQ(tail_logs(tmp.path(), older.size()), older);
  }
}

TEST(TailLogs, ACutMultiByteCharacterGoesWithThePartialLine) {
  struct Row {
    std::string_view name;
    std::string file;
    std::uint64_t budget;
    std::string text;
  };
  // "щщщ" is 6 bytes. A budget of 3 starts at the second byte of the middle letter, and with no
  // line feed the part is kept whole. The stray byte becomes one replacement character.
  const Row rows[] = {
      // "старт" is 10 bytes; a budget of 17 starts the part inside its "а".
      {"dropped with the first line", "старт\nконец\n", 17, "конец\n"},
      {"no line feed: a replacement character", "щщщ", 3, "\xEF\xBF\xBDщ"},
      {"invalid bytes in the file", "ok \xff\xfe ok\n", 100, "ok \xEF\xBF\xBD\xEF\xBF\xBD ok\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    write_text(tmp.path() / "recorder.2026-01-01.log", row.file);
    EXPECT_EQ(tail_logs(tmp.path(), row.budget), row.text);
  }
}

// The partial line is the oldest part's own: a cut part without a line feed stays whole and the
// next file keeps its first line.
TEST(TailLogs, ACutPartWithoutALineFeedStaysWhole) {
  TempDir tmp;
  write_text(tmp.path() / "recorder.2026-01-01.log", "0123456789");
  write_text(tmp.path() / "recorder.2026-01-02.log", "new\nnext\n");
  // The newer file takes 9 of the 13 bytes, and the older one gives its last 4, "6789". That part
  // has no line feed, so it is kept, and the newer file's first line is not dropped.
  EXPECT_EQ(tail_logs(tmp.path(), 13), "6789new\nnext\n");
  write_text(tmp.path() / "recorder.2026-01-01.log", "01234\n6789");
  // 16 - 9 leaves 7 bytes, "34\n6789". Byte '2' precedes the cut, so the text through the first
  // line feed goes, which again leaves "6789".
  EXPECT_EQ(tail_logs(tmp.path(), 16), "6789new\nnext\n");
}

TEST(RedactHome, MasksTheHomeFolderWhereverItOccurs) {
  struct Row {
    std::string_view name, home, text, redacted;
  };
  // The home path loses its trailing separators before matching, which is why "/home/anna" keeps
  // its final "a". A home that is empty, a bare root or a bare drive masks nothing. A match
  // written with doubled backslashes is masked as well, and the doubled separators after it stay.
  const Row rows[] = {
      {"trailing slash", "/home/ann/", "/home/ann/x", "~/x"},
      {"inside a longer name", "/home/ann/", "/home/anna", "~a"},
      {"every occurrence, no overlap", "/aa", "/aa/aa and /aa", "~~ and ~"},
      {"many trailing separators", "/home/ann//\\", "log /home/ann/f", "log ~/f"},
      {"root", "/", "/home/x", "/home/x"},
      {"empty", "", "/home/x", "/home/x"},
      {"drive only", "C:\\", "C:\\x", "C:\\x"},
      {"backslashes: plain and doubled", "C:\\Users\\ann",
       "C:\\Users\\ann\\log and C:\\\\Users\\\\ann\\\\log", "~\\log and ~\\\\log"},
      {"no match", "/home/bob", "/home/ann/x", "/home/ann/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redact_home(row.text, row.home), row.redacted);
  }
}

TEST(Scrub, LeavesNothingSecretInALogText) {
  struct Row {
    std::string_view name, text, scrubbed;
  };
  // Keys are kept and only values are masked. A value sits after a header, a JSON key, "k: v" or
  // "k=v", or in a query. A key with no value, an "@" without a dotted domain, a "?" followed by a
  // space, and a key that is part of a longer word are all left as they are.
  const Row rows[] = {
      {"plain line", "INFO recorder: started 3 chunks", "INFO recorder: started 3 chunks"},
      {"home folder", "open /home/ann/Music/a.wav", "open ~/Music/a.wav"},
      {"e-mail", "signed in as anna.k+x@mail.example.ru.", "signed in as <redacted>."},
      {"at sign without a domain", "user@localhost and @home and a@b",
       "user@localhost and @home and a@b"},
      {"authorization header",
       "Authorization: Bearer eyJ.a-b_c~d+e/f=", "Authorization: Bearer <redacted>"},
      {"authorization in JSON", R"({"authorization":"Basic dXNlcjpwdw=="})",
       R"({"authorization":"Basic <redacted>"})"},
      {"authorization without a scheme", "authorization=abc123 next",
       "authorization=<redacted> next"},
      {"bearer alone", "retry with bearer  tok.en-1 now", "retry with bearer  <redacted> now"},
      {"access token in JSON", R"({"access_token": "at-1.2", "x":1})",
       R"({"access_token": "<redacted>", "x":1})"},
      {"refresh token as k: v", "refresh_token: rt_9 ok", "refresh_token: <redacted> ok"},
      {"camel case token key", R"("refreshToken":"rt")", R"("refreshToken":"<redacted>")"},
      {"token key without a value", "no access_token stored", "no access_token stored"},
      {"query values, keys kept", "GET https://h/p?locale=ru&skip=0&limit=20 -> 200",
       "GET https://h/p?locale=<redacted>&skip=<redacted>&limit=<redacted> -> 200"},
      {"token in a query", "/cb?code=x&refresh_token=rt#frag",
       "/cb?code=<redacted>&refresh_token=<redacted>#frag"},
      {"key without a value", "/p?flag&a=1", "/p?flag&a=<redacted>"},
      {"question in prose", "what? a=1", "what? a=1"},
      {"word boundary", "xbearer abc, my_access_token=q", "xbearer abc, my_access_token=q"},
      {"every line", "a@b.co\nBearer t\r\nx?y=z",
       "<redacted>\nBearer <redacted>\r\nx?y=<redacted>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scrub(row.text, "/home/ann"), row.scrubbed);
  }
  // Empty input gives empty output.
  EXPECT_EQ(scrub("", "/home/ann"), "");
}

}  // namespace
}  // namespace mk::feedback_logs

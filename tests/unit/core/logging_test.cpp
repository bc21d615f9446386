/*
 * Tests the logging module: a filter that picks a minimum level by target prefix from an
 * environment value, the line format with optional ANSI colours, a daily file appender that
 * rotates at UTC midnight and prunes old files, an asynchronous Logger feeding a console copy and
 * a file copy, and the process-wide interface. Helpers build UTC instants, expected file names,
 * directory listings and escape-free text, so coloured output can be compared with plain.
 * DailyFileTest drives the appender with a ManualClock set one microsecond before UTC midnight, so
 * a small advance crosses into the next day's file. Because `init` runs once per process, InitTest
 * runs it in death-test children and checks their files and redirected stdout afterwards.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mk::logging {
namespace {

using namespace std::chrono;
using mk::testing::read_text;
using mk::testing::ScopedEnv;
using mk::testing::TempDir;
using mk::testing::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// sys_days is UTC midnight of the date, and the time of day is added to it;
// utc(2025,3,14,23,59,59,999999) is one microsecond before 2025-03-15T00:00:00Z.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

// Zero-pads each part, so 2025-03-05 gives "recorder.2025-03-05.log".
std::string day_file_name(sys_days day) {
  const year_month_day ymd{day};
  return fmt::format("recorder.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Returns bare names, including subfolders, in a sorted set, so whole directory contents compare
// regardless of iteration order.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Removes SGR sequences (ESC, '[', digits or ';', then 'm'); a coloured line stripped this way
// must equal the plain one.
std::string strip_escapes(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// ---- filter ----------------------------------------------------------------------------------

TEST(LogFilter, DecidesByLongestTargetPrefix) {
  // The second target extends the first, so both directives match "mirekoda_recorder::busy" and
  // only the longer one may decide.
  constexpr const char* kOwnDebug = "mirekoda_recorder=warn,mirekoda_recorder::busy=debug";
  struct Row {
    std::string_view name;
    const char* env;  // MIREKODA_LOG, nullptr when unset
    Level level;
    std::string_view target;
    bool written;
  };
  // With no usable value, own targets (those starting with the text "mirekoda_recorder", even
  // without "::") pass from INFO and other targets from WARN. One bad directive, an empty target
  // or two '=' signs discard the whole value for that default. A bare level covers every target, a
  // later directive for the same target replaces the earlier one, and case and blanks are ignored.
  const Row rows[] = {
      {"default: own INFO", nullptr, Level::Info, "mirekoda_recorder::busy", true},
      {"default: own DEBUG", nullptr, Level::Debug, "mirekoda_recorder::busy", false},
      {"default: library INFO", nullptr, Level::Info, "hyper::client", false},
      {"default: library WARN", nullptr, Level::Warn, "hyper::client", true},
      {"default: plain text prefix", nullptr, Level::Info, "mirekoda_recorder_helper", true},
      {"unparsable value: default for own", "loud", Level::Info, "mirekoda_recorder::x", true},
      {"unparsable level: default for library", "mirekoda_recorder=loud", Level::Info, "lib",
       false},
      {"empty value: default", "", Level::Info, "mirekoda_recorder::x", true},
      {"missing target: default", "=debug", Level::Debug, "mirekoda_recorder::x", false},
      {"two equals signs: default", "a=b=c", Level::Warn, "lib", true},
      {"bare level for every target", "debug", Level::Debug, "lib", true},
      {"longer target wins", kOwnDebug, Level::Debug, "mirekoda_recorder::busy", true},
      {"shorter target for siblings", kOwnDebug, Level::Info, "mirekoda_recorder::state", false},
      {"no bare level: others off", "mirekoda_recorder=trace", Level::Error, "lib", false},
      {"case and blanks", " mirekoda_recorder = TRACE , Error ", Level::Trace,
       "mirekoda_recorder::x", true},
      {"off", "mirekoda_recorder=off", Level::Error, "mirekoda_recorder::x", false},
      {"empty directive between commas", "mirekoda_recorder=debug,,warn", Level::Debug,
       "mirekoda_recorder::x", true},
      {"repeated target: the later wins", "lib=error,lib=debug", Level::Debug, "lib", true},
  };
  // SCOPED_TRACE tags any failure with the row name, so a failure points at one row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // filter_for takes the raw value, with nullptr meaning unset, so rows need not touch the real
    // environment.
    EXPECT_EQ(filter_for(row.env).enabled(row.level, row.target), row.written);
  }
}

TEST(LogFilter, ParsesOnlyWholeDirectiveLists) {
  struct Row {
    std::string_view text;
    bool parses;
  };
  // A single bad directive rejects the whole list. Empty items between commas are skipped, but a
  // list with no directive at all (" , ") fails. "x=" lacks a level and "=info" lacks a target.
  const Row rows[] = {{"mirekoda_recorder=info,warn", true},
                      {"info", true},
                      {"a::b=trace,c=off", true},
                      {"", false},
                      {" , ", false},
                      {"loud", false},
                      {"mirekoda_recorder=info,loud", false},
                      {"x=", false},
                      {"=info", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Filter::parse(row.text).has_value(), row.parses);
  }
}

TEST(LogFilter, ReadsItsEnvironmentVariable) {
  {
    // filter() has to read the variable anew here, since the two blocks expect different answers.
    ScopedEnv env(kFilterEnv, "debug");
    EXPECT_TRUE(filter().enabled(Level::Debug, "lib"));
  }
  {
    // An unparsable value gives the default: own target at INFO written, a library at INFO not.
    ScopedEnv env(kFilterEnv, "not a filter");
    EXPECT_TRUE(filter().enabled(Level::Info, "mirekoda_recorder::x"));
    EXPECT_FALSE(filter().enabled(Level::Info, "lib"));
  }
}

// ---- line format -----------------------------------------------------------------------------

TEST(LogLine, FormatsTimeLevelTargetMessageAndFields) {
  struct Row {
    std::string_view name;
    system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    std::string_view line;
  };
  // Layout: UTC time with exactly six fractional digits and 'Z', a space, the level right-aligned
  // in five characters (INFO and WARN gain a leading space), the target, ": ", the message
  // unchanged, then " key=value" per field in the given order, and a newline.
  const Row rows[] = {
      {"WARN is right-aligned",
       utc(2025, 3, 14, 9, 26, 53, 123456),
       Level::Warn,
       "mirekoda_recorder::busy",
       "busy: entry 7 (draft_sync) exceeded its TTL of 120s — dropping as stale",
       {},
       "2025-03-14T09:26:53.123456Z  WARN mirekoda_recorder::busy: busy: entry 7 (draft_sync) "
       "exceeded its TTL of 120s — dropping as stale\n"},
      {"fields follow the message",
       utc(2025, 1, 2, 3, 4, 5, 6),
       Level::Info,
       "t",
       "done",
       {{"status", "200"}, {"ms", "12"}},
       "2025-01-02T03:04:05.000006Z  INFO t: done status=200 ms=12\n"},
      {"TRACE",
       utc(2025, 1, 1, 0, 0, 0),
       Level::Trace,
       "t",
       "m",
       {},
       "2025-01-01T00:00:00.000000Z TRACE t: m\n"},
      {"DEBUG",
       utc(2025, 1, 1, 0, 0, 0),
       Level::Debug,
       "t",
       "m",
       {},
       "2025-01-01T00:00:00.000000Z DEBUG t: m\n"},
      {"ERROR",
       utc(2025, 1, 1, 0, 0, 0),
       Level::Error,
       "t",
       "m",
       {},
       "2025-01-01T00:00:00.000000Z ERROR t: m\n"},
      {"nanoseconds are cut, not rounded",
       utc(2025, 12, 31, 23, 59, 59, 999999) + 999ns,
       Level::Info,
       "t",
       "m",
       {},
       "2025-12-31T23:59:59.999999Z  INFO t: m\n"},
      {"before 1970",
       system_clock::time_point(-500ms),
       Level::Info,
       "t",
       "m",
       {},
       "1969-12-31T23:59:59.500000Z  INFO t: m\n"},
  };
  // The "cut" row shows 999ns more is truncated to .999999 rather than rolling into the next year.
  // The -500ms row shows times before the epoch still count forward from the earlier second,
  // giving 23:59:59.500000.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The last argument false asks for the uncoloured form written to files.
    EXPECT_EQ(format_line(row.time, row.level, row.target, row.message, row.fields, false),
              row.line);
  }
}

TEST(LogLine, ColoursOnlyTheConsoleCopy) {
  const std::vector<Field> fields = {{"k", "v"}};
  const auto time = utc(2025, 3, 14, 9, 26, 53, 1);
  const std::string plain =
      format_line(time, Level::Warn, "mirekoda_recorder::busy", "m", fields, false);
  const std::string coloured =
      format_line(time, Level::Warn, "mirekoda_recorder::busy", "m", fields, true);
  EXPECT_THAT(plain, Not(HasSubstr("\x1b")));
  // The time and the target with its colon are dim (SGR 2), WARN is yellow (33) with its padding
  // space inside the colour, and a field key is italic (3) with a dim '='. Each part ends with
  // reset 0 while values stay plain.
  EXPECT_THAT(coloured, HasSubstr("\x1b[2m2025-03-14T09:26:53.000001Z\x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[33m WARN\x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[2mmirekoda_recorder::busy:\x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv"));
  // Equality after stripping proves colouring adds escapes and changes no other character.
  EXPECT_EQ(strip_escapes(coloured), plain);
}

TEST(LogLine, NoColorTurnsColoursOffOnlyWhenSetToText) {
  struct Row {
    std::string_view name;
    const char* value;
    bool coloured;
  };
  // Only non-empty text turns colours off, whatever it says ("false" too); unset, empty and a
  // value that is not valid UTF-8 keep them on.
  const Row rows[] = {{"unset", nullptr, true},
                      {"empty", "", true},
                      {"1", "1", false},
                      {"any text", "false", false},
                      {"not valid UTF-8", "\xff\xfe", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(colours_for(row.value), row.coloured);
  }
}

// ---- daily file ------------------------------------------------------------------------------

class DailyFileTest : public ::testing::Test {
 protected:
  // The appender asks this callback for the time, so advancing clock_ moves its notion of today;
  // the lambda captures `this`, so the fixture must outlive the appender.
  WallClock wall_clock() {
    return [this] { return clock_.system_now(); };
  }
  Appender build() { return build_appender(logs_, wall_clock()); }
  void touch(std::string_view name) { write_text(logs_ / name, "old\n"); }

  TempDir tmp_;
  // Two levels below the temp dir, not created in advance, so a first start has to create nested
  // folders.
  std::filesystem::path logs_ = tmp_.path() / "data" / "logs";
  // One microsecond before midnight of 2025-03-14 UTC: advancing 1us or 1s lands on 2025-03-15.
  rt::ManualClock clock_{utc(2025, 3, 14, 23, 59, 59, 999999)};
};

TEST_F(DailyFileTest, FirstStartCreatesTheFolderAndTodaysFile) {
  Appender appender = build();
  // On failure `file` is empty and `error` holds the reason, shown in the assertion message.
  ASSERT_TRUE(appender.file) << appender.error;
  appender.file->write("first\n");
  EXPECT_EQ(appender.file->path(), logs_ / "recorder.2025-03-14.log");
  EXPECT_EQ(read_text(logs_ / "recorder.2025-03-14.log"), "first\n");
}

TEST_F(DailyFileTest, AStartOnTheSameDayAppends) {
  // Both appenders open the same day's file and append to it, giving "one\ntwo\n" rather than only
  // the second line.
  build().file->write("one\n");
  build().file->write("two\n");
  EXPECT_EQ(read_text(logs_ / "recorder.2025-03-14.log"), "one\ntwo\n");
}

TEST_F(DailyFileTest, TheFirstLineAfterUtcMidnightGoesToTheNextDaysFile) {
  Appender appender = build();
  appender.file->write("before\n");
  // The clock now reads exactly 2025-03-15T00:00:00Z; the switch happens at the next write, and
  // the old file keeps only its own line.
  clock_.advance(1us);
  appender.file->write("after\n");
  EXPECT_EQ(read_text(logs_ / "recorder.2025-03-14.log"), "before\n");
  EXPECT_EQ(read_text(logs_ / "recorder.2025-03-15.log"), "after\n");
}

// Only regular files named recorder.YYYY-MM-DD.log take part in pruning: today's is kept plus the
// four newest older ones, so 03-01 and 03-02 go. Other names and the folder stay.
TEST_F(DailyFileTest, KeepsTheFourNewestOldFilesBesideToday) {
  std::filesystem::create_directories(logs_);
  // Plain concatenation gives recorder.2025-03-01.log to recorder.2025-03-06.log; it only pads
  // correctly while d stays a single digit.
  for (int d = 1; d <= 6; ++d) touch("recorder.2025-03-0" + std::to_string(d) + ".log");
  const std::set<std::string> others = {"notes.log", "recorder.txt", "my-recorder.log",
                                        "recorder.2025-03-01.log.bak"};
  for (const auto& name : others) touch(name);
  std::filesystem::create_directory(logs_ / "recorder.folder.log");  // not a regular file

  Appender appender = build();
  ASSERT_TRUE(appender.file) << appender.error;

  std::set<std::string> expected = others;
  expected.insert({"recorder.2025-03-03.log", "recorder.2025-03-04.log", "recorder.2025-03-05.log",
                   "recorder.2025-03-06.log", "recorder.2025-03-14.log", "recorder.folder.log"});
  EXPECT_EQ(names_in(logs_), expected);
}

TEST_F(DailyFileTest, PrunesAgainAtTheChangeOfDay) {
  std::filesystem::create_directories(logs_);
  for (int d = 1; d <= 4; ++d) touch("recorder.2025-03-0" + std::to_string(d) + ".log");
  Appender appender = build();  // four old files and today's: nothing to delete yet
  ASSERT_EQ(names_in(logs_).size(), 5u);
  // After the day changes, 03-14 counts as an old file too, making five old ones, so the write
  // that opens 03-15 deletes the oldest, 03-01.
  clock_.advance(1s);
  appender.file->write("next day\n");
  EXPECT_EQ(names_in(logs_),
            (std::set<std::string>{"recorder.2025-03-02.log", "recorder.2025-03-03.log",
                                   "recorder.2025-03-04.log", "recorder.2025-03-14.log",
                                   "recorder.2025-03-15.log"}));
}

// The folder must end at 0700 and every log file at 0600, both when created and when an earlier
// run left them 0755 and 0644, so opening tightens existing modes.
TEST_F(DailyFileTest, FolderAndFilesAreTheUsersAlone) {
  struct Row {
    std::string_view name;
    bool earlier_version;  // the folder 0755 and today's file 0644 exist already
  };
  const Row rows[] = {{"first start", false}, {"left readable by an earlier version", true}};
  // Each row has its own TempDir, so the second row's prepared files do not leak into the first.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const auto logs = tmp.path() / "logs";
    if (row.earlier_version) {
      std::filesystem::create_directories(logs);
      std::filesystem::permissions(logs, std::filesystem::perms(0755));
      write_text(logs / "recorder.2025-03-14.log", "old\n");
      std::filesystem::permissions(logs / "recorder.2025-03-14.log", std::filesystem::perms(0644));
    }
    Appender appender = build_appender(logs, wall_clock());
    ASSERT_TRUE(appender.file) << appender.error;
    // perms(0700) compares all permission bits, so any extra group or other bit fails.
    EXPECT_EQ(std::filesystem::status(logs).permissions(), std::filesystem::perms(0700));
    EXPECT_EQ(std::filesystem::status(appender.file->path()).permissions(),
              std::filesystem::perms(0600));
    // The file of the next day as well.
    clock_.advance(1s);
    appender.file->write("next day\n");
    EXPECT_EQ(std::filesystem::status(logs / "recorder.2025-03-15.log").permissions(),
              std::filesystem::perms(0600));
    // Resets the shared fixture clock so the next row starts on 2025-03-14 again and its prepared
    // file is today's.
    clock_.set_system(utc(2025, 3, 14, 23, 59, 59, 999999));
  }
}

// The error names the step that failed, then the OS message and "(os error N)".
TEST_F(DailyFileTest, ReportsWhyItCannotOpen) {
  struct Row {
    std::string_view name;
    // Prepares a blocked log folder under `root` and returns it.
    std::function<std::filesystem::path(const std::filesystem::path& root)> block;
    std::string_view error;
  };
  const Row rows[] = {
      {"folder path runs through a file",
       [](const std::filesystem::path& root) {
         // A regular file where a folder is needed makes creating the folder fail.
         write_text(root / "file", "");
         return root / "file" / "logs";
       },
       "failed to create log directory: Not a directory (os error 20)"},
      {"today's file is a folder",
       [](const std::filesystem::path& root) {
         // A folder carrying today's file name makes opening that file fail after the folder
         // exists.
         std::filesystem::create_directories(root / "logs" / "recorder.2025-03-14.log");
         return root / "logs";
       },
       "failed to create log file: Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    // wall_clock still reads 2025-03-14, which is why the second row blocks that date's name.
    Appender appender = build_appender(row.block(tmp.path()), wall_clock());
    EXPECT_FALSE(appender.file);
    EXPECT_EQ(appender.error, row.error);
  }
}

// A folder named like tomorrow's file makes the switch fail. The appender reports the open error
// to stderr, prefixed with "Couldn't create writer for logs: ", and keeps writing the 03-14 file.
TEST_F(DailyFileTest, AFailedSwitchOfDayKeepsWritingTheOldFile) {
  Appender appender = build();
  std::filesystem::create_directory(logs_ / "recorder.2025-03-15.log");
  clock_.advance(1s);
  ::testing::internal::CaptureStderr();
  appender.file->write("after midnight\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Couldn't create writer for logs: failed to create log file: Is a directory (os error "
            "21)\n");
  EXPECT_EQ(read_text(logs_ / "recorder.2025-03-14.log"), "after midnight\n");
}

// At the day switch, listing the missing folder for pruning fails and is reported. Creating the
// new file still recreates the folder, so the line lands in the 03-15 file.
TEST_F(DailyFileTest, RecreatesAFolderRemovedWhileRunning) {
  Appender appender = build();
  std::filesystem::remove_all(logs_);
  clock_.advance(1s);
  ::testing::internal::CaptureStderr();
  appender.file->write("still here\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error reading the log directory/files: No such file or directory (os error 2)\n");
  EXPECT_EQ(read_text(logs_ / "recorder.2025-03-15.log"), "still here\n");
}

// ---- logger ----------------------------------------------------------------------------------

// Collects the console copy; `hold()` makes the writer wait inside it until `release()`.
class FakeConsole {
 public:
  // While held_ is set the writer waits on cv_, which releases mu_ so hold, release and text still
  // run; it appends only once released.
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view text) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !held_; });
      text_ += text;
    };
  }
  // Only sets the flag: a writer already past its wait is not stopped, so hold comes before the
  // first write it should stall.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Clears the flag under the lock but notifies after dropping it, so a woken writer can take mu_
  // at once; notify_all wakes every waiting writer.
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Returns a copy made under the lock, since a writer thread may still be appending.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
  std::string text_;   // guarded by mu_
};

// Both the appender and the logger read one ManualClock frozen at noon, so every timestamp is
// known. The three lines must keep their order in both copies.
TEST(Logger, WritesBothCopiesInOrderAndColoursOnlyTheConsole) {
  TempDir tmp;
  FakeConsole console;
  rt::ManualClock clock(utc(2025, 3, 14, 12, 0, 0));
  Appender appender = build_appender(tmp.path(), [&] { return clock.system_now(); });
  ASSERT_TRUE(appender.file);
  // The path is saved before the file is moved into the logger.
  const auto path = appender.file->path();
  {
    Logger logger({.clock = [&] { return clock.system_now(); },
                   .coloured = true,
                   .console = console.writer(),
                   .file = std::move(appender.file)});
    for (int i = 0; i < 3; ++i) {
      const std::vector<Field> fields = {{"i", std::to_string(i)}};
      logger.write(Level::Info, "mirekoda_recorder::test", "line", fields);
    }
    // flush waits up to the timeout and reports whether everything queued was written. The block's
    // end destroys the logger before the file is read.
    EXPECT_TRUE(logger.flush(10s));
  }
  const std::string expected =
      "2025-03-14T12:00:00.000000Z  INFO mirekoda_recorder::test: line i=0\n"
      "2025-03-14T12:00:00.000000Z  INFO mirekoda_recorder::test: line i=1\n"
      "2025-03-14T12:00:00.000000Z  INFO mirekoda_recorder::test: line i=2\n";
  EXPECT_EQ(read_text(path), expected);
  EXPECT_THAT(console.text(), HasSubstr("\x1b["));
  // The console copy carries escapes, yet stripped it equals the plain file text.
  EXPECT_EQ(strip_escapes(console.text()), expected);
}

TEST(Logger, AFullQueueDropsTheNewLineWithoutWaiting) {
  FakeConsole console;
  console.hold();  // the console writer stalls on its first chunk
  {
    // Room for two queued lines, with the console stalled on its first chunk.
    Logger logger({.console = console.writer(), .queue_lines = 2});
    logger.write(Level::Warn, "t", "one");
    logger.write(Level::Warn, "t", "two");
    logger.write(Level::Warn, "t", "three");  // returns although the console is stuck
    EXPECT_EQ(logger.dropped_console_lines(), 1u);
    // With the console stuck, flush gives up after about 20ms and returns false instead of
    // blocking.
    EXPECT_FALSE(logger.flush(20ms));  // bounded in time
    console.release();
    EXPECT_TRUE(logger.flush(10s));
    // After the drain the queue accepts lines again; the logger's destruction at the block's end
    // writes "four".
    logger.write(Level::Warn, "t", "four");  // room again
  }
  EXPECT_THAT(console.text(), HasSubstr("one"));
  EXPECT_THAT(console.text(), HasSubstr("two"));
  EXPECT_THAT(console.text(), Not(HasSubstr("three")));
  EXPECT_THAT(console.text(), HasSubstr("four"));
}

// Each copy is consumed on its own: with the console held, all three lines still reach the file.
TEST(Logger, AStuckConsoleDoesNotHoldTheFile) {
  TempDir tmp;
  FakeConsole console;
  Appender appender = build_appender(tmp.path());
  ASSERT_TRUE(appender.file);
  const auto path = appender.file->path();
  console.hold();
  Logger logger({.console = console.writer(), .file = std::move(appender.file)});
  for (const char* m : {"one", "two", "three"}) logger.write(Level::Warn, "t", m);
  // Writes are asynchronous, so the file is polled until it has three newlines or ten seconds
  // pass.
  bool all_in_file = false;
  for (const auto deadline = steady_clock::now() + 10s;
       !all_in_file && steady_clock::now() < deadline;) {
    const std::string text = read_text(path);
    all_in_file = std::count(text.begin(), text.end(), '\n') == 3;
    if (!all_in_file) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(all_in_file);
  EXPECT_EQ(console.text(), "");
  // Released before the logger is destroyed, so its destruction, which writes out what is queued,
  // is not left waiting on the held writer.
  console.release();
}

TEST(Logger, DestructionWritesWhatIsQueued) {
  FakeConsole console;
  {
    Logger logger({.console = console.writer()});
    for (int i = 0; i < 1000; ++i) logger.write(Level::Info, "t", std::to_string(i));
  }
  // The last of the 1000 lines must have reached the console once the destructor has returned.
  EXPECT_THAT(console.text(), HasSubstr("t: 999\n"));
}

// ---- the process-wide interface --------------------------------------------------------------

TEST(TestSink, SeesFilteredRecordsOnTheCallingThreadWithoutInit) {
  struct Seen {
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<Seen> seen;  // no lock: the sink runs on this thread
  set_test_sink([&](Level level, std::string_view target, std::string_view message) {
    seen.push_back({level, std::string(target), std::string(message)});
  });
  MK_LOG_DEBUG("mirekoda_recorder::test", "hidden {}", 1);
  log(Level::Info, "some_library", "hidden too");
  MK_LOG_INFO("mirekoda_recorder::test", "shown {}", 2);
  ASSERT_EQ(seen.size(), 1u);  // right after the call: the sink is synchronous
  EXPECT_EQ(seen[0].message, "shown 2");
  log(Level::Warn, "some_library", "with fields", {{"k", "v"}, {"n", "1"}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].level, Level::Warn);
  EXPECT_EQ(seen[1].target, "some_library");
  EXPECT_EQ(seen[1].message, "with fields k=v n=1");

  // An empty function removes the sink; later lines no longer reach the lambda, which holds `seen`
  // by reference.
  set_test_sink({});
  MK_LOG_ERROR("mirekoda_recorder::test", "after removal");
  EXPECT_EQ(seen.size(), 2u);
}

// `init` runs once per process, so each case runs it in a child process (a death test), with
// standard output sent to a file the parent reads afterwards.
class InitTest : public ::testing::Test {
 protected:
  // Runs in the child: init's console copy then lands in a file the parent reads.
  static void redirect_stdout(const std::filesystem::path& path) {
    // dup2 makes descriptor 1 refer to the file, so the original descriptor can be closed at once.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }

  // The log files of `logs_`, by name.
  std::vector<std::filesystem::path> log_files() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(logs_)) files.push_back(e.path());
    // Directory order is unspecified; sorting gives a stable order.
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir tmp_;
  std::filesystem::path logs_ = tmp_.path() / "logs";
  std::filesystem::path stdout_ = tmp_.path() / "stdout.txt";
};

// Raw string so the backslashes reach std::regex intact; matches the six-digit UTC time format.
constexpr std::string_view kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

TEST_F(InitTest, FirstStartWritesWhereTheLogsGo) {
  // The date is taken before and after the child, so a run that crosses midnight accepts either
  // file name.
  const auto today = floor<days>(system_clock::now());
  // NO_COLOR=1 keeps stdout free of escapes, so it can equal the file text byte for byte.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        redirect_stdout(stdout_);
        init(logs_);
        MK_LOG_INFO("mirekoda_recorder::test", "hello {}", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  const auto after = floor<days>(system_clock::now());
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name == day_file_name(today) || name == day_file_name(after)) << name;
  // init's own first INFO line, from target mirekoda_recorder::logging, names the log folder in
  // quotes; the test's line must follow it with nothing else.
  const std::string first = fmt::format(
      "^{}  INFO mirekoda_recorder::logging: Логи пишутся в \"{}\"\n", kTime, logs_.string());
  const std::regex expected(first + std::string(kTime) +
                            "  INFO mirekoda_recorder::test: hello 1\n$");
  const std::string file_text = read_text(files[0]);
  EXPECT_TRUE(std::regex_match(file_text, expected)) << file_text;
  // Console and file receive the same lines.
  EXPECT_EQ(read_text(stdout_), file_text);
}

TEST_F(InitTest, WithoutAFileLogsToStandardOutputOnly) {
  write_text(tmp_.path() / "file", "");
  const auto blocked = tmp_.path() / "file" / "logs";
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        redirect_stdout(stdout_);
        init(blocked);
        MK_LOG_INFO("mirekoda_recorder::test", "still running");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // When the folder cannot be made, init warns on stdout with the open error, keeps running and
  // logs further lines to stdout only.
  const std::regex expected(
      std::string("^") + std::string(kTime) +
      "  WARN mirekoda_recorder::logging: Файловый лог недоступен \\(failed to create log "
      "directory: Not a directory \\(os error 20\\)\\) — только stdout\n" +
      std::string(kTime) + "  INFO mirekoda_recorder::test: still running\n$");
  const std::string out = read_text(stdout_);
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(InitTest, NoColorDecidesTheConsoleColoursAndTheFileHasNone) {
  struct Row {
    std::string_view name;
    const char* no_color;
    bool coloured;
  };
  const Row rows[] = {
      {"NO_COLOR=1", "1", false}, {"NO_COLOR empty", "", true}, {"unset", nullptr, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each child starts with an empty folder, so exactly one log file exists afterwards.
    std::filesystem::remove_all(logs_);
    // The unset row calls unsetenv, so a NO_COLOR inherited from the test run cannot decide the
    // result.
    EXPECT_EXIT(
        {
          if (row.no_color) {
            ::setenv("NO_COLOR", row.no_color, 1);
          } else {
            ::unsetenv("NO_COLOR");
          }
          redirect_stdout(stdout_);
          init(logs_);
          MK_LOG_WARN("mirekoda_recorder::test", "colour check");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string out = read_text(stdout_);
    EXPECT_THAT(out, HasSubstr("colour check"));
    // Escapes appear on stdout exactly when the row expects colours; the file never has any.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, row.coloured);
    ASSERT_EQ(log_files().size(), 1u);
    EXPECT_THAT(read_text(log_files()[0]), Not(HasSubstr("\x1b")));
  }
}

TEST_F(InitTest, LinesQueuedAtExitAreWritten) {
  // Many lines are still queued when std::exit runs without a flush; exit itself must write them
  // all.
  constexpr int kLines = 20000;
  EXPECT_EXIT(
      {
        redirect_stdout("/dev/null");
        init(logs_);
        for (int i = 0; i < kLines; ++i) MK_LOG_INFO("mirekoda_recorder::test", "line {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(log_files().size(), 1u);
  const std::string text = read_text(log_files()[0]);
  // kLines + 1 counts init's own line naming the folder.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines + 1);
  EXPECT_THAT(text, HasSubstr(fmt::format("line {}\n", kLines - 1)));
}

}  // namespace
}  // namespace mk::logging

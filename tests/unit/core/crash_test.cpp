/*
 * Each test dies in a child process through EXPECT_EXIT and then reads, in the parent, the report
 * the child left under data_. Death by panic, by an uncaught throw on a thread and by a fatal
 * signal must each leave exactly one JSON file holding the message, the panic location and a
 * timestamp from the clock the child was given. prepare_child has to run inside the child block,
 * because the hook and the clock belong to the process that dies. take_report is then checked as
 * the one way the text leaves the folder: the first call hands it over and removes the file, and a
 * second call finds nothing.
 */
#include "core/crash.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace mk::crash {
namespace {

using mk::testing::read_text;
using mk::testing::TempDir;
using mk::testing::write_text;

// A fixed number of seconds, so that every report can be compared as exact text;
// RealClockGivesWholeUnixSeconds shows that the field holds whole seconds of the kind std::time
// returns.
constexpr std::int64_t kNow = 1'700'000'000;

std::int64_t fixed_clock() noexcept { return kNow; }
// A negative clock value; ClockBefore1970GivesTimestampZero expects the report to clamp it to 0.
std::int64_t clock_before_1970() noexcept { return -5; }

// Child side: no core files, a fixed clock, the hook for `data_dir`.
void prepare_child(const std::filesystem::path& data_dir) {
  // Soft and hard limits are both zero, so nothing later in the child can raise the limit back
  // before it crashes.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  set_wall_clock_for_testing(fixed_clock);
  install_panic_hook(data_dir);
}

// The exact file text expected: keys in alphabetical order and no whitespace. message_json and
// location_json are already-encoded JSON values pasted in verbatim, and the doubled braces are fmt
// escapes for literal ones.
std::string report_text(std::string_view message_json, std::string_view location_json,
                        std::int64_t timestamp = kNow) {
  return fmt::format(
      R"({{"app_version":"0.13.0","message":{},"os":"linux","panic_location":{},"timestamp":{}}})",
      message_json, location_json, timestamp);
}

// Captured once, so every panic call passes the same file and line, and the expected location is
// known in advance; uncaught throws and signals report "unknown" instead.
const std::source_location kPanicSite = std::source_location::current();
const std::string kPanicSiteJson =
    nlohmann::json(fmt::format("{}:{}", kPanicSite.file_name(), kPanicSite.line())).dump();

// The 1 KiB volatile pad and the noinline attribute keep a real frame per call. The addition after
// the recursive call keeps it from being a tail call, so the stack runs out and the process gets
// SIGSEGV long before depth reaches 1 << 30.
[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth < (1 << 30)) return overflow_stack(depth + 1) + pad[0];
  return pad[0];
}

class CrashTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // A data folder whose parents do not exist yet: the hook creates them.
  std::filesystem::path data_ = tmp_.path() / "fresh" / "data";
  // The report lives at data_/crash/last_panic.json; the crash folder is created by the hook, not
  // by the fixture.
  std::filesystem::path report_ = data_ / "crash" / "last_panic.json";
};

TEST_F(CrashTest, EachWayOfDyingLeavesItsReport) {
  struct Row {
    std::string_view name;
    std::function<void()> die;
    int signal;               // the signal the process ends with
    std::string stderr_text;  // a regular expression
    std::string message_json;
    std::string location_json;
  };
  const Row rows[] = {
      {"panic with a formatted message",
       [] { panic(fmt::format("draft {} lost: {}", 7, "disk gone"), kPanicSite); }, SIGABRT,
       "panic at .*: draft 7 lost: disk gone", R"("draft 7 lost: disk gone")", kPanicSiteJson},
      {"panic text is escaped, invalid UTF-8 replaced",
       [] { panic("q\" b\\ n\n t\t bell\x07 ж \xff!", kPanicSite); }, SIGABRT, "panic at",
       "\"q\\\" b\\\\ n\\n t\\t bell\\u0007 ж \xEF\xBF\xBD!\"", kPanicSiteJson},
      {"uncaught std::exception on a thread",
       [] { std::thread([] { throw std::runtime_error("boom on a thread"); }).join(); }, SIGABRT,
       "terminate called after throwing an instance of 'std::runtime_error'",
       R"("boom on a thread")", R"("unknown")"},
      {"uncaught text", [] { std::thread([] { throw std::string("text payload"); }).join(); },
       SIGABRT, "terminate called", R"("text payload")", R"("unknown")"},
      {"uncaught non-text payload", [] { std::thread([] { throw 42; }).join(); }, SIGABRT,
       "terminate called", R"("unknown panic")", R"("unknown")"},
      {"null pointer write", [] { *static_cast<volatile int*>(nullptr) = 1; }, SIGSEGV, "",
       R"("fatal signal SIGSEGV")", R"("unknown")"},
      {"stack overflow", [] { overflow_stack(0); }, SIGSEGV, "", R"("fatal signal SIGSEGV")",
       R"("unknown")"},
      {"trap instruction", [] { __builtin_trap(); }, SIGILL, "", R"("fatal signal SIGILL")",
       R"("unknown")"},
      {"SIGBUS sent", [] { ::raise(SIGBUS); }, SIGBUS, "", R"("fatal signal SIGBUS")",
       R"("unknown")"},
      {"SIGFPE sent", [] { ::raise(SIGFPE); }, SIGFPE, "", R"("fatal signal SIGFPE")",
       R"("unknown")"},
      {"abort", [] { std::abort(); }, SIGABRT, "", R"("fatal signal SIGABRT")", R"("unknown")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing data_ first means a report left by an earlier row cannot satisfy this row, and each
    // row makes the hook build the missing folders again.
    std::filesystem::remove_all(data_);
    EXPECT_EXIT(
        {
          prepare_child(data_);
          row.die();
        },
        ::testing::KilledBySignal(row.signal), row.stderr_text);
    // The comparison is exact: the message escaping, the replacement of invalid UTF-8 by U+FFFD
    // and the "unknown" location are all checked byte for byte.
    EXPECT_EQ(read_text(report_), report_text(row.message_json, row.location_json));
    // Nothing but the report is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(report_.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(CrashTest, ClockBefore1970GivesTimestampZero) {
  EXPECT_EXIT(
      {
        prepare_child(data_);
        set_wall_clock_for_testing(clock_before_1970);
        panic("old clock", kPanicSite);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(read_text(report_), report_text(R"("old clock")", kPanicSiteJson, 0));
}

TEST_F(CrashTest, RealClockGivesWholeUnixSeconds) {
  const std::int64_t before = std::time(nullptr);
  EXPECT_EXIT(
      {
        prepare_child(data_);
        set_wall_clock_for_testing(nullptr);
        panic("now", kPanicSite);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::int64_t after = std::time(nullptr);
  const auto report = nlohmann::json::parse(read_text(report_));
  EXPECT_GE(report["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(report["timestamp"].get<std::int64_t>(), after);
}

// The longer message goes first: if the second report were written over the first without
// truncation, its tail would trail the shorter text, so the whole-text comparison shows the file
// was replaced.
TEST_F(CrashTest, ALaterPanicReplacesTheReportWhole) {
  for (const char* message : {"a first message that is much longer than the second", "second"}) {
    EXPECT_EXIT(
        {
          prepare_child(data_);
          panic(message, kPanicSite);
        },
        ::testing::KilledBySignal(SIGABRT), "");
  }
  EXPECT_EQ(read_text(report_), report_text(R"("second")", kPanicSiteJson));
}

// SIGXFSZ is ignored so that a write past the limit fails with an error instead of killing the
// child early. The test expects the earlier report untouched and the folder still holding a single
// entry.
TEST_F(CrashTest, AFailedWriteKeepsTheEarlierReport) {
  std::filesystem::create_directories(report_.parent_path());
  const std::string earlier = report_text(R"("earlier")", R"("a.cpp:1")");
  write_text(report_, earlier);
  EXPECT_EXIT(
      {
        prepare_child(data_);
        // Files may not grow past 16 bytes: the write fails part-way, as on a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny{};
        tiny.rlim_cur = tiny.rlim_max = 16;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        panic("does not fit", kPanicSite);
      },
      ::testing::KilledBySignal(SIGABRT), "panic at");  // stderr is captured in a file too
  EXPECT_EQ(read_text(report_), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(report_.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

// With a regular file where the crash folder belongs, no report can be written; the panic must
// still abort with its message on stderr and leave that file as it was.
TEST_F(CrashTest, NoFolderNoReportAndThePanicStillEndsTheProcess) {
  std::filesystem::create_directories(data_);
  write_text(data_ / "crash", "a file where the folder should be");
  EXPECT_EXIT(
      {
        prepare_child(data_);
        panic("nowhere to write", kPanicSite);
      },
      ::testing::KilledBySignal(SIGABRT), "panic at .*: nowhere to write");
  EXPECT_TRUE(std::filesystem::is_regular_file(data_ / "crash"));
}

// No prepare_child here, so the panic runs without the hook: it still aborts and prints, and the
// data folder is never created.
TEST_F(CrashTest, APanicBeforeTheHookLeavesNoReport) {
  EXPECT_EXIT(panic("too early", kPanicSite), ::testing::KilledBySignal(SIGABRT),
              "panic at .*: too early");
  EXPECT_FALSE(std::filesystem::exists(data_));
}

// The handler installed before the hook runs after it, for a fault and for a sent signal.
TEST_F(CrashTest, ThePreviousSignalHandlerRunsAfterTheReport) {
  struct Row {
    std::string_view name;
    void (*die)();
  };
  const Row rows[] = {{"fault", [] { *static_cast<volatile int*>(nullptr) = 1; }},
                      {"sent", [] { ::raise(SIGSEGV); }}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(data_);
    // The SIGSEGV handler is installed before the hook. The exit code 42 shows that the hook wrote
    // its report and then passed the signal on to that handler instead of dying with the default
    // action.
    EXPECT_EXIT(
        {
          ::signal(SIGSEGV, [](int) { ::_exit(42); });
          prepare_child(data_);
          row.die();
        },
        ::testing::ExitedWithCode(42), "");
    EXPECT_EQ(read_text(report_), report_text(R"("fatal signal SIGSEGV")", R"("unknown")"));
  }
}

// ---- take_report -------------------------------------------------------------------------------

TEST_F(CrashTest, TakeReportHandsTheTextOverOnce) {
  struct Row {
    std::string_view name;
    std::optional<std::string> file;  // nothing: no report file
    std::optional<std::string> taken;
    bool file_stays;
  };
  const std::string report = report_text(R"("m")", R"("a.cpp:1")");
  const Row rows[] = {
      {"no report", std::nullopt, std::nullopt, false},
      {"a report", report, report, false},
      {"valid UTF-8 that is not JSON", "not json at all\n", "not json at all\n", false},
      {"empty file", "", "", false},
      {"invalid UTF-8", "{\"message\":\"\xff\"}", std::nullopt, true},
      {"truncated UTF-8", "\xd0", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(data_);
    if (row.file) {
      std::filesystem::create_directories(report_.parent_path());
      write_text(report_, *row.file);
    }
    // Any valid UTF-8 is handed over, even an empty file or text that is not JSON, and the file is
    // removed. Invalid or truncated UTF-8 yields nothing and leaves the file as it is.
    EXPECT_EQ(take_report(data_), row.taken);
    EXPECT_EQ(std::filesystem::exists(report_), row.file_stays);
    // The second call finds nothing new.
    EXPECT_EQ(take_report(data_), row.file_stays ? row.taken : std::nullopt);
    if (row.file_stays) {
      EXPECT_EQ(read_text(report_), *row.file);
    }
  }
}

// A folder at the report path is neither read nor removed.
TEST_F(CrashTest, TakeReportIgnoresAFolderInThePlaceOfTheFile) {
  std::filesystem::create_directories(report_);
  EXPECT_EQ(take_report(data_), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(report_));
}

TEST_F(CrashTest, AReportSurvivesUntilTaken) {
  EXPECT_EXIT(
      {
        prepare_child(data_);
        panic(fmt::format("lost {}", 1), kPanicSite);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const auto taken = take_report(data_);
  ASSERT_TRUE(taken);
  const auto report = nlohmann::json::parse(*taken);
  EXPECT_EQ(report["message"], "lost 1");
  EXPECT_EQ(report["app_version"], "0.13.0");
  // The report outlived the crashed child, and the one take_report above consumed it.
  EXPECT_EQ(take_report(data_), std::nullopt);
}

}  // namespace
}  // namespace mk::crash

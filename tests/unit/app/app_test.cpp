// The entry's argument scan and the application data folder.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mk::app {
namespace {

// Each row gives an argv with the program name first. Only an argument exactly equal to --hidden
// sets the flag, so a different case, a value, a single dash, a trailing blank, a bare prefix or
// an extra trailing byte all give false.
TEST(HiddenFlag, OnlyTheExactArgumentCounts) {
  struct Row {
    std::string_view name;
    std::vector<std::string> args;
    bool hidden;
  };
  const Row rows[] = {
      {"no arguments", {"/usr/bin/mirekoda-recorder"}, false},
      {"the flag", {"prog", "--hidden"}, true},
      {"among others", {"prog", "--verbose", "--hidden", "x"}, true},
      {"other case", {"prog", "--Hidden"}, false},
      {"with a value", {"prog", "--hidden=1"}, false},
      {"single dash", {"prog", "-hidden"}, false},
      {"trailing blank", {"prog", "--hidden "}, false},
      {"prefix only", {"prog", "--hid"}, false},
      {"not UTF-8 around it", {"prog", "--hidden\xff"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(hidden_flag(row.args), row.hidden);
  }
}

// The rows fix the lookup order. An absolute XDG_DATA_HOME is used as it is. An empty or relative
// one falls back to HOME plus .local/share. The application folder name is appended in every case.
TEST(AppDataDir, FollowsTheDesktopsDataFolder) {
  struct Row {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Row rows[] = {
      {"XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}},
       "/x/data/ru.mirekoda.recorder"},
      {"relative XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/ru.mirekoda.recorder"},
      {"empty XDG_DATA_HOME",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/ru.mirekoda.recorder"},
      {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.local/share/ru.mirekoda.recorder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // The lookup answers from the row's map. A name missing from it gives nullptr, the way getenv
    // reports an unset variable.
    auto dir = app_data_dir([&](const char* name) -> const char* {
      auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    });
    // Every row supplies HOME, so each lookup is expected to succeed.
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value(), row.expected);
  }
}

}  // namespace
}  // namespace mk::app

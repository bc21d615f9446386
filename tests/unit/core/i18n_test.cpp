/*
 * Tests text lookup in the tray and MCP translation tables and how tables are built from a Russian
 * and an English JSON document. lookup takes a locale and a dotted key, and only the exact code
 * "en" picks English; any other locale gets Russian. A text missing in English falls back to
 * Russian, and a key that names no text comes back as the key in brackets. pointer walks the
 * dotted segments. The death tests show that a broken document or an empty table ends the process.
 */
#include "core/i18n.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace mk::i18n {
namespace {

TEST(I18nLookup, TrayTexts) {
  struct Row {
    const char* name;
    std::string_view locale;
    std::string_view key;
    std::string_view want;
  };
  // "en-US", "EN", "de" and "" all get Russian. Placeholders such as {{min}} and line feeds come
  // back untouched. A key that ends on an object, has an empty segment or goes through a text
  // comes back bracketed.
  const Row rows[] = {
      {"english", "en", "status.ready", "Ready to record"},
      {"russian", "ru", "status.ready", "Готов к записи"},
      {"top-level text", "en", "show_window", "Open window"},
      {"unknown locale", "de", "status.ready", "Готов к записи"},
      {"region variant", "en-US", "status.ready", "Готов к записи"},
      {"code in capitals", "EN", "status.ready", "Готов к записи"},
      {"empty locale", "", "quit", "Выход"},
      {"placeholder untouched", "en", "status.cooldown", "Recording in {{min}} min"},
      {"line feeds kept", "en", "quit_confirm.uploading",
       "A recording is still being uploaded. If you quit now, the upload will be interrupted — you "
       "can resume it next time you open the app.\n\nQuit?"},
      {"typographic apostrophe", "en", "notify.failed_title", "Recording wasn’t processed"},
      {"object key", "en", "status", "[status]"},
      {"trailing dot", "en", "status.", "[status.]"},
      {"leading dot", "en", ".quit", "[.quit]"},
      {"double dot", "en", "status..ready", "[status..ready]"},
      {"empty key", "en", "", "[]"},
      {"missing key", "ru", "status.sleeping", "[status.sleeping]"},
      {"through a text", "en", "quit.confirm", "[quit.confirm]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lookup(TRAY_TABLES, r.locale, r.key), r.want);
  }
}

TEST(I18nLookup, MissingTextFallsBackToRussianThenToTheKey) {
  // The first document is Russian and the second English; the third argument names the source.
  const Table table = build_tables(R"({"a": {"only_ru": "только ру", "both": "оба", "n": 5}})",
                                   R"({"a": {"both": "both", "n": "five"}})", "test.json");
  struct Row {
    const char* name;
    std::string_view locale;
    std::string_view key;
    std::string_view want;
  };
  const Row rows[] = {
      {"only in ru, asked in en", "en", "a.only_ru", "только ру"},
      {"in both", "en", "a.both", "both"},
      {"number in ru, text in en", "en", "a.n", "five"},
      {"number in ru, asked in ru", "ru", "a.n", "[a.n]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lookup(table, r.locale, r.key), r.want);
  }
}

TEST(I18nLookup, McpTexts) {
  EXPECT_EQ(lookup(MCP_TABLES, "en", "errors.rate_limited"),
            "Too many requests. Wait a minute and try again");
  EXPECT_EQ(lookup(MCP_TABLES, "ru", "errors.server_busy"),
            "Сервер Mirekoda просит подождать {{seconds}} с перед повтором");
  // Any locale other than "en", here "fr", gets the Russian text.
  EXPECT_EQ(lookup(MCP_TABLES, "fr", "transcript.unknown_speaker"), "Спикер {{id}}");
  EXPECT_EQ(lookup(MCP_TABLES, "en", "errors.other"), "[errors.other]");
}

// Collects the dotted keys of every text; fails on a leaf that is not a text.
void collect_keys(const nlohmann::json& node, const std::string& prefix,
                  std::set<std::string>& out) {
  for (const auto& [name, value] : node.items()) {
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    if (value.is_object()) {
      collect_keys(value, key, out);
    } else {
      // Any leaf that is not a string, arrays included, fails here but is still counted.
      EXPECT_TRUE(value.is_string()) << key;
      out.insert(key);
    }
  }
}

TEST(I18nTables, BothLanguagesHoldTheSameKeys) {
  struct Row {
    const char* name;
    const BuiltInTable& table;
    std::size_t texts;
  };
  const Row rows[] = {{"tray", TRAY_TABLES, 33}, {"mcp", MCP_TABLES, 15}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Table& table = r.table;
    // Each table holds exactly the two locales, with the same set of keys in each and the count
    // given for that table.
    ASSERT_EQ(table.size(), 2u);
    std::set<std::string> ru;
    std::set<std::string> en;
    collect_keys(table.at("ru"), "", ru);
    collect_keys(table.at("en"), "", en);
    EXPECT_EQ(ru.size(), r.texts);
    EXPECT_EQ(ru, en);
  }
}

TEST(I18nPointer, FollowsObjectsToAText) {
  const auto doc =
      nlohmann::json::parse(R"({"a": {"b": "text", "": {"c": "under empty"}, "n": [1]}})");
  EXPECT_EQ(pointer(doc, "a.b"), "text");
  EXPECT_EQ(pointer(doc, "a..c"), "under empty");  // an empty segment names the member ""
  EXPECT_EQ(pointer(doc, "a.n"), std::nullopt);
  EXPECT_EQ(pointer(doc, "a"), std::nullopt);
  // An empty key yields no text, even when the document itself is a string.
  EXPECT_EQ(pointer(nlohmann::json("top"), ""), std::nullopt);
}

using I18nDeathTest = ::testing::Test;

TEST_F(I18nDeathTest, BrokenDocumentIsFatal) {
  // The "threadsafe" style runs each death statement in a fresh run of the test binary rather than
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)build_tables("{", R"({"a": "b"})", "tray.json"), "");
  EXPECT_DEATH((void)build_tables(R"({"a": "b"})", "{\"a\": }", "tray.json"), "");
  // Looking up a key in a table with no locales is fatal rather than returning a bracketed key.
  EXPECT_DEATH((void)lookup(Table{}, "en", "quit"), "");
}

}  // namespace
}  // namespace mk::i18n

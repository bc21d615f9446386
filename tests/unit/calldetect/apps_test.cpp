/*
 * Checks the pure naming layer of call detection: how a raw process name is normalized, how
 * platform slugs map to kinds and print, how a name is classified into an owner kind with its
 * family, and how the user whitelist JSON is loaded. `normalize_process` feeds both `classify` and
 * `app_family`, so the classification rows depend on the normalization rows. The ignored list and
 * `UserWhitelist` are the only inputs besides the name, and the tests pin down the order in which
 * built-in tables, user lists and exclusions are consulted. Loading reports every failure as one
 * warning and an empty whitelist.
 */
#include "calldetect/apps.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::calldetect {
namespace {

using K = VcPlatform::Kind;

// The table pins down the order of steps: take the text after the last '/' or '\', trim white
// space, lower-case, then drop one trailing ".exe". For example "C:\Program Files\Zoom\Zoom.EXE"
// keeps "Zoom.EXE", lower-cases it to "zoom.exe" and ends as "zoom"; "zoom/" ends empty because
// nothing follows the last separator.
TEST(NormalizeProcess, CutsTrimsLowersAndDropsExe) {
  struct Row {
    const char* name;
    const char* expected;
  };
  const Row rows[] = {
      {"/usr/lib/slack/Slack", "slack"},
      {"C:\\Program Files\\Zoom\\Zoom.EXE", "zoom"},
      {"  Microsoft Teams ", "microsoft teams"},
      {"a\\b/c", "c"},  // the last separator of either kind wins
      {"a/b\\c", "c"},
      {"zoom/", ""},
      {"", ""},
      {"   ", ""},
      {".exe", ""},  // exactly four bytes still drops
      {"exe", "exe"},
      {"zoom.exe.exe", "zoom.exe"},          // only once
      {"zoom.exe ", "zoom"},                 // trimmed before the suffix test
      {"\xC2\xA0Zoom\xE3\x80\x80", "zoom"},  // no-break and ideographic spaces are white space
      {"\xD0\x9C\xD0\xA2\xD0\xA1 \xD0\x9B\xD0\xB8\xD0\xBD\xD0\xBA",
       "\xD0\xBC\xD1\x82\xD1\x81 \xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBA"},  // Cyrillic lower-cased
      {"\xFFZoom", "\xEF\xBF\xBDzoom"},  // invalid UTF-8 becomes U+FFFD
  };
  // SCOPED_TRACE tags each failure with its input, so a failing row can be told apart in the loop.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(normalize_process(row.name), row.expected);
  }
}

// Only the exact lower-case slugs map to a named kind. Every other text, including a different
// case, an empty string or a leading blank, becomes `other(text)` with the text kept verbatim as
// its slug.
TEST(VcPlatform, SlugsAreExactAndCaseSensitive) {
  const std::pair<const char*, K> known[] = {
      {"zoom", K::Zoom},
      {"teams", K::Teams},
      {"meet", K::Meet},
      {"telemost", K::Telemost},
      {"discord", K::Discord},
      {"slack", K::Slack},
      {"salutejazz", K::SaluteJazz},
      {"mtslink", K::MtsLink},
      {"vkworkspace", K::VkWorkspace},
      {"vkcalls", K::VkCalls},
  };
  for (const auto& [slug, kind] : known) {
    SCOPED_TRACE(slug);
    const VcPlatform p = VcPlatform::from_slug(slug);
    EXPECT_EQ(p.kind(), kind);
    EXPECT_EQ(p.slug(), slug);
  }
  for (const char* text : {"Zoom", "", " zoom", "webex"}) {
    SCOPED_TRACE(text);
    const VcPlatform p = VcPlatform::from_slug(text);
    EXPECT_EQ(p, VcPlatform::other(text));
    EXPECT_EQ(p.slug(), text);
  }
  // Two `other` platforms compare by their text, so different texts are unequal.
  EXPECT_NE(VcPlatform::other("a"), VcPlatform::other("b"));
  EXPECT_EQ(VcPlatform(K::SaluteJazz).debug(), "SaluteJazz");
  // `debug()` quotes the text of an Other and escapes an embedded quote, so a"b prints as
  // Other("a\"b").
  EXPECT_EQ(VcPlatform::other("a\"b").debug(), "Other(\"a\\\"b\")");
  EXPECT_EQ(OwnerKind::vc(VcPlatform(K::Zoom)).debug(), "VcApp(Zoom)");
  EXPECT_EQ(OwnerKind::vc(VcPlatform::other("x")).debug(), "VcApp(Other(\"x\"))");
  EXPECT_EQ(OwnerKind::browser_of(BrowserKind::YandexBrowser).debug(), "Browser(YandexBrowser)");
  EXPECT_EQ(OwnerKind::browser_of(BrowserKind::Other).debug(), "Browser(Other)");
  EXPECT_EQ(OwnerKind::excluded().debug(), "Excluded");
  EXPECT_EQ(OwnerKind::unknown().debug(), "Unknown");
}

// These helpers only shorten the expected values in the classification tables.
OwnerKind vc(K kind) { return OwnerKind::vc(VcPlatform(kind)); }
OwnerKind browser(BrowserKind kind) { return OwnerKind::browser_of(kind); }

// `family` is the string `app_family` must return for `name`; for an unmatched name it is the
// normalized name itself.
struct ClassifyRow {
  const char* name;
  OwnerKind expected;
  const char* family;
};

// The comparison goes through `debug()`, so a mismatch prints both owner kinds as readable text.
void check(const std::vector<ClassifyRow>& rows, const std::vector<std::string>& ignored,
           const UserWhitelist& user) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify(row.name, ignored, user).debug(), row.expected.debug());
    // `app_family` takes only the user whitelist, not the ignored list, so ignoring an app never
    // changes its family.
    EXPECT_EQ(app_family(row.name, user), row.family);
  }
}

// The built-in tables match whole normalized names, not prefixes. That is why "zoomit", "archive"
// and "operator" stay Unknown while "zoom", "arc" and "opera beta" match, and why one helper
// variant matches while another does not. A known app reports a canonical family such as "msedge"
// or "yandex"; excluded and unknown names report their normalized name.
TEST(Classify, BuiltInTables) {
  check(
      {
          {"Zoom.exe", vc(K::Zoom), "zoom"},
          {"/opt/zoom/zoom", vc(K::Zoom), "zoom"},
          {"ZOOM", vc(K::Zoom), "zoom"},
          {"zoom.us", vc(K::Zoom), "zoom"},
          {"cpthost", vc(K::Zoom), "zoom"},
          {"zoomit", OwnerKind::unknown(), "zoomit"},
          {"Microsoft Teams (work or school)", vc(K::Teams), "teams"},
          {"ms-teams", vc(K::Teams), "teams"},
          {"Slack Helper (Renderer)", vc(K::Slack), "slack"},
          {"slack helper (gpu)", OwnerKind::unknown(), "slack helper (gpu)"},
          {"Discord Helper (GPU)", vc(K::Discord), "discord"},
          {"mts link desktop", vc(K::MtsLink), "mtslink"},
          {"\xD0\x9C\xD0\xA2\xD0\xA1 \xD0\x9B\xD0\xB8\xD0\xBD\xD0\xBA", vc(K::MtsLink), "mtslink"},
          {"yandex.telemost", vc(K::Telemost), "telemost"},
          {"vk calls", vc(K::VkCalls), "vkcalls"},
          {"jazz helper (plugin)", vc(K::SaluteJazz), "salutejazz"},
          {"meet", OwnerKind::unknown(), "meet"},  // Meet is only known from titles
          {"browser", browser(BrowserKind::YandexBrowser), "yandex"},
          {"yandex_browser", browser(BrowserKind::YandexBrowser), "yandex"},
          {"chromium-browser", browser(BrowserKind::Chromium), "chromium"},
          {"firefox-esr", browser(BrowserKind::Firefox), "firefox"},
          {"Google Chrome", browser(BrowserKind::Chrome), "chrome"},
          {"Microsoft Edge Beta", browser(BrowserKind::Edge), "msedge"},
          {"brave-browser", browser(BrowserKind::Brave), "brave"},
          {"arc", browser(BrowserKind::Arc), "arc"},
          {"arc browser", browser(BrowserKind::Arc), "arc"},
          {"archive", OwnerKind::unknown(), "archive"},
          {"opera beta", browser(BrowserKind::Opera), "opera"},
          {"operator", OwnerKind::unknown(), "operator"},
          {"safari ", browser(BrowserKind::Safari), "safari"},  // trimmed to the exact name
          {"vivaldi-stable", browser(BrowserKind::Vivaldi), "vivaldi"},
          {"comet", browser(BrowserKind::Comet), "comet"},
          {"mirekoda", OwnerKind::excluded(), "mirekoda"},
          {"Mirekoda Recorder", OwnerKind::excluded(), "mirekoda recorder"},
          {"siri", OwnerKind::excluded(), "siri"},
          {"com.apple.siri.embeddedspeech", OwnerKind::excluded(), "com.apple.siri.embeddedspeech"},
          {"Cortana.exe", OwnerKind::excluded(), "cortana"},
          {"com.apple.voicememos", OwnerKind::excluded(), "com.apple.voicememos"},
          {"", OwnerKind::unknown(), ""},
          {"   ", OwnerKind::unknown(), ""},
          {"zoom/", OwnerKind::unknown(), ""},
      },
      {}, {});
}

// Ignored entries are compared by family, not by raw name. "Google Chrome" and "chrome" share the
// family "chrome", so either excludes the other, and "zoom.us" excludes "caphost" through the
// family "zoom". "chromium" has its own family, so ignoring "chrome" leaves it alone.
TEST(Classify, IgnoredAppsWorkByFamily) {
  struct Row {
    std::vector<std::string> ignored;
    const char* name;
    bool excluded;
  };
  const Row rows[] = {
      {{"Google Chrome"}, "chrome", true},
      {{"chrome"}, "google chrome", true},
      {{"chrome"}, "chromium", false},
      {{"zoom.us"}, "caphost", true},
      {{"Zoom.exe"}, "cpthost", true},
      {{"zoom"}, "teams", false},
      {{"firefox"}, "firefox-developer-edition", true},
      {{"unrelated", "msteams"}, "Microsoft Teams", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty user whitelist is passed, so only the built-in families decide here.
    EXPECT_EQ(classify(row.name, row.ignored, {}).is_excluded(), row.excluded);
  }
}

// User entries are matched after normalization, so "/opt/MyConf" matches "myconf". A null platform
// gives Other(normalized name), while a platform text that is not an exact slug, such as "Zoom",
// becomes Other("Zoom") and the family keeps that case. A user entry for an excluded name stays
// excluded, and user browsers lose to the built-in meeting table.
TEST(Classify, UserListsAndTheirPrecedence) {
  UserWhitelist user;
  user.vc_apps = {
      {"mirekoda-helper", std::nullopt},
      {"/opt/MyConf", std::nullopt},
      {"acme", "meet"},
      {"capsconf", "Zoom"},
      {"zoom", "teams"},
  };
  user.browsers = {"slack", "MyBrowser.exe"};
  // User exclusions are matched by the family after user remapping, as the last two rows show.
  user.excluded = {"zoom.us"};
  check(
      {
          {"mirekoda-helper", OwnerKind::excluded(), "mirekoda-helper"},
          {"myconf", OwnerKind::vc(VcPlatform::other("myconf")), "myconf"},
          {"acme", vc(K::Meet), "meet"},
          {"CapsConf", OwnerKind::vc(VcPlatform::other("Zoom")), "Zoom"},
          {"slack", vc(K::Slack), "slack"},  // the built-in meeting table wins over user browsers
          {"mybrowser", browser(BrowserKind::Other), "mybrowser"},
          // "zoom" is a Teams program now, so excluding "zoom.us" (family "zoom") no longer
          // reaches it, while "caphost" keeps the family "zoom".
          {"zoom", vc(K::Teams), "teams"},
          {"caphost", OwnerKind::excluded(), "zoom"},
      },
      {}, user);
}

// The file is never written, so the path does not exist. The result must be empty and produce no
// log records at all, not even a debug line.
TEST(LoadUserWhitelist, MissingFileIsEmptyAndSilent) {
  testing::LogCapture logs;
  testing::TempDir dir;
  const UserWhitelist got = load_user_whitelist(dir / "calldetect_apps.json");
  EXPECT_TRUE(got.vc_apps.empty() && got.browsers.empty() && got.excluded.empty() &&
              got.title_patterns.empty());
  EXPECT_TRUE(logs.records().empty());
}

// Unknown keys such as "comment" are ignored. A vc app without "platform" reads as nullopt, the
// same as an explicit null.
TEST(LoadUserWhitelist, ReadsTheFourLists) {
  testing::LogCapture logs;
  testing::TempDir dir;
  const auto path = dir / "calldetect_apps.json";
  testing::write_text(path, R"({
    "vc_apps": [{"process": "myconf", "platform": null}, {"process": "acme", "platform": "meet"},
                {"process": "bare"}],
    "browsers": ["mybrowser"],
    "title_patterns": [{"contains": "Daily sync", "platform": "teams"}],
    "excluded": ["obs"],
    "comment": {"anything": [1, 2]}
  })");
  const UserWhitelist got = load_user_whitelist(path);
  ASSERT_EQ(got.vc_apps.size(), 3u);
  EXPECT_EQ(got.vc_apps[0].process, "myconf");
  EXPECT_EQ(got.vc_apps[0].platform, std::nullopt);
  EXPECT_EQ(got.vc_apps[1].platform, "meet");
  EXPECT_EQ(got.vc_apps[2].platform, std::nullopt);
  EXPECT_EQ(got.browsers, std::vector<std::string>{"mybrowser"});
  ASSERT_EQ(got.title_patterns.size(), 1u);
  EXPECT_EQ(got.title_patterns[0].contains, "Daily sync");
  EXPECT_EQ(got.title_patterns[0].platform, "teams");
  EXPECT_EQ(got.excluded, std::vector<std::string>{"obs"});
  EXPECT_TRUE(logs.records().empty());

  // The same path is rewritten; "{}" is valid and yields empty lists.
  testing::write_text(path, "{}");
  EXPECT_TRUE(load_user_whitelist(path).vc_apps.empty());
}

// Any parse error discards the whole file, even when an earlier field such as "browsers" was
// valid. Each error logs exactly one warning of the form "calldetect: invalid <path>: <parser
// text>".
TEST(LoadUserWhitelist, MalformedFileWarnsAndContributesNothing) {
  struct Row {
    const char* name;
    const char* content;
    const char* error_part;  // inside the parser's error text
  };
  const Row rows[] = {
      {"not JSON", "{", ""},
      {"empty file", "", ""},
      {"not an object", "5", "struct UserWhitelist"},
      {"duplicate key", R"({"browsers": ["a"], "browsers": ["b"]})", "duplicate field `browsers`"},
      {"vc app without process", R"({"browsers": ["a"], "vc_apps": [{"platform": "zoom"}]})",
       "missing field `process`"},
      {"vc app not an object", R"({"vc_apps": ["zoom"]})", "struct UserVcApp"},
      {"pattern without platform", R"({"title_patterns": [{"contains": "x"}]})",
       "missing field `platform`"},
      {"pattern without contains", R"({"title_patterns": [{"platform": "x"}]})",
       "missing field `contains`"},
      {"pattern not an object", R"({"title_patterns": [1]})", "struct UserTitlePattern"},
      {"browser not a string", R"({"browsers": [1]})", ""},
      {"list not an array", R"({"excluded": "obs"})", ""},
      {"duplicate key inside a vc app", R"({"vc_apps": [{"process": "a", "process": "b"}]})",
       "duplicate field `process`"},
  };
  testing::TempDir dir;
  const auto path = dir / "calldetect_apps.json";
  // The prefix embeds the full path, so the warning must name the file that was read.
  const std::string prefix = "calldetect: invalid " + path.string() + ": ";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture per row keeps each row's warning count to that row alone.
    testing::LogCapture logs;
    testing::write_text(path, row.content);
    const UserWhitelist got = load_user_whitelist(path);
    EXPECT_TRUE(got.vc_apps.empty() && got.browsers.empty() && got.excluded.empty() &&
                got.title_patterns.empty());
    // Only warnings from this logger target at Warn level are counted.
    const auto warnings = logs.messages_from("mirekoda_recorder::calldetect", logging::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(prefix)) << warnings[0];
    // `find("")` returns 0, so a row with an empty `error_part` only checks the prefix.
    EXPECT_NE(warnings[0].find(row.error_part), std::string::npos) << warnings[0];
  }
}

}  // namespace
}  // namespace mk::calldetect

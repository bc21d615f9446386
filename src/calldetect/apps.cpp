/*
 * Sorts process names into meeting programs, browsers, excluded apps and unknown owners, and maps
 * platforms and browsers to their slug, family and log names. Every lookup starts from
 * normalize_process, which takes the base name, trims it, lowercases it and drops ".exe"; the
 * built-in tables and the user's whitelist are compared against that form. classify checks
 * exclusions by family before recognizing anything, and the user's entries win over the built-in
 * tables. load_user_whitelist reads those user entries from a JSON file.
 */
#include "calldetect/apps.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace mk::calldetect {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::calldetect";

using K = VcPlatform::Kind;

struct Slug {
  K kind;
  std::string_view slug;
  std::string_view debug;
};
// One row per named platform kind; from_slug, slug and debug all search it, while Other stays out
// because its slug is the text stored in the platform.
constexpr std::array<Slug, 10> kSlugs = {{
    {K::Zoom, "zoom", "Zoom"},
    {K::Teams, "teams", "Teams"},
    {K::Meet, "meet", "Meet"},
    {K::Telemost, "telemost", "Telemost"},
    {K::Discord, "discord", "Discord"},
    {K::Slack, "slack", "Slack"},
    {K::SaluteJazz, "salutejazz", "SaluteJazz"},
    {K::MtsLink, "mtslink", "MtsLink"},
    {K::VkWorkspace, "vkworkspace", "VkWorkspace"},
    {K::VkCalls, "vkcalls", "VkCalls"},
}};

struct VcName {
  std::string_view name;
  K kind;
};
// Exact matches against the normalized name; helper and variant process names share one platform
// and so one family.
constexpr VcName kVcNames[] = {
    {"zoom", K::Zoom},
    {"zoom.us", K::Zoom},
    {"cpthost", K::Zoom},
    {"caphost", K::Zoom},
    {"teams", K::Teams},
    {"msteams", K::Teams},
    {"ms-teams", K::Teams},
    {"microsoft teams", K::Teams},
    {"telemost", K::Telemost},
    {"yandextelemost", K::Telemost},
    {"yandex.telemost", K::Telemost},
    {"discord", K::Discord},
    {"discordptb", K::Discord},
    {"discordcanary", K::Discord},
    {"discord helper", K::Discord},
    {"discord helper (gpu)", K::Discord},
    {"discord helper (plugin)", K::Discord},
    {"discord helper (renderer)", K::Discord},
    {"slack", K::Slack},
    {"slack helper", K::Slack},
    {"slack helper (renderer)", K::Slack},
    {"jazz", K::SaluteJazz},
    {"salutejazz", K::SaluteJazz},
    {"jazz helper", K::SaluteJazz},
    {"jazz helper (gpu)", K::SaluteJazz},
    {"jazz helper (plugin)", K::SaluteJazz},
    {"jazz helper (renderer)", K::SaluteJazz},
    {"mtslink", K::MtsLink},
    {"vkworkspace", K::VkWorkspace},
    {"vk workspace", K::VkWorkspace},
    {"vkcalls", K::VkCalls},
    {"vk calls", K::VkCalls},
};

struct BrowserRow {
  BrowserKind kind;
  std::string_view debug;
  std::string_view family;
  std::initializer_list<std::string_view> exact;
  std::initializer_list<std::string_view> prefixes;
};
// Rows are tried in order, exact names before prefixes, and the first match wins:
// "chromium-browser" misses Chrome's "chrome" and "google chrome" and falls to the Chromium
// prefix, while "google chrome beta" is Chrome.
const BrowserRow kBrowsers[] = {
    {BrowserKind::Chrome, "Chrome", "chrome", {"chrome"}, {"google chrome"}},
    {BrowserKind::Edge, "Edge", "msedge", {"msedge"}, {"microsoft edge"}},
    {BrowserKind::Firefox, "Firefox", "firefox", {}, {"firefox"}},
    {BrowserKind::Safari, "Safari", "safari", {"safari"}, {"safari "}},
    {BrowserKind::Arc, "Arc", "arc", {"arc"}, {"arc "}},
    {BrowserKind::Comet, "Comet", "comet", {"comet"}, {"comet "}},
    {BrowserKind::YandexBrowser,
     "YandexBrowser",
     "yandex",
     {"yandex", "browser"},
     {"yandex helper", "yandex-browser", "yandex_browser"}},
    {BrowserKind::Chromium, "Chromium", "chromium", {}, {"chromium"}},
    {BrowserKind::Brave, "Brave", "brave", {"brave"}, {"brave browser", "brave-browser"}},
    {BrowserKind::Opera, "Opera", "opera", {"opera"}, {"opera "}},
    {BrowserKind::Vivaldi, "Vivaldi", "vivaldi", {}, {"vivaldi"}},
};

// BrowserKind::Other has no row, so it yields null.
const BrowserRow* browser_row(BrowserKind kind) {
  for (const auto& row : kBrowsers) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// A shorter text just compares unequal, since substr stops at its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The first entry of the user's meeting programs whose process normalizes to `n`.
const UserVcApp* user_vc(std::string_view n, const UserWhitelist& user) {
  // Each user entry is normalized on every call, so entries may be given as paths or with ".exe".
  for (const auto& app : user.vc_apps) {
    if (normalize_process(app.process) == n) return &app;
  }
  return nullptr;
}

bool user_browser(std::string_view n, const UserWhitelist& user) {
  return std::any_of(user.browsers.begin(), user.browsers.end(),
                     [&](const std::string& b) { return normalize_process(b) == n; });
}

// The family of an already normalized name.
std::string family_of_normalized(const std::string& n, const UserWhitelist& user) {
  // Order sets priority: a user meeting program's platform slug (or its name when it has none),
  // the built-in platform slug, a user browser's own name, the built-in browser family, else the
  // name; "discord helper (gpu)" and "discordptb" both give "discord".
  if (const UserVcApp* app = user_vc(n, user)) return app->platform.value_or(n);
  if (auto platform = builtin_vc(n)) return platform->slug();
  if (user_browser(n, user)) return n;
  if (auto kind = builtin_browser(n)) return std::string(family_name(*kind));
  return n;
}

// Normalized names of assistants and recorders that take the microphone outside calls; classify
// excludes them.
constexpr std::string_view kAssistants[] = {
    "siri",
    "cortana",
    "searchapp",
    "assistantd",
    "voicememos",
    "corespeechd",
    "com.apple.voicememos",
};

}  // namespace

// An unknown slug becomes an Other platform carrying the slug text, so slug() returns it
// unchanged.
VcPlatform VcPlatform::from_slug(std::string_view slug) {
  for (const auto& s : kSlugs) {
    if (s.slug == slug) return VcPlatform(s.kind);
  }
  return other(std::string(slug));
}

std::string VcPlatform::slug() const {
  if (kind_ == Kind::Other) return other_;
  for (const auto& s : kSlugs) {
    if (s.kind == kind_) return std::string(s.slug);
  }
  return {};
}

std::string VcPlatform::debug() const {
  // Other prints its text JSON-quoted, so text foo prints as Other("foo").
  if (kind_ == Kind::Other) return "Other(" + json::dump_compact(other_) + ")";
  for (const auto& s : kSlugs) {
    if (s.kind == kind_) return std::string(s.debug);
  }
  return {};
}

std::string_view debug_name(BrowserKind kind) {
  // Other has no row in kBrowsers, so it is named here; any other kind without a row gives an
  // empty view.
  if (kind == BrowserKind::Other) return "Other";
  const BrowserRow* row = browser_row(kind);
  return row ? row->debug : std::string_view();
}

std::string_view family_name(BrowserKind kind) {
  const BrowserRow* row = browser_row(kind);
  return row ? row->family : std::string_view();
}

std::optional<VcPlatform> OwnerKind::platform() const {
  if (const auto* vc = std::get_if<VcApp>(&value)) return vc->platform;
  return std::nullopt;
}

std::optional<BrowserKind> OwnerKind::browser() const {
  if (const auto* b = std::get_if<Browser>(&value)) return b->kind;
  return std::nullopt;
}

std::string OwnerKind::debug() const {
  if (const auto* vc = std::get_if<VcApp>(&value)) return "VcApp(" + vc->platform.debug() + ")";
  if (const auto* b = std::get_if<Browser>(&value)) {
    return "Browser(" + std::string(debug_name(b->kind)) + ")";
  }
  return is_excluded() ? "Excluded" : "Unknown";
}

std::string lower(std::string_view text) {
  // Invalid UTF-8 is replaced first, since g_utf8_strdown works on valid UTF-8; a null result
  // gives an empty string.
  const std::string valid = utf8::decode_lossy(text);
  std::unique_ptr<gchar, decltype(&g_free)> down(
      g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())), &g_free);
  return down ? std::string(down.get()) : std::string();
}

std::string normalize_process(std::string_view name) {
  // Both separators are cut, so "C:\Apps\Zoom.exe" reduces to "Zoom.exe" and finally to "zoom".
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string n = lower(utf8::trim_white_space(name));
  // Runs after lowercasing, so ".EXE" is stripped too.
  if (n.size() >= 4 && n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

std::optional<VcPlatform> builtin_vc(std::string_view n) {
  // Prefix checks come before the exact table, so suffixed names such as "microsoft teams (work or
  // school)" still map.
  if (starts_with(n, "mts link") || starts_with(n, "мтс линк")) return VcPlatform(K::MtsLink);
  if (starts_with(n, "microsoft teams")) return VcPlatform(K::Teams);
  for (const auto& row : kVcNames) {
    if (row.name == n) return VcPlatform(row.kind);
  }
  return std::nullopt;
}

std::optional<BrowserKind> builtin_browser(std::string_view n) {
  for (const auto& row : kBrowsers) {
    for (auto exact : row.exact) {
      if (n == exact) return row.kind;
    }
    for (auto prefix : row.prefixes) {
      // A prefix ending in a blank needs more after it ("opera " is not "opera").
      if (n.size() >= prefix.size() && starts_with(n, prefix) &&
          (prefix.back() != ' ' || n.size() > prefix.size())) {
        return row.kind;
      }
    }
  }
  return std::nullopt;
}

// The family used for every ignore and exclusion comparison.
std::string app_family(std::string_view name, const UserWhitelist& user) {
  return family_of_normalized(normalize_process(name), user);
}

OwnerKind classify(std::string_view name, const std::vector<std::string>& ignored_apps,
                   const UserWhitelist& user) {
  const std::string n = normalize_process(name);
  // An empty normalized name, such as a path ending in a separator, is unknown rather than
  // excluded.
  if (n.empty()) return OwnerKind::unknown();
  // Exclusion compares families, so ignoring "zoom" also excludes "cpthost" and "zoom.us", and it
  // outranks every recognition below.
  const std::string family = family_of_normalized(n, user);
  const auto same_family = [&](const std::string& other) {
    return app_family(other, user) == family;
  };
  if (std::any_of(ignored_apps.begin(), ignored_apps.end(), same_family) ||
      std::any_of(user.excluded.begin(), user.excluded.end(), same_family)) {
    return OwnerKind::excluded();
  }
  if (starts_with(n, "mirekoda")) return OwnerKind::excluded();
  if (std::find(std::begin(kAssistants), std::end(kAssistants), n) != std::end(kAssistants) ||
      starts_with(n, "com.apple.siri")) {
    return OwnerKind::excluded();
  }
  // User meeting programs come before the built-in table, so a user entry can re-map a known name;
  // without a slug it becomes Other with the normalized name.
  if (const UserVcApp* app = user_vc(n, user)) {
    return OwnerKind::vc(app->platform ? VcPlatform::from_slug(*app->platform)
                                       : VcPlatform::other(n));
  }
  if (auto platform = builtin_vc(n)) return OwnerKind::vc(*platform);
  // A user-listed browser is BrowserKind::Other, even when the built-in table would know the name.
  if (user_browser(n, user)) return OwnerKind::browser_of(BrowserKind::Other);
  if (auto kind = builtin_browser(n)) return OwnerKind::browser_of(*kind);
  return OwnerKind::unknown();
}

UserWhitelist load_user_whitelist(const std::filesystem::path& path) {
  std::string text;
  // A true result from fs::read_file, like a parse error, yields the default whitelist; only the
  // parse error is logged.
  if (fs::read_file(path, text)) return {};
  auto read = json::read_value<UserWhitelist>(text);
  if (!read.ok()) {
    MK_LOG_WARN(kLog, "calldetect: invalid {}: {}", fs::path_text_lossy(path), read.error().text());
    return {};
  }
  return std::move(read).value();
}

}  // namespace mk::calldetect

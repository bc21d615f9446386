// calldetect/apps.hpp: which program a stream or window belongs to.
//
// The detector only sees names (a stream's application or binary name, a process's "comm"); this
// turns a name into a verdict: a meeting program and its platform, a browser, a program that never
// starts a call, or unknown. It also names an application's family, the key the user ignores it
// by, and reads the user's own additions from `calldetect_apps.json`. Everything here is pure
// except `load_user_whitelist`; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace mk::calldetect {

// A meeting platform; `Other` carries a free text (a user's own platform name).
class VcPlatform {
 public:
  enum class Kind : std::uint8_t {
    Zoom,
    Teams,
    Meet,
    Telemost,
    Discord,
    Slack,
    SaluteJazz,
    MtsLink,
    VkWorkspace,
    VkCalls,
    Other,
  };

  VcPlatform() = default;
  explicit VcPlatform(Kind kind) : kind_(kind) {}
  static VcPlatform other(std::string text) {
    VcPlatform p(Kind::Other);
    p.other_ = std::move(text);
    return p;
  }
  // An exact, case-sensitive slug gives its platform; any other text (also "") gives `Other`.
  static VcPlatform from_slug(std::string_view slug);

  Kind kind() const { return kind_; }
  // The slug; for `Other` the carried text.
  std::string slug() const;
  // "Zoom", or `Other("text")` for `Other`.
  std::string debug() const;

  friend bool operator==(const VcPlatform&, const VcPlatform&) = default;

 private:
  Kind kind_ = Kind::Zoom;
  std::string other_;
};

enum class BrowserKind : std::uint8_t {
  Chrome,
  Edge,
  Firefox,
  Safari,
  Arc,
  Comet,
  YandexBrowser,
  Chromium,
  Brave,
  Opera,
  Vivaldi,
  Other,  // a browser the user listed
};
// "Chrome", "YandexBrowser", ...
std::string_view debug_name(BrowserKind kind);
// "chrome", "msedge", ...; "" for `Other` (its family is its normalized name).
std::string_view family_name(BrowserKind kind);

// The verdict on a stream's owner.
struct OwnerKind {
  struct VcApp {
    VcPlatform platform;
    friend bool operator==(const VcApp&, const VcApp&) = default;
  };
  struct Browser {
    BrowserKind kind;
    friend bool operator==(const Browser&, const Browser&) = default;
  };
  struct Excluded {
    friend bool operator==(const Excluded&, const Excluded&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Unknown, VcApp, Browser, Excluded> value;

  bool is_vc() const { return std::holds_alternative<VcApp>(value); }
  bool is_browser() const { return std::holds_alternative<Browser>(value); }
  bool is_excluded() const { return std::holds_alternative<Excluded>(value); }
  // The platform of a `VcApp`, else none.
  std::optional<VcPlatform> platform() const;
  // The kind of a `Browser`, else none.
  std::optional<BrowserKind> browser() const;
  // "VcApp(Zoom)", "Browser(Chrome)", "Excluded", "Unknown".
  std::string debug() const;

  static OwnerKind vc(VcPlatform p) { return {VcApp{std::move(p)}}; }
  static OwnerKind browser_of(BrowserKind k) { return {Browser{k}}; }
  static OwnerKind excluded() { return {Excluded{}}; }
  static OwnerKind unknown() { return {Unknown{}}; }

  friend bool operator==(const OwnerKind&, const OwnerKind&) = default;
};

// The user's additions, from `calldetect_apps.json`.
struct UserVcApp {
  std::string process;
  std::optional<std::string> platform;
};
MK_RECORD(UserVcApp, MK_FIELD(process), MK_FIELD(platform))

struct UserTitlePattern {
  std::string contains;
  std::string platform;
};
MK_RECORD(UserTitlePattern, MK_FIELD(contains), MK_FIELD(platform))

struct UserWhitelist {
  std::vector<UserVcApp> vc_apps;
  std::vector<std::string> browsers;
  std::vector<UserTitlePattern> title_patterns;
  std::vector<std::string> excluded;
};
MK_RECORD(UserWhitelist, MK_DEFAULT(vc_apps), MK_DEFAULT(browsers), MK_DEFAULT(title_patterns),
          MK_DEFAULT(excluded))

inline constexpr std::string_view kUserAppsFile = "calldetect_apps.json";

// Full Unicode lower-casing (U+FFFD for invalid input).
std::string lower(std::string_view text);

// The canonical form of a program name: the last path part, trimmed, lower-cased, ".exe" dropped.
std::string normalize_process(std::string_view name);
// From the built-in meeting table; `n` already normalized.
std::optional<VcPlatform> builtin_vc(std::string_view n);
// From the built-in browser table; `n` already normalized. Never `Other`.
std::optional<BrowserKind> builtin_browser(std::string_view n);
// The key the user ignores an application by.
std::string app_family(std::string_view name, const UserWhitelist& user);
// The verdict on `name`, given the ignored applications and the user's lists.
OwnerKind classify(std::string_view name, const std::vector<std::string>& ignored_apps,
                   const UserWhitelist& user);

// Reads the user's lists. Missing or unreadable: empty, silently. Malformed: warning
// "calldetect: invalid {path}: {error}", empty. Never fails.
UserWhitelist load_user_whitelist(const std::filesystem::path& path);

}  // namespace mk::calldetect

// context/config.hpp: the program's built-in configuration: identity, the main window, the
// pages' content security policy, the update settings, build and packaging settings.
//
// Every value is fixed when the program is built and lives here, in one place. The one value
// that may come from outside is the update signature key: tests that sign their own update
// packages set MIREKODA_UPDATE_PUBKEY (it must have the key's form; a warning is logged).
//
//   const context::Config& cfg = context::config();
//   cfg.windows[0].label;                 // "main"
//   cfg.content_security_policy;          // "default-src 'self' 'unsafe-inline'; img-src ..."
//   cfg.plugin_settings()["updater"];     // {"endpoints": [...], "pubkey": "...", ...}
//
// Immutable once built; read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mk::context {

// Identity.
inline constexpr std::string_view kProductName = "Mirekoda Recorder";
inline constexpr std::string_view kIdentifier = "ru.mirekoda.recorder";
inline constexpr std::string_view kVersion = "0.13.0";
inline constexpr std::string_view kPackageName = "mirekoda-recorder";

// The https origins the pages may reach. The production backend's origin is also the host of
// the backend client's default base address and of the update endpoint.
inline constexpr std::string_view kProductionBackendOrigin = "https://api.mirekoda.ru";
inline constexpr std::string_view kDevelopmentBackendOrigin = "https://api.dev.mirekoda.ru";
inline constexpr std::string_view kWebsiteOrigin = "https://mirekoda.ru";
inline constexpr std::string_view kAnalyticsOrigin = "https://eu.i.posthog.com";

// The update check's path below the production backend; the updater fills the placeholders.
inline constexpr std::string_view kUpdatePath =
    "/desktop/v1/update/{{target}}/{{arch}}/{{current_version}}";
// The public key that every downloaded update package's signature must verify against:
// Base64 of a two-line key text (a comment line naming the key, then the Ed25519 key line).
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDMxOEUzQ0JBQjQ4OEU2RDgKUldUWTVvaTB1an"
    "lPTWJkWVpKQnhGYk1JK0V6ZVRFS0dNK2JvcWRjOTgrMGczbVY5TmR2cEhrVDM=";
// Replaces kUpdatePublicKey when set to a key of the same form (tests sign their own packages).
inline constexpr const char* kUpdatePublicKeyEnv = "MIREKODA_UPDATE_PUBKEY";

// Version: a semantic version without pre-release or build parts.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// "1.2.3" -> {1, 2, 3}; nothing for anything else ("1.2", "1.2.3-rc1", "01.2.3", " 1.2.3").
std::optional<Version> parse_version(std::string_view text);

// WindowSettings: a window of the configuration. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  bool create = true;  // made by the shell when the application starts
  std::string url;     // a page of the embedded assets
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;  // nothing: no largest size
  std::optional<int> max_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

// UpdaterSettings: the update plugin's settings ("updater" in `plugin_settings`).
struct UpdaterSettings {
  std::vector<std::string>
      endpoints;  // https only; placeholders {{target}} {{arch}} {{current_version}}
  std::string pubkey;
  std::string windows_install_mode = "passive";
};

// BuildSettings: where the pages come from during development (the delivered program shows
// only the embedded pages).
struct BuildSettings {
  std::string dev_url;  // the development server of the pages
  std::string frontend_dist;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;  // packaged beside the executable
};

// Config: the whole built-in configuration.
struct Config {
  std::string product_name;
  std::string identifier;
  Version version;
  std::string package_name;
  std::vector<WindowSettings> windows;  // exactly one: "main"
  std::string content_security_policy;
  BuildSettings build;
  PackagingSettings packaging;
  UpdaterSettings updater;

  // {"updater": {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}}
  nlohmann::json plugin_settings() const;
  // The window with `label`, or nullptr.
  const WindowSettings* window(std::string_view label) const;
};

// The configuration, built on first use from the constants above and the key override in the
// environment. Thread-safe.
const Config& config();

// The configuration with `pubkey_override` in place of the built-in update key when it has the
// key's form; `config()` passes the environment variable.
Config make_config(std::optional<std::string_view> pubkey_override);

// True for an update key of the configured form: standard Base64 of a text of exactly two
// lines, "untrusted comment: ..." and a Base64 key line.
bool is_update_public_key(std::string_view text);

// The address of an update check: `endpoint` with {{target}}, {{arch}} and {{current_version}}
// replaced (every occurrence).
std::string fill_update_endpoint(std::string_view endpoint, std::string_view target,
                                 std::string_view arch, std::string_view current_version);

}  // namespace mk::context

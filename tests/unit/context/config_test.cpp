/*
 * Checks the built-in configuration that config() returns: the single main window's settings, the
 * identity and version, the content security policy and the updater's plugin settings. It also
 * checks the helpers parse_version, fill_update_endpoint, make_config and default_window_icon.
 * config() is read as a shared const reference, while make_config builds a separate Config for
 * each row, so the key-override rows leave the shared configuration untouched. Each test stands
 * alone and needs no call order.
 */
#include "context/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "context/context.hpp"

namespace mk::context {
namespace {

TEST(Config, MainWindowIsTheOnlyConfiguredWindow) {
  const Config& c = config();
  // Exactly one window is declared; any other window must be made at run time, as the overlay
  // check at the end of this test expects.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Mirekoda Recorder");
  EXPECT_EQ(w->width, 1100);
  EXPECT_EQ(w->height, 720);
  EXPECT_EQ(w->min_width, 900);
  EXPECT_EQ(w->min_height, 600);
  // No maximum size is set in either direction, so the window may grow without a bound.
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_FALSE(w->max_height.has_value());
  EXPECT_TRUE(w->resizable && w->maximizable && w->decorations && w->visible);
  EXPECT_FALSE(w->maximized || w->fullscreen || w->always_on_top || w->skip_taskbar);
  EXPECT_EQ(c.window("overlay"), nullptr);  // made by code when first needed
}

TEST(Config, IdentityAndVersionAgreeWithTheBuild) {
  const Config& c = config();
  EXPECT_EQ(c.identifier, "ru.mirekoda.recorder");
  EXPECT_EQ(c.package_name, "mirekoda-recorder");
  // kVersion must equal the build system's project version macro, so changing one without the
  // other fails here.
  EXPECT_EQ(kVersion, MK_PROJECT_VERSION);
  EXPECT_EQ(c.version, (Version{0, 13, 0}));
}

TEST(Config, ParseVersion) {
  struct Row {
    std::string_view text;
    std::optional<Version> expected;
  };
  // Only a plain three-part numeric version passes. A missing part, a pre-release or build suffix,
  // a leading zero, a surrounding space, a trailing dot, a part of 4294967296 (one past the 32-bit
  // range) or empty text each give nullopt.
  const Row rows[] = {
      {"0.13.0", Version{0, 13, 0}},
      {"10.0.7", Version{10, 0, 7}},
      {"1.2", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"01.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    // The trace tags any failing expectation with the row's text, since all rows share one loop.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_version(r.text), r.expected);
  }
}

TEST(Config, ContentSecurityPolicy) {
  // The command channel is a script message handler: no http address of it in connect-src.
  EXPECT_EQ(config().content_security_policy,
            "default-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
            "media-src 'self' https: blob:; connect-src 'self' https://api.dev.mirekoda.ru "
            "https://api.mirekoda.ru https://mirekoda.ru https://eu.i.posthog.com; "
            "style-src 'self' 'unsafe-inline'");
}

TEST(Config, UpdaterSettings) {
  // at() throws when the updater key is absent, so a missing section fails the test instead of
  // reading a default.
  const nlohmann::json updater = config().plugin_settings().at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints").at(0).get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://"));
  // The three arguments fill the target, architecture and version placeholders, giving the path
  // shown.
  EXPECT_EQ(fill_update_endpoint(endpoint, "linux", "x86_64", "0.13.0"),
            "https://api.mirekoda.ru/desktop/v1/update/linux/x86_64/0.13.0");
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  // The key must not appear at all; contains() fails even when the flag is set to false.
  EXPECT_FALSE(updater.contains("dangerousInsecureTransportProtocol"));
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  // The embedded key text is expected to be exactly 152 characters long.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(is_update_public_key(pubkey));
}

TEST(Config, UpdateKeyOverride) {
  // Another key of the same form (a test signer's).
  const std::string other =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFBQU"
      "FBQUFFQkFRRUJBUUVCQVFFQkFRRUJBUUVCQVFFQkFRRUJBUUVCQVFFQkFRRUI=";
  // The override key must itself pass the form check, or the row that expects a replacement would
  // prove nothing.
  ASSERT_TRUE(is_update_public_key(other));
  struct Row {
    std::string_view name;
    std::optional<std::string_view> override_key;
    bool replaced;
  };
  // Only an override that passes the form check replaces kUpdatePublicKey. No override, non-Base64
  // text, Base64 of a single line, a comment without a key line, or a key line of the wrong length
  // each keep the built-in key.
  const Row rows[] = {
      {"no override", std::nullopt, false},
      {"key of the right form", other, true},
      {"not Base64", "not a key!", false},
      {"Base64 of one line", "aGVsbG8=", false},
      {"comment without the key line", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK", false},
      {"key line of the wrong length", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRQQ==", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // make_config builds a fresh Config for each row, so one row's override cannot leak into the
    // next.
    const Config c = make_config(r.override_key);
    EXPECT_EQ(c.updater.pubkey,
              r.replaced ? std::string(*r.override_key) : std::string(kUpdatePublicKey));
  }
}

TEST(Config, FillUpdateEndpointReplacesEveryPlaceholder) {
  // Every occurrence is replaced, not just the first: arch appears twice and both become x86_64.
  EXPECT_EQ(fill_update_endpoint("https://h/{{arch}}/{{arch}}?v={{current_version}}", "linux",
                                 "x86_64", "0.13.0"),
            "https://h/x86_64/x86_64?v=0.13.0");
  // A value that contains a placeholder is not expanded again.
  EXPECT_EQ(fill_update_endpoint("https://h/{{target}}", "{{arch}}", "x86_64", "1"),
            "https://h/{{arch}}");
}

TEST(DefaultWindowIcon, BlueDiscOnTransparentGround) {
  const Icon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes per pixel = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row-major as RGBA, so px(16, 4) points at byte (4 × 32 + 16) × 4 = 576, and
  // [3] is its alpha byte.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(px(0, 0)[3], 0);      // corner: transparent
  EXPECT_EQ(px(16, 16)[3], 255);  // centre: opaque
  EXPECT_GT(px(16, 4)[2], 0);
  // Red plus green near the top must exceed red plus green near the bottom, so the fill lightens
  // upward.
  EXPECT_GT(px(16, 4)[0] + px(16, 4)[1], px(16, 27)[0] + px(16, 27)[1]);  // lighter at the top
  int partial = 0;
  // Starting at byte 3 and stepping by 4 visits only alpha bytes; the loop counts those strictly
  // between 0 and 255.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4)
    partial += icon.rgba[i] > 0 && icon.rgba[i] < 255;
  EXPECT_GT(partial, 0);  // a soft edge
}

}  // namespace
}  // namespace mk::context

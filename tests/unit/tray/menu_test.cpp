// The tray menu as a value: every state the tray can show, in both languages, and the images.
#include "tray/menu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tray/icons.hpp"

namespace mk::tray {
namespace {

using menu::Item;

// Each row fixes the inputs and the expected label, action id and action text. The loop checks
// that status_label, build and tooltip all show that same label.
TEST(TrayMenu, EveryStateHasItsStatusActionAndTooltip) {
  struct Row {
    std::string_view name;
    std::string_view locale;
    bool authenticated;
    std::uint8_t status;
    std::uint64_t remaining_ms;
    bool applies;  // what the limits say of the default workspace
    std::string_view label;
    std::string_view action_id;
    std::string_view action_text;
  };
  // Recording (1) and paused (2) keep toggle-record even while a cooldown runs. A running cooldown
  // that applies swaps the action to subscribe even when signed out, yet the label stays "Not
  // signed in". Status 7 reads as idle, and locale "de" falls back to Russian.
  const Row rows[] = {
      {"signed out", "ru", false, 0, 0, false, "Не авторизован", "toggle-record", "Начать запись"},
      {"signed out, en", "en", false, 0, 0, false, "Not signed in", "toggle-record",
       "Start recording"},
      {"signed out while a cooldown runs", "en", false, 0, 60'001, true, "Not signed in",
       "subscribe", "Subscribe"},
      {"idle", "en", true, 0, 0, true, "Ready to record", "toggle-record", "Start recording"},
      {"idle, ru", "ru", true, 0, 0, true, "Готов к записи", "toggle-record", "Начать запись"},
      {"recording", "en", true, 1, 0, false, "Recording", "toggle-record", "Stop recording"},
      {"paused", "ru", true, 2, 0, false, "На паузе", "toggle-record", "Остановить запись"},
      {"an unknown status reads idle", "en", true, 7, 0, false, "Ready to record", "toggle-record",
       "Start recording"},
      {"cooldown 60001 ms", "en", true, 0, 60'001, true, "Recording in 2 min", "subscribe",
       "Subscribe"},
      {"cooldown 1 ms", "en", true, 0, 1, true, "Recording in 1 min", "subscribe", "Subscribe"},
      {"cooldown 60000 ms", "en", true, 0, 60'000, true, "Recording in 1 min", "subscribe",
       "Subscribe"},
      {"cooldown 600000 ms", "en", true, 0, 600'000, true, "Recording in 10 min", "subscribe",
       "Subscribe"},
      {"cooldown, ru", "ru", true, 0, 600'000, true, "Запись через 10 мин", "subscribe",
       "Оформить подписку"},
      {"cooldown denied for the workspace", "en", true, 0, 300'000, false, "Ready to record",
       "toggle-record", "Start recording"},
      {"recording during a cooldown", "en", true, 1, 300'000, true, "Recording", "toggle-record",
       "Stop recording"},
      {"paused during a cooldown", "en", true, 2, 300'000, true, "Paused", "toggle-record",
       "Stop recording"},
      {"an unknown locale reads Russian", "de", true, 0, 0, true, "Готов к записи", "toggle-record",
       "Начать запись"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // The minutes are rounded up. Traced: 1 ms gives 1, 60000 ms gives 1, 60001 ms gives 2, 600000
    // ms gives 10. With applies false the result is empty, and the menu reads as if no cooldown
    // ran.
    std::optional<std::uint64_t> minutes = menu::cooldown_minutes(row.remaining_ms, row.applies);
    menu::Menu m = menu::build(row.locale, row.authenticated, row.status, minutes);
    // Every state yields six items, and index 3 is always the action item.
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(menu::status_label(row.locale, row.authenticated, row.status, minutes), row.label);
    // The status item is the label with a bullet prefix and id "status"; its other fields, enabled
    // among them, stay at their defaults.
    EXPECT_EQ(m[0], (Item{.id = "status", .text = "• " + std::string(row.label)}));
    EXPECT_EQ(m[3].id, row.action_id);
    EXPECT_EQ(m[3].text, row.action_text);
    // The action item is enabled exactly when signed in, whether it reads toggle-record or
    // subscribe.
    EXPECT_EQ(m[3].enabled, row.authenticated);
    // The tooltip is a fixed prefix, a middle dot and the same label the status item shows.
    EXPECT_EQ(menu::tooltip(row.locale, row.authenticated, row.status, minutes),
              "Mirekoda Recorder · " + std::string(row.label));
  }
}

// Compares the whole menu value, so a reordered item or a changed field fails the test.
TEST(TrayMenu, LayoutIsStatusSeparatorShowActionSeparatorQuit) {
  for (std::string_view locale : {"ru", "en"}) {
    SCOPED_TRACE(std::string(locale));
    menu::Menu m = menu::build(locale, true, 0, std::nullopt);
    const bool ru = locale == "ru";
    const menu::Menu expected{
        Item{.id = "status", .text = ru ? "• Готов к записи" : "• Ready to record"},
        Item{.separator = true},
        Item{.id = "show", .text = ru ? "Открыть окно" : "Open window", .enabled = true},
        Item{.id = "toggle-record",
             .text = ru ? "Начать запись" : "Start recording",
             .enabled = true},
        Item{.separator = true},
        Item{.id = "quit", .text = ru ? "Выход" : "Quit", .enabled = true},
    };
    EXPECT_EQ(m, expected);
  }
}

// Traced: 0 ms gives nothing; 59999 ms with applies false gives nothing; 59999 gives 1; 120000
// gives exactly 2; 120001 gives 3, one millisecond over the whole minute.
TEST(TrayMenu, CooldownMinutesRoundUpAndNeedTimeAndTheLimits) {
  EXPECT_EQ(menu::cooldown_minutes(0, true), std::nullopt);
  EXPECT_EQ(menu::cooldown_minutes(59'999, false), std::nullopt);
  EXPECT_EQ(menu::cooldown_minutes(59'999, true), 1u);
  EXPECT_EQ(menu::cooldown_minutes(120'000, true), 2u);
  EXPECT_EQ(menu::cooldown_minutes(120'001, true), 3u);
}

// The pixel at (x, y): r, g, b, a.
struct Px {
  // Plain ints, so the bytes compare and print as numbers in EXPECT_EQ rather than as characters.
  int r, g, b, a;
};
// The image is row-major RGBA at 4 bytes per pixel, with kIconSize pixels per row. For a side of
// 64, pixel (32, 2) starts at byte (2 * 64 + 32) * 4 = 640.
Px at(Icon icon, int x, int y) {
  auto img = icon_rgba(icon);
  // y is cast to size_t before multiplying, so the offset is computed in size_t, not in int.
  const std::uint8_t* p = &img[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A text shows as it is in a menu that reads a marker as a mnemonic.
TEST(TrayMenu, LiteralTextDoublesTheMnemonicMarker) {
  struct Row {
    std::string_view text;
    char marker;
    std::string_view expected;
  };
  // Only the marker passed in is doubled, and the other character stays single. "__" becomes four
  // underscores, and empty text stays empty.
  constexpr Row rows[] = {
      {"Open window", '_', "Open window"},
      {"R&D_team", '_', "R&D__team"},
      {"R&D_team", '&', "R&&D_team"},
      {"__", '_', "____"},
      {"", '_', ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(menu::literal_text(r.text, r.marker), r.expected);
  }
}

// 0, 1 and 2 pick the three images. Any other value, 3 and 255 included, picks Idle.
TEST(TrayIcons, StatusPicksTheImage) {
  EXPECT_EQ(icon_for_status(0), Icon::Idle);
  EXPECT_EQ(icon_for_status(1), Icon::Recording);
  EXPECT_EQ(icon_for_status(2), Icon::Paused);
  EXPECT_EQ(icon_for_status(3), Icon::Idle);
  EXPECT_EQ(icon_for_status(255), Icon::Idle);
}

TEST(TrayIcons, DiscWithShadeAndBadges) {
  for (Icon icon : {Icon::Idle, Icon::Recording, Icon::Paused}) {
    SCOPED_TRACE(std::string(icon_name(icon)));
    // 16384 bytes = 64 × 64 pixels × 4 channels.
    EXPECT_EQ(icon_rgba(icon).size(), 16384u);
    // Transparent corners, an opaque disc.
    EXPECT_EQ(at(icon, 0, 0).a, 0);
    EXPECT_EQ(at(icon, 63, 0).a, 0);
    EXPECT_EQ(at(icon, 0, 63).a, 0);
    Px top = at(icon, 32, 2);
    Px upper = at(icon, 20, 20);
    EXPECT_EQ(upper.a, 255);
    // Light blue at the top, deeper blue further down.
    EXPECT_GT(top.g, at(icon, 20, 40).g);
    EXPECT_GT(top.b, top.r);
  }
  // Badge centre (48, 48): a red or amber dot inside a white ring; the idle disc has none.
  Px red = at(Icon::Recording, 48, 48);
  EXPECT_EQ(red.r, 0xEF);
  EXPECT_EQ(red.g, 0x44);
  EXPECT_EQ(red.b, 0x44);
  Px amber = at(Icon::Paused, 48, 48);
  EXPECT_EQ(amber.r, 0xF5);
  EXPECT_EQ(amber.g, 0x9E);
  EXPECT_EQ(amber.b, 0x0B);
  Px ring = at(Icon::Recording, 48 + 13, 48);  // between the 11 px dot and the 16 px ring
  EXPECT_EQ(ring.r, 255);
  EXPECT_EQ(ring.g, 255);
  EXPECT_EQ(ring.b, 255);
  Px idle = at(Icon::Idle, 48, 48);
  // Without a badge, the pixel at (48, 48) is the disc's own blue, so its red stays low.
  EXPECT_LT(idle.r, 0x40);
  // The badge reaches past the disc's edge into the corner.
  EXPECT_EQ(at(Icon::Idle, 58, 58).a, 0);
  // (58, 58) lies about 14.1 px from the badge centre, √(10² + 10²), which is within the 16 px
  // ring. On the idle image the same pixel is outside the disc and transparent.
  EXPECT_EQ(at(Icon::Recording, 58, 58).a, 255);
}

}  // namespace
}  // namespace mk::tray

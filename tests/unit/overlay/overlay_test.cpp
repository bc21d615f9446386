// The overlay's pure pieces: overlay.json, the size table, the default place, the menu's place
// beside the overlay, the centre kept on a resize and the check that keeps it on a screen.
#include "overlay/overlay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::overlay {
namespace {

using shell::MonitorInfo;
using shell::Point;
using shell::Size;
using namespace std::chrono_literals;

// load_orientation accepts only an object with a single orientation key whose value is exactly
// "vertical" or "horizontal", and other keys are ignored. A missing file, bad or empty JSON,
// another value or type, a different case, or a repeated key all give Horizontal.
TEST(OverlayPrefs, ReadsOnlyTheTwoWords) {
  struct Row {
    const char* text;  // nullptr: no file
    Orientation expected;
  };
  const Row rows[] = {
      {nullptr, Orientation::Horizontal},
      {R"({"orientation":"vertical"})", Orientation::Vertical},
      {R"({"orientation":"horizontal"})", Orientation::Horizontal},
      {R"( {"other": [1, {"x": null}], "orientation" : "vertical"} )", Orientation::Vertical},
      {R"({"orientation":"diagonal"})", Orientation::Horizontal},
      {R"({"orientation":"Vertical"})", Orientation::Horizontal},
      {R"({"orientation":{"vertical":null}})", Orientation::Horizontal},
      {R"({"orientation":"vertical","orientation":"vertical"})", Orientation::Horizontal},
      {R"({})", Orientation::Horizontal},
      {R"(["vertical"])", Orientation::Horizontal},
      {R"("vertical")", Orientation::Horizontal},
      {R"({"orientation":"vertical")", Orientation::Horizontal},
      {"", Orientation::Horizontal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(no file)");
    testing::TempDir dir;
    if (row.text) testing::write_text(dir / "overlay.json", row.text);
    EXPECT_EQ(load_orientation(dir.path()), row.expected);
  }
}

// The old content, even longer padded text, is replaced whole by compact JSON. The write leaves
// only overlay.json in the folder.
TEST(OverlayPrefs, WritesCompactlyOverTheOldContent) {
  testing::TempDir dir;
  testing::write_text(dir / "overlay.json", std::string(200, ' ') + R"({"orientation":"x"})");
  save_orientation(dir.path(), Orientation::Vertical);
  EXPECT_EQ(testing::read_text(dir / "overlay.json"), R"({"orientation":"vertical"})");
  EXPECT_EQ(load_orientation(dir.path()), Orientation::Vertical);
  save_orientation(dir.path(), Orientation::Horizontal);
  EXPECT_EQ(testing::read_text(dir / "overlay.json"), R"({"orientation":"horizontal"})");
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"overlay.json"})
      << "no temporary file is left beside it";
}

// Saving into a folder that does not exist logs one line with the system error, here code 2, no
// such file or directory.
TEST(OverlayPrefs, AWriteFailureIsLogged) {
  testing::LogCapture logs;
  testing::TempDir dir;
  save_orientation(dir / "missing-folder", Orientation::Vertical);
  auto lines = logs.messages_containing("Failed to persist overlay orientation: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(os error 2)"), std::string::npos) << lines[0];
}

// Sizes are in logical pixels. The countdown widens the horizontal overlay by 150 and lengthens
// the vertical one by 75.
TEST(OverlaySize, ByOrientationAndCountdown) {
  EXPECT_EQ(overlay_size(Orientation::Horizontal, false), (Size{460, 56}));
  EXPECT_EQ(overlay_size(Orientation::Horizontal, true), (Size{610, 56}));
  EXPECT_EQ(overlay_size(Orientation::Vertical, false), (Size{60, 305}));
  EXPECT_EQ(overlay_size(Orientation::Vertical, true), (Size{60, 380}));
}

// x is (monitor width / scale - overlay width) / 2, truncated and never below 0. y is fixed at 8,
// and the monitor's own position is ignored. For example, 1920 at scale 1.5 is 1280 logical, and
// (1280 - 460) / 2 = 410. A width of 1921 gives 730.5, cut to 730. Without a primary monitor the
// place is (100, 40).
TEST(DefaultPlace, CentredOnThePrimaryMonitorsWidthFromTheOrigin) {
  struct Row {
    const char* name;
    Orientation orientation;
    bool countdown;
    std::optional<MonitorInfo> primary;
    Point expected;  // logical pixels
  };
  const Row rows[] = {
      {"1920 at scale 1",
       Orientation::Horizontal,
       false,
       MonitorInfo{{0, 0}, {1920, 1080}, 1.0},
       {730, 8}},
      {"3840 at scale 2",
       Orientation::Horizontal,
       false,
       MonitorInfo{{0, 0}, {3840, 2160}, 2.0},
       {730, 8}},
      {"countdown",
       Orientation::Horizontal,
       true,
       MonitorInfo{{0, 0}, {1920, 1080}, 1.0},
       {655, 8}},
      {"vertical", Orientation::Vertical, false, MonitorInfo{{0, 0}, {1920, 1080}, 1.0}, {930, 8}},
      {"odd width truncates",
       Orientation::Horizontal,
       false,
       MonitorInfo{{0, 0}, {1921, 1080}, 1.0},
       {730, 8}},
      {"monitor's own position is not added",
       Orientation::Horizontal,
       false,
       MonitorInfo{{1280, 200}, {1920, 1080}, 1.0},
       {730, 8}},
      {"narrower than the overlay",
       Orientation::Horizontal,
       false,
       MonitorInfo{{0, 0}, {300, 200}, 1.0},
       {0, 8}},
      {"fractional scale",
       Orientation::Horizontal,
       false,
       MonitorInfo{{0, 0}, {1920, 1080}, 1.5},
       {410, 8}},
      {"no primary monitor", Orientation::Horizontal, false, std::nullopt, {100, 40}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(default_place(row.orientation, row.countdown, row.primary), row.expected);
  }
}

// The expected places imply a 270 x 260 menu with a 6 px gap, all multiplied by the scale. Under a
// wide overlay the menu is centred: 730 + (460 - 270) / 2 = 825, and y = 8 + 56 + 6 = 70. At y 758
// the menu's bottom is exactly 1080, so it stays below. At 759 it moves above, to 759 - 6 - 260 =
// 493. x is clamped into the monitor, so 1795 + 270 passing 1920 gives 1650.
TEST(MenuPlacement, BesideTheOverlayWithinItsMonitor) {
  const MonitorInfo hd{{0, 0}, {1920, 1080}, 1.0};
  const MonitorInfo right_of_hd{{1920, 0}, {1280, 1024}, 1.0};
  const MonitorInfo hidpi{{0, 0}, {3840, 2160}, 2.0};
  struct Row {
    const char* name;
    Orientation orientation;
    Point overlay;  // physical pixels
    Size size;
    double scale;
    std::optional<MonitorInfo> monitor;
    // The flag is true only when a horizontal overlay's menu was moved above it. A vertical
    // overlay's menu is never flagged, even when it is placed on the left.
    MenuPlacement expected;
  };
  const Row rows[] = {
      {"below a wide overlay, centred, 6 below",
       Orientation::Horizontal,
       {730, 8},
       {460, 56},
       1.0,
       hd,
       {{825, 70}, false}},
      {"above near the bottom, aligned to the end",
       Orientation::Horizontal,
       {730, 1000},
       {460, 56},
       1.0,
       hd,
       {{825, 734}, true}},
      {"exactly fits above the bottom edge",
       Orientation::Horizontal,
       {730, 758},
       {460, 56},
       1.0,
       hd,
       {{825, 820}, false}},
      {"one pixel more goes above",
       Orientation::Horizontal,
       {730, 759},
       {460, 56},
       1.0,
       hd,
       {{825, 493}, true}},
      {"clamped to the left edge",
       Orientation::Horizontal,
       {-200, 8},
       {460, 56},
       1.0,
       hd,
       {{0, 70}, false}},
      {"clamped to the right edge",
       Orientation::Horizontal,
       {1700, 8},
       {460, 56},
       1.0,
       hd,
       {{1650, 70}, false}},
      {"on the second monitor",
       Orientation::Horizontal,
       {2300, 8},
       {460, 56},
       1.0,
       right_of_hd,
       {{2395, 70}, false}},
      {"scale 2 doubles gap and size",
       Orientation::Horizontal,
       {1460, 16},
       {920, 112},
       2.0,
       hidpi,
       {{1650, 140}, false}},
      {"no monitor: the first place stands",
       Orientation::Horizontal,
       {730, 5000},
       {460, 56},
       1.0,
       std::nullopt,
       {{825, 5062}, false}},
      {"right of a tall overlay, tops level",
       Orientation::Vertical,
       {100, 300},
       {60, 305},
       1.0,
       hd,
       {{166, 300}, false}},
      {"left of a tall overlay near the right edge",
       Orientation::Vertical,
       {1800, 300},
       {60, 305},
       1.0,
       hd,
       {{1524, 300}, false}},
      {"top kept within the monitor's height",
       Orientation::Vertical,
       {100, 1000},
       {60, 305},
       1.0,
       hd,
       {{166, 820}, false}},
      {"top not above the monitor",
       Orientation::Vertical,
       {100, -50},
       {60, 305},
       1.0,
       hd,
       {{166, 0}, false}},
      {"tall, no monitor",
       Orientation::Vertical,
       {1800, -50},
       {60, 305},
       1.0,
       std::nullopt,
       {{1866, -50}, false}},
  };
  // Beside a tall overlay the menu goes right, at 100 + 60 + 6 = 166, with its top level with the
  // overlay's. If that passes the right edge it goes left, at 1800 - 6 - 270 = 1524, and its top
  // is clamped between 0 and 1080 - 260 = 820. Without a monitor, nothing is moved or clamped.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(place_menu(row.orientation, row.overlay, row.size, row.scale, row.monitor),
              row.expected);
  }
}

// The kind is percent-encoded, so &, =, # and markup in it cannot add parameters or reach the page
// as markup. align=end is appended only when asked for.
TEST(MenuUrl, TheKindTravelsAsData) {
  EXPECT_EQ(menu_url("mic", false), "overlay.html?menu=mic");
  EXPECT_EQ(menu_url("sys", true), "overlay.html?menu=sys&align=end");
  EXPECT_EQ(menu_url("a&align=end#x", false), "overlay.html?menu=a%26align%3Dend%23x");
  EXPECT_EQ(menu_url("\"><script>", false), "overlay.html?menu=%22%3E%3Cscript%3E");
  EXPECT_EQ(menu_url("", false), "overlay.html?menu=");
}

// A blur-closed kind suppresses reopening that same kind while fewer than 350 whole milliseconds
// have passed, with kinds compared byte for byte. 349.9 ms counts as 349 and still suppresses.
TEST(MenuBlur, TheSameKindStaysClosedBelow350Ms) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const MenuBlurClosed mic{.kind = "mic", .at = t0};
  struct Row {
    const char* name;
    std::optional<MenuBlurClosed> closed;
    const char* kind;
    std::chrono::steady_clock::duration after;
    bool suppressed;
  };
  const Row rows[] = {
      {"nothing closed", std::nullopt, "mic", 0ms, false},
      {"same kind at once", mic, "mic", 0ms, true},
      {"same kind 200 ms later", mic, "mic", 200ms, true},
      {"349.9 ms counts as 349", mic, "mic", 349900us, true},
      {"350 ms", mic, "mic", 350ms, false},
      {"400 ms", mic, "mic", 400ms, false},
      {"other kind at once", mic, "sys", 0ms, false},
      {"kinds compare byte for byte", mic, "MIC", 0ms, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(blur_suppresses(row.closed, row.kind, t0 + row.after), row.suppressed);
  }
}

// The new position is the old centre minus half the new size, scaled and rounded, with halves
// truncated: 305 gives 152, so y is 36 - 152 = -116. At scale 2 the old centre is (1920, 72) and
// the new size is 120 x 610, giving (1860, -233).
TEST(KeepCentre, AResizeLeavesTheCentreWhereItWas) {
  // 460 x 56 at (730, 8): centre (960, 36).
  EXPECT_EQ(keep_centre({730, 8}, {460, 56}, {60, 305}, 1.0), (Point{930, -116}));
  EXPECT_EQ(keep_centre({730, 8}, {460, 56}, {610, 56}, 1.0), (Point{655, 8}));
  EXPECT_EQ(keep_centre({655, 8}, {610, 56}, {460, 56}, 1.0), (Point{730, 8}));
  // Scale 2: the new size is doubled before halving.
  EXPECT_EQ(keep_centre({1460, 16}, {920, 112}, {60, 305}, 2.0), (Point{1860, -233}));
  // 1.25 x 305 = 381.25 rounds to 381, whose half truncates to 190.
  EXPECT_EQ(keep_centre({0, 0}, {100, 100}, {60, 305}, 1.25), (Point{13, -140}));
}

// A window counts as on screen when its centre lies inside some monitor. A centre exactly at 3200,
// the right edge of the second monitor, is out, and (2300, 1030) centres at y 1058, below that
// monitor's 1024. With no size, the half (180, 28) is used. An empty monitor list is never on
// screen.
TEST(OnScreen, TheCentreDecides) {
  const std::vector<MonitorInfo> two = {{{0, 0}, {1920, 1080}, 1.0},
                                        {{1920, 0}, {1280, 1024}, 1.0}};
  struct Row {
    const char* name;
    Point position;
    std::optional<Size> size;
    bool on_screen;
  };
  const Row rows[] = {
      {"first monitor", {730, 8}, Size{460, 56}, true},
      {"second monitor", {2300, 500}, Size{460, 56}, true},
      {"hanging off the right edge, centre on", {2900, 8}, Size{460, 56}, true},
      {"centre on the right edge of all", {2970, 8}, Size{460, 56}, false},
      {"below the shorter second monitor", {2300, 1030}, Size{460, 56}, false},
      {"left of the desktop", {-400, 8}, Size{460, 56}, false},
      {"size unknown: half is (180, 28)", {-179, -27}, std::nullopt, true},
      {"size unknown, one more pixel out", {-181, 8}, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(on_some_monitor(centre_of(row.position, row.size), two), row.on_screen);
  }
  EXPECT_FALSE(on_some_monitor({0, 0}, {}));
}

}  // namespace
}  // namespace mk::overlay

/*
 * Runs the floating recording overlay and its pop-up menu window. Pure functions compute sizes and
 * corners, converting between logical pixels (window configs, `set_size`) and physical pixels
 * (positions read from windows), and clamping int64 arithmetic to the 32-bit range. The window
 * functions, on the main thread, build, show, hide, resize and move windows with them. Three
 * globals tie the calls together: `COUNTDOWN_ACTIVE` chooses the overlay size, `MENU_KIND` holds
 * the kind of the open menu, and `MENU_BLUR_CLOSED` remembers a menu closed by losing the focus so
 * the same click does not reopen it. The orientation is read again from overlay.json each time a
 * size or place is needed.
 */
#include "overlay/overlay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/percent.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "tray/tray.hpp"

namespace mk::overlay {

// Read when the overlay is built, placed or resized; changed through `set_countdown`, whose
// exchange detects a real change.
std::atomic<bool> COUNTDOWN_ACTIVE{false};
// Set only after a menu window was created, and cleared by every close path.
Locked<std::optional<std::string>> MENU_KIND;
Locked<std::optional<MenuBlurClosed>> MENU_BLUR_CLOSED;

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::overlay";
constexpr std::string_view kOverlayLabel = "overlay";
constexpr std::string_view kMenuLabel = "overlay-menu";
constexpr std::string_view kPrefsFile = "overlay.json";
// In logical pixels; scaled to physical pixels in `place_menu`.
constexpr int kMenuGap = 6;
// The click on a menu button takes the focus from the open menu first; a request for the same
// kind within this time is that click and must not open it again.
constexpr auto kBlurReopenGuard = std::chrono::milliseconds(350);
// Half the wide overlay, for a window whose size cannot be read.
constexpr shell::Point kFallbackHalfSize{180, 28};

// Clamps an int64 sum back to int32, for example INT32_MAX + 10 gives INT32_MAX instead of
// wrapping.
int saturate(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

// Clamped to the 32-bit range and truncated toward zero; a non-number is 0.
int trunc_i32(double v) {
  // NaN is checked first because it fails both comparisons below and would reach the cast, where
  // converting NaN to int is undefined.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<int>(std::trunc(v));
}

// Nearest integer, halves away from zero.
int round_i32(double v) { return trunc_i32(std::round(v)); }

// Integer division truncates toward zero: 305 gives 152, -5 gives -2.
int half(int n) { return n / 2; }

// Zero, negative, infinite and NaN scales all become 1, so the callers never divide by zero.
double scale_or_one(double s) { return s > 0 && std::isfinite(s) ? s : 1.0; }

shell::WindowConfig overlay_config(shell::Size size, shell::Point place) {
  return shell::floating_window_config(std::string(kOverlayLabel), "overlay.html",
                                       "Mirekoda Recorder Overlay", size, place);
}

shell::WindowConfig menu_config(std::string url, shell::Point place) {
  return shell::WindowConfig{.label = std::string(kMenuLabel),
                             .url = std::move(url),
                             .title = "Mirekoda Recorder Overlay Menu",
                             .size = kMenuSize,
                             .position = place,
                             .resizable = false,
                             .decorations = false,
                             .always_on_top = true,
                             .visible = true,
                             .focus = true,
                             .transparent = true,
                             .skip_taskbar = true};
}

// Leaves `MENU_KIND` alone; each caller updates it itself.
void destroy_menu(shell::Application& app) {
  if (shell::Window* menu = app.window(kMenuLabel)) menu->destroy();
}

}  // namespace

shell::Size overlay_size(Orientation orientation, bool countdown) {
  if (orientation == Orientation::Vertical) return {60, countdown ? 380 : 305};
  return {countdown ? 610 : 460, 56};
}

shell::Point default_place(Orientation orientation, bool countdown,
                           const std::optional<shell::MonitorInfo>& primary) {
  if (!primary) return {100, 40};
  // The width becomes logical pixels: 2560 px at scale 2 gives 1280, and a 460-wide overlay gets x
  // = 410. A negative x (overlay wider than the screen) is clamped to 0.
  const double width =
      static_cast<double>(primary->size.width) / scale_or_one(primary->scale_factor);
  const double x = (width - overlay_size(orientation, countdown).width) * 0.5;
  return {trunc_i32(std::max(0.0, x)), 8};
}

shell::Point centre_of(shell::Point position, const std::optional<shell::Size>& size) {
  // For example, position (100, 40) and size (460, 56) give the centre (330, 68).
  shell::Point halves =
      size ? shell::Point{half(size->width), half(size->height)} : kFallbackHalfSize;
  return {saturate(std::int64_t{position.x} + halves.x),
          saturate(std::int64_t{position.y} + halves.y)};
}

bool on_some_monitor(shell::Point point, std::span<const shell::MonitorInfo> monitors) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const shell::MonitorInfo& m) {
    // The edges are computed in int64 so a monitor near the int32 limit cannot overflow, and the
    // right and bottom edges belong to the next monitor.
    const std::int64_t right = std::int64_t{m.position.x} + m.size.width;
    const std::int64_t bottom = std::int64_t{m.position.y} + m.size.height;
    return m.position.x <= point.x && point.x < right && m.position.y <= point.y &&
           point.y < bottom;
  });
}

shell::Point keep_centre(shell::Point position, shell::Size old_size, shell::Size new_size,
                         double scale) {
  const double s = scale_or_one(scale);
  // Only the new size is scaled, since positions and `old_size` are already physical. Old 460x56
  // at (100, 40), new 60x305 at scale 1: (100+230-30, 40+28-152) = (300, -84).
  const int pw = round_i32(new_size.width * s);
  const int ph = round_i32(new_size.height * s);
  return {saturate(std::int64_t{position.x} + half(old_size.width) - half(pw)),
          saturate(std::int64_t{position.y} + half(old_size.height) - half(ph))};
}

MenuPlacement place_menu(Orientation orientation, shell::Point overlay_position,
                         shell::Size overlay_size, double scale,
                         const std::optional<shell::MonitorInfo>& monitor) {
  const double s = scale_or_one(scale);
  // The menu's size and gap are converted to physical pixels; the overlay's values arrive physical
  // already.
  const std::int64_t gap = round_i32(kMenuGap * s);
  const std::int64_t mw = round_i32(kMenuSize.width * s);
  const std::int64_t mh = round_i32(kMenuSize.height * s);
  const std::int64_t ox = overlay_position.x;
  const std::int64_t oy = overlay_position.y;
  const std::int64_t ow = overlay_size.width;
  const std::int64_t oh = overlay_size.height;
  const bool vertical = orientation == Orientation::Vertical;
  // Wide overlay: the menu is centred under it, e.g. ow 460 and mw 270 give ox + 95; tall overlay:
  // the menu goes right of it, top edges level.
  std::int64_t x = vertical ? ox + ow + gap : ox + half(saturate(ow - mw));
  std::int64_t y = vertical ? oy : oy + oh + gap;
  bool align_end = false;
  if (monitor) {
    const std::int64_t mx = monitor->position.x;
    const std::int64_t my = monitor->position.y;
    const std::int64_t right = mx + monitor->size.width;
    const std::int64_t bottom = my + monitor->size.height;
    if (vertical) {
      // A tall overlay's menu flips to the left side when it would pass the right edge; only its y
      // is then kept within the monitor.
      if (x + mw > right) x = ox - gap - mw;
      y = std::max(my, std::min(y, bottom - mh));
    } else {
      // A wide overlay's menu moves above it when it would pass the bottom, and `align_end` tells
      // the page. Its x is then clamped, with `max` last, so a menu wider than the monitor keeps
      // its left edge on the monitor.
      if (y + mh > bottom) {
        y = oy - gap - mh;
        align_end = true;
      }
      x = std::max(mx, std::min(x, right - mw));
    }
  }
  // Without a monitor the first guess is returned with no flipping or clamping.
  return {.position = {saturate(x), saturate(y)}, .align_end = align_end};
}

std::string menu_url(std::string_view kind, bool align_end) {
  std::string url = "overlay.html?menu=" + percent::encode(kind);
  if (align_end) url += "&align=end";
  return url;
}

bool blur_suppresses(const std::optional<MenuBlurClosed>& closed, std::string_view kind,
                     std::chrono::steady_clock::time_point now) {
  // No record or another kind never suppresses. Closed at t: a request at t+200 ms is suppressed,
  // one at t+350 ms is not.
  if (!closed || closed->kind != kind) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - closed->at);
  return elapsed < kBlurReopenGuard;
}

Orientation load_orientation(const std::filesystem::path& data_dir) {
  std::string text;
  if (fs::read_file(data_dir / kPrefsFile, text)) return Orientation::Horizontal;
  // Text that does not parse as the record also yields Horizontal.
  auto prefs = json::read_value<OverlayPrefs>(text);
  return prefs.ok() ? prefs.value().orientation : Orientation::Horizontal;
}

void save_orientation(const std::filesystem::path& data_dir, Orientation orientation) {
  const std::string bytes = json::to_json_text(OverlayPrefs{.orientation = orientation});
  const std::filesystem::path file = data_dir / kPrefsFile;
  // Straight over the old content: a torn write reads as the default layout, nothing worse.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    MK_LOG_WARN(kLog, "Failed to persist overlay orientation: {}",
                os_error_text(std::error_code(errno, std::system_category())));
    return;
  }
  // The descriptor is closed whether or not the write succeeded; a failure is only logged, and the
  // file may hold partial content.
  Status written = fs::write_all(fd, bytes);
  ::close(fd);
  if (!written) {
    MK_LOG_WARN(kLog, "Failed to persist overlay orientation: {}", written.error().message());
  }
}

namespace {

// `validate_position` for a window at `position` of `size`, physical pixels.
void validate_at(shell::Application& app, shell::Window& window,
                 const std::optional<shell::Point>& position,
                 const std::optional<shell::Size>& size) {
  const std::vector<shell::MonitorInfo> monitors = app.monitors();
  // With no monitors, or no position, there is nothing to judge against, so the window stays where
  // it is.
  if (monitors.empty()) return;
  if (!position) return;
  // Only the centre is tested: a window half off the screen keeps its place.
  if (on_some_monitor(centre_of(*position, size), monitors)) return;
  const std::optional<shell::MonitorInfo> primary = app.primary_monitor();
  const double scale = primary ? scale_or_one(primary->scale_factor) : 1.0;
  const shell::Point place =
      default_place(load_orientation(app.data_dir()), COUNTDOWN_ACTIVE.load(), primary);
  // `default_place` is logical; the primary's scale turns it physical, e.g. (410, 8) at scale 2
  // gives (820, 16). The window moves only when that differs.
  const shell::Point target{trunc_i32(place.x * scale), trunc_i32(place.y * scale)};
  if (target != *position) window.set_position_physical(target);
}

}  // namespace

void validate_position(shell::Application& app, shell::Window& window) {
  MK_ASSERT_MAIN_THREAD();
  validate_at(app, window, window.outer_position_physical(), window.outer_size_physical());
}

void show_overlay(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  // An existing overlay is only revalidated and shown; its size is not updated here, which
  // `apply_orientation_size` does.
  if (shell::Window* existing = app.window(kOverlayLabel)) {
    validate_position(app, *existing);
    if (!existing->is_visible()) existing->show();
    return;
  }
  const Orientation orientation = load_orientation(app.data_dir());
  const bool countdown = COUNTDOWN_ACTIVE.load();
  const shell::Point place = default_place(orientation, countdown, app.primary_monitor());
  auto created = app.create_window(overlay_config(overlay_size(orientation, countdown), place));
  if (!created) {
    MK_LOG_WARN(kLog, "Overlay window creation failed (non-fatal): {}", created.error().message());
    return;
  }
  // Validated before `show`, so a place on no monitor is corrected before the window appears.
  validate_position(app, *created.value());
  created.value()->show();
  MK_LOG_INFO(kLog, "Overlay window shown");
}

void hide_overlay(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  // The menu closes first so it is never left floating without its overlay.
  close_menu_window(app);
  if (shell::Window* overlay = app.window(kOverlayLabel)) overlay->hide();
}

void destroy_overlay(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  if (shell::Window* overlay = app.window(kOverlayLabel)) overlay->destroy();
}

void reveal_main(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  if (shell::Window* main = app.window("main")) tray::show_from_tray(app, *main);
  hide_overlay(app);
}

void close_menu_window(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  // No blur record is kept here, so a later request for any kind opens at once.
  MENU_KIND.set(std::nullopt);
  destroy_menu(app);
}

void menu_blur_close(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  // `take` clears `MENU_KIND`; a blur with no recorded kind still destroys the window but notes
  // nothing.
  if (std::optional<std::string> kind = MENU_KIND.take()) {
    MENU_BLUR_CLOSED.set(
        MenuBlurClosed{.kind = std::move(*kind), .at = std::chrono::steady_clock::now()});
  }
  destroy_menu(app);
}

void open_menu_window(shell::Application& app, const std::string& kind) {
  MK_ASSERT_MAIN_THREAD();
  if (shell::Window* open = app.window(kMenuLabel)) {
    // A second request for the open kind only closes it; another kind closes it and goes on to
    // open the new one.
    const bool same = MENU_KIND.get() == kind;
    open->destroy();
    MENU_KIND.set(std::nullopt);
    if (same) return;
  } else if (blur_suppresses(MENU_BLUR_CLOSED.take(), kind, std::chrono::steady_clock::now())) {
    return;
  }
  shell::Window* overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  const std::optional<shell::Point> position = overlay->outer_position_physical();
  const std::optional<shell::Size> size = overlay->outer_size_physical();
  // Without the overlay's position and size no menu opens, and nothing is logged.
  if (!position || !size) return;
  const double scale = scale_or_one(overlay->scale_factor());
  const MenuPlacement placed = place_menu(load_orientation(app.data_dir()), *position, *size, scale,
                                          overlay->current_monitor());
  // `place_menu` works in physical pixels, the window config in logical ones: (600, 200) at scale
  // 2 gives (300, 100).
  const shell::Point logical{trunc_i32(placed.position.x / scale),
                             trunc_i32(placed.position.y / scale)};
  auto created = app.create_window(menu_config(menu_url(kind, placed.align_end), logical));
  if (!created) {
    MK_LOG_WARN(kLog, "Overlay menu window creation failed (non-fatal): {}",
                created.error().message());
    return;
  }
  // The kind is recorded only after creation succeeded, so a refused menu leaves none recorded.
  MENU_KIND.set(kind);
}

void apply_orientation_size(shell::Application& app, Orientation orientation) {
  MK_ASSERT_MAIN_THREAD();
  shell::Window* overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  const shell::Size size = overlay_size(orientation, COUNTDOWN_ACTIVE.load());
  // Position and old size are read before `set_size`, so the centre kept is that of the window
  // before the resize.
  const std::optional<shell::Point> position = overlay->outer_position_physical();
  const std::optional<shell::Size> old_size = overlay->outer_size_physical();
  overlay->set_size(size);
  if (!position || !old_size) {
    // Without the old geometry the centre cannot be kept; the window is only checked against the
    // monitors.
    validate_position(app, *overlay);
    return;
  }
  // `keep_centre` replaces an unusable scale with 1 itself.
  const double scale = static_cast<double>(overlay->scale_factor());
  const shell::Point moved = keep_centre(*position, *old_size, size, scale);
  overlay->set_position_physical(moved);
  // The window system applies the new geometry later; what it will be is known already.
  validate_at(app, *overlay, moved,
              shell::Size{round_i32(size.width * scale), round_i32(size.height * scale)});
}

void set_countdown(shell::Application& app, bool active, Orientation orientation) {
  MK_ASSERT_MAIN_THREAD();
  // `exchange` returns the old value, so setting the same flag twice resizes only once.
  if (COUNTDOWN_ACTIVE.exchange(active) != active) apply_orientation_size(app, orientation);
}

void hide_main_for_recording(shell::Application& app, std::uint8_t recording_status) {
  MK_ASSERT_MAIN_THREAD();
  // Whether hiding to the tray worked is ignored; the overlay is decided either way.
  if (shell::Window* main = app.window("main")) (void)tray::hide_to_tray(app, *main);
  if (recording_status == 1 || recording_status == 2) {
    show_overlay(app);
  } else {
    hide_overlay(app);
  }
}

// Writes the kind without touching any window and without the main-thread assertion.
void set_menu_kind(std::optional<std::string> kind) { MENU_KIND.set(std::move(kind)); }

std::optional<std::string> menu_kind() { return MENU_KIND.get(); }

std::optional<MenuBlurClosed> menu_blur_closed() { return MENU_BLUR_CLOSED.get(); }

}  // namespace mk::overlay

// overlay/overlay.hpp: the floating recording overlay and its pop-up menu window.
//
// The overlay ("overlay", the page "overlay.html") is a frameless, transparent, always-on-top
// window shown while a recording runs or is paused; its layout (wide or tall) is kept in
// `overlay.json` in the data folder. The menu window ("overlay-menu") shows the same page in its
// menu mode beside the overlay, to pick a microphone or a sound output.
//
// None of the window functions reports an error: a failure of the shell is logged where said,
// else dropped. They touch GTK and are main-thread only; other threads queue them with
// `shell::run_on_main`. The pure pieces (sizes, places, the file's record) may run anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "shell/types.hpp"

namespace mk::shell {
class Application;
class Window;
}  // namespace mk::shell

namespace mk::overlay {

// The overlay's layout; written "horizontal" or "vertical" wherever it goes.
enum class Orientation : std::uint8_t { Horizontal, Vertical };
MK_ENUM(Orientation, MK_VARIANT(Horizontal, "horizontal"), MK_VARIANT(Vertical, "vertical"))

// The record of `overlay.json`. Only the bare words are read; other keys are ignored.
struct OverlayPrefs {
  Orientation orientation = Orientation::Horizontal;
};
MK_RECORD(OverlayPrefs, MK_FIELD(orientation).read_with(json::by_name<Orientation>))

// A value behind its own lock, held only to read or replace it.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // The value, leaving a default-made one.
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mu_;
  T value_{};  // guarded by mu_
};

// The menu last closed because it lost the focus, and when.
struct MenuBlurClosed {
  std::string kind;
  std::chrono::steady_clock::time_point at;
};

// Process-wide, never saved. COUNTDOWN_ACTIVE: the overlay page shows a countdown (written only by
// the countdown step on the main thread). MENU_KIND: the kind of the open menu window.
// MENU_BLUR_CLOSED: the menu that last closed on losing the focus.
extern std::atomic<bool> COUNTDOWN_ACTIVE;
extern Locked<std::optional<std::string>> MENU_KIND;
extern Locked<std::optional<MenuBlurClosed>> MENU_BLUR_CLOSED;

// ---------------------------------------------------------------------------------------------
// Pure pieces. Pixel arithmetic saturates at the 32-bit range.

// The overlay's inner size in logical pixels: 460 x 56 / 610 x 56 wide, 60 x 305 / 60 x 380 tall
// (without / with a countdown).
shell::Size overlay_size(Orientation orientation, bool countdown);
inline constexpr shell::Size kMenuSize{270, 260};

// The overlay's default top-left corner in logical pixels: centred on the primary monitor's
// width, 8 from the top, measured from the desktop's origin; (100, 40) without a primary monitor.
shell::Point default_place(Orientation orientation, bool countdown,
                           const std::optional<shell::MonitorInfo>& primary);

// The centre of a window at `position` (physical pixels) of `size`; (180, 28) stands for half the
// size when the size is unknown.
shell::Point centre_of(shell::Point position, const std::optional<shell::Size>& size);
// Whether `point` lies on one of the monitors (whole area, right and bottom edges excluded).
bool on_some_monitor(shell::Point point, std::span<const shell::MonitorInfo> monitors);

// The top-left corner, physical pixels, that keeps the centre of a window at `position` of
// `old_size` once it is `new_size` logical pixels at `scale`.
shell::Point keep_centre(shell::Point position, shell::Size old_size, shell::Size new_size,
                         double scale);

// Where the menu window goes, physical pixels, beside the overlay at `overlay_position` of
// `overlay_size` on `monitor`: below a wide overlay (above, aligned to the end, when it would pass
// the monitor's bottom), right of a tall one (left when it would pass the right edge).
struct MenuPlacement {
  shell::Point position;
  bool align_end = false;
  friend bool operator==(const MenuPlacement&, const MenuPlacement&) = default;
};
MenuPlacement place_menu(Orientation orientation, shell::Point overlay_position,
                         shell::Size overlay_size, double scale,
                         const std::optional<shell::MonitorInfo>& monitor);

// The menu page's address; the kind is percent-encoded, so the page reads it as data only.
std::string menu_url(std::string_view kind, bool align_end);

// Whether a menu of `kind` must stay closed at `now`: the same kind closed on losing the focus
// less than 350 ms earlier (the click on its button that took the focus away).
bool blur_suppresses(const std::optional<MenuBlurClosed>& closed, std::string_view kind,
                     std::chrono::steady_clock::time_point now);

// The saved layout in `data_dir`/overlay.json; Horizontal when missing, unreadable or invalid.
Orientation load_orientation(const std::filesystem::path& data_dir);
// Writes {"orientation":"..."} over the file's content, without a temporary file. A failure is
// logged: "Failed to persist overlay orientation: {}".
void save_orientation(const std::filesystem::path& data_dir, Orientation orientation);

// ---------------------------------------------------------------------------------------------
// Windows. Main thread only.

// Shows the overlay, building it hidden first when it does not exist, and keeps it on a screen.
// A refusal of the shell is logged: "Overlay window creation failed (non-fatal): {}".
void show_overlay(shell::Application& app);
// Closes the menu window, then hides the overlay (it keeps its place, size and page).
void hide_overlay(shell::Application& app);
// Destroys the overlay when it exists; an open menu window is left alone.
void destroy_overlay(shell::Application& app);
// Shows the window "main" from the tray when it exists, then hides the overlay.
void reveal_main(shell::Application& app);
// Opens the menu of `kind` beside the overlay; a second request for the open kind closes it, one
// for another kind replaces it. A refusal of the shell is logged: "Overlay menu window creation
// failed (non-fatal): {}".
void open_menu_window(shell::Application& app, const std::string& kind);
// Closes the menu window, if any.
void close_menu_window(shell::Application& app);
// The menu window lost the focus: closes it and notes which kind and when.
void menu_blur_close(shell::Application& app);
// Resizes the overlay for `orientation` and the countdown flag, keeping its centre.
void apply_orientation_size(shell::Application& app, Orientation orientation);
// Moves `window` back to the default place when its centre is on no monitor.
void validate_position(shell::Application& app, shell::Window& window);
// Sets the countdown flag; a change resizes the overlay for `orientation`.
void set_countdown(shell::Application& app, bool active, Orientation orientation);
// After a recording began: hides "main" into the tray when it exists, then shows the overlay
// while `recording_status` is 1 (recording) or 2 (paused) and hides it otherwise.
void hide_main_for_recording(shell::Application& app, std::uint8_t recording_status);

// Kept for the window-event code and its tests. Any thread.
void set_menu_kind(std::optional<std::string> kind);
std::optional<std::string> menu_kind();
std::optional<MenuBlurClosed> menu_blur_closed();

}  // namespace mk::overlay

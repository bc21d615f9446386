// shell/types.hpp: the plain values the shell and the application exchange: window settings,
// window events and run events, with the callbacks that receive them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mk::shell {

class Application;
class Window;

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Logical pixels (GTK units; the device scale is applied by GTK).
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A monitor's whole area (not its work area) in physical pixels, and its device scale.
struct MonitorInfo {
  Point position;
  Size size;
  double scale_factor = 1.0;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// An image as raw pixels: 8-bit RGBA, rows from the top, no padding.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// WindowConfig: how a window is made. Sizes and positions are logical pixels.
struct WindowConfig {
  // Letters, digits, "-", "/", ":" and "_"; unique among live windows ("main", "overlay",
  // "overlay-menu", "call-prompt").
  std::string label;
  // A page of the embedded assets ("index.html", "overlay.html?menu=x") or an absolute address
  // (see `page_url`).
  std::string url = "index.html";
  std::string title;
  Size size{800, 600};
  Size min_size{0, 0};            // 0 x 0: no smallest size
  std::optional<Point> position;  // nothing: the window system places the window
  bool center = false;            // centre on the screen (when no position is given)
  bool resizable = true;
  bool decorations = true;  // the window system's frame and title bar
  bool always_on_top = false;
  bool visible = true;       // shown when created
  bool focus = true;         // takes the focus when shown
  bool transparent = false;  // the page's transparent areas show what lies below
  bool skip_taskbar = false;
};

// A small frameless window that floats above the others without taking the focus (the overlay,
// the call prompt): not resizable, transparent, on top, not in the taskbar, created hidden.
inline WindowConfig floating_window_config(std::string label, std::string url, std::string title,
                                           Size size, Point position) {
  return WindowConfig{.label = std::move(label),
                      .url = std::move(url),
                      .title = std::move(title),
                      .size = size,
                      .position = position,
                      .resizable = false,
                      .decorations = false,
                      .always_on_top = true,
                      .visible = false,
                      .focus = false,
                      .transparent = true,
                      .skip_taskbar = true};
}

enum class WindowEventKind : std::uint8_t {
  Invalid = 0,
  Resized,             // size: the new size
  Moved,               // position: the new position
  CloseRequested,      // the user or `Window::close_requested` asked to close; may be vetoed
  Destroyed,           // the window is gone; the label is free again
  Focused,             // focused: whether it gained (true) or lost (false) the focus
  ScaleFactorChanged,  // scale_factor: the new device scale
};

// WindowFlags: a window's visibility and focus as its last GTK signals left them. Written on the
// main thread by the window's own signals; read from any thread without waiting for it.
struct WindowFlags {
  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};
};

// A copy of a window's flags.
struct WindowState {
  bool visible = false;
  bool focused = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// WindowEvent: one event of one window, handed to the window-event handler on the main thread.
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Invalid;
  Size size;             // Resized
  Point position;        // Moved
  bool focused = false;  // Focused
  int scale_factor = 1;  // ScaleFactorChanged

  // CloseRequested only: keeps the window open (the application hides "main" instead).
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

enum class RunEventKind : std::uint8_t {
  Invalid = 0,
  Ready,          // the configured windows exist and the setup hook has run
  ExitRequested,  // `Application::exit` or `restart` was called; may be vetoed
  Exit,           // the loop is ending; nothing can stop it any more
};

// RunEvent: the application's own life, handed to the run-event handler on the main thread.
struct RunEvent {
  RunEventKind kind = RunEventKind::Invalid;
  int exit_code = 0;     // ExitRequested, Exit: the code the process will end with
  bool restart = false;  // ExitRequested, Exit: the exit is a restart

  // ExitRequested only: keeps the application running.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

// Why the process was asked to end from outside.
enum class ExitCause : std::uint8_t {
  Invalid = 0,
  Terminate,   // SIGTERM
  Interrupt,   // SIGINT
  SessionEnd,  // the desktop session is ending (logout, shutdown)
};

// Main thread. The window is alive for the whole call.
using WindowEventHandler = std::function<void(Application&, Window&, WindowEvent&)>;
// Main thread.
using RunEventHandler = std::function<void(Application&, RunEvent&)>;
// Main thread. Receives every exit request from outside (signals, end of session). The
// application routes it through the same path as the tray's quit; without a handler the shell
// calls `Application::exit(0)`.
using ExitRequestHandler = std::function<void(Application&, ExitCause)>;

enum class NavigationKind : std::uint8_t {
  Invalid = 0,
  Navigation,  // a frame of the view is about to load `url`
  NewWindow,   // the page asked for a new window (target="_blank", window.open)
};

// Main thread. Asked before every navigation of every frame of every view (the shell's own
// first load of a window included) and for every new-window request (target="_blank" links that
// the bridge did not hand to the opener, window.open). Returns true to let a navigation proceed;
// false cancels it. The shell never opens a window for a page: for a NewWindow request the answer
// is ignored (the policy may open the address outside).
using NavigationPolicy =
    std::function<bool(Application&, Window&, const std::string& url, NavigationKind kind)>;

}  // namespace mk::shell

#include "callprompt/callprompt.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "calldetect/calldetect.hpp"
#include "core/logging.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"

namespace mk::callprompt {

std::atomic<bool> MENU_OPEN{false};

namespace {

constexpr std::string_view kLog = "mirekoda_recorder::callprompt";
constexpr std::string_view kLabel = "call-prompt";
constexpr int kMargin = 16;
constexpr int kZoomTop = 156;
constexpr int kUnknownX = 100;

shell::WindowConfig prompt_config(shell::Point position) {
  return shell::floating_window_config(std::string(kLabel), "callprompt.html",
                                       "Mirekoda Recorder Call Prompt", kShortSize, position);
}

}  // namespace

shell::Point place(const std::optional<shell::MonitorInfo>& primary, bool zoom_active) {
  const int y = zoom_active ? kZoomTop : kMargin;
  if (!primary) return {kUnknownX, y};
  const double scale = primary->scale_factor > 0 && std::isfinite(primary->scale_factor)
                           ? primary->scale_factor
                           : 1.0;
  const double x = static_cast<double>(primary->size.width) / scale - kShortSize.width - kMargin;
  // Past the 32-bit range only on absurd monitor data; clamp rather than overflow.
  const double clamped =
      std::clamp(std::trunc(x), 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return {static_cast<int>(clamped), y};
}

void show(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  if (shell::Window* existing = app.window(kLabel)) {
    MENU_OPEN.store(false);
    existing->set_size(kShortSize);
    existing->set_position(place(app.primary_monitor(), calldetect::ZOOM_ACTIVE.load()));
    if (!existing->is_visible()) existing->show();
    return;
  }
  const shell::Point position = place(app.primary_monitor(), calldetect::ZOOM_ACTIVE.load());
  auto created = app.create_window(prompt_config(position));
  if (!created) {
    MK_LOG_WARN(kLog, "callprompt: window creation failed (non-fatal): {}",
                created.error().message());
    return;
  }
  created.value()->show();
  MK_LOG_INFO(kLog, "callprompt: window shown");
}

namespace {

// Runs `fn` on the window if it exists: at once on the main thread, so it keeps its order among
// the detector's queued show and hide; queued there from any other thread.
void on_window(shell::Application& app, std::function<void(shell::Window&)> fn) {
  if (!shell::is_main_thread()) {
    app.with_window(std::string(kLabel), std::move(fn));
    return;
  }
  if (shell::Window* window = app.window(kLabel)) fn(*window);
}

bool exists(const shell::Application& app) {
  // The window's flags live exactly as long as the window and may be read from any thread.
  return shell::is_main_thread() ? app.window(kLabel) != nullptr
                                 : app.window_state(kLabel).has_value();
}

}  // namespace

void hide(shell::Application& app) {
  on_window(app, [](shell::Window& window) { window.hide(); });
}

void set_menu_open(shell::Application& app, bool open) {
  if (!exists(app)) return;
  if (MENU_OPEN.exchange(open) == open) return;
  on_window(app, [open](shell::Window& window) { window.set_size(open ? kTallSize : kShortSize); });
}

}  // namespace mk::callprompt

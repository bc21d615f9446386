#include "tray/tray.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"

#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"

namespace mk::tray {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::tray";

std::atomic<bool> g_present{false};

}  // namespace

Status init(shell::Application& app) {
  (void)app;
  return AppError::internal("no tray icon in this build");
}

bool is_present() { return g_present.load(); }
void set_present(bool present) { g_present.store(present); }

HideResult hide_to_tray(shell::Application& app, shell::Window& window) {
  MK_ASSERT_MAIN_THREAD();
  if (!is_present()) {
    // A window withdrawn with no tray icon could only come back through a second start.
    window.minimize();
    MK_LOG_INFO(kLog, "tray: no tray icon, window {} minimized instead of hidden", window.label());
    return HideResult::Minimized;
  }
  window.hide();
  app.emit("window://hidden-to-tray", nullptr);
  return HideResult::Hidden;
}

void show_from_tray(shell::Application& app, shell::Window& window) {
  MK_ASSERT_MAIN_THREAD();
  window.show();
  if (window.is_minimized()) window.unminimize();
  window.focus();
  app.emit("tray://shown", nullptr);
}

// There is no tray menu yet; it reads the state itself when it is built.
void update(shell::Application&) {}

}  // namespace mk::tray

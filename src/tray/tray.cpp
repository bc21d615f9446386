#include "tray/tray.hpp"

#include <nlohmann/json.hpp>

#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"

namespace mk::tray {

Status init(shell::Application& app) {
  (void)app;
  return AppError::internal("no tray icon in this build");
}

void hide_to_tray(shell::Application& app, shell::Window& window) {
  MK_ASSERT_MAIN_THREAD();
  window.hide();
  app.emit("window://hidden-to-tray", nullptr);
}

void show_from_tray(shell::Application& app, shell::Window& window) {
  MK_ASSERT_MAIN_THREAD();
  window.show();
  if (window.is_minimized()) window.unminimize();
  window.focus();
  app.emit("tray://shown", nullptr);
}

}  // namespace mk::tray

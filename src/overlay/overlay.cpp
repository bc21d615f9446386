#include "overlay/overlay.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "core/logging.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "tray/tray.hpp"

namespace mk::overlay {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::overlay";
constexpr std::string_view kOverlayLabel = "overlay";
constexpr std::string_view kMenuLabel = "overlay-menu";
// The horizontal layout without a countdown.
constexpr int kOverlayWidthPx = 460;
constexpr int kOverlayHeightPx = 56;

// Each lock is held only to read or replace its value, never across a window operation.
std::mutex g_menu_kind_mu;
std::optional<std::string> g_menu_kind;  // guarded by g_menu_kind_mu
std::mutex g_blur_mu;
std::optional<MenuBlurClosed> g_blur_closed;  // guarded by g_blur_mu

void close_menu(shell::Application& app) {
  if (shell::Window* menu = app.window(kMenuLabel)) menu->close();
}

}  // namespace

void show_overlay(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  if (shell::Window* existing = app.window(kOverlayLabel)) {
    existing->show();
    return;
  }
  shell::WindowConfig config{.label = std::string(kOverlayLabel),
                             .url = "overlay.html",
                             .title = "Mirekoda Recorder Overlay",
                             .size = {kOverlayWidthPx, kOverlayHeightPx},
                             .resizable = false,
                             .decorations = false,
                             .always_on_top = true,
                             .visible = true,
                             .focus = false,
                             .transparent = true,
                             .skip_taskbar = true};
  auto created = app.create_window(config);
  if (!created) {
    MK_LOG_WARN(kLog, "Overlay window creation failed (non-fatal): {}", created.error().message());
  }
}

void hide_overlay(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  close_menu(app);
  if (shell::Window* overlay = app.window(kOverlayLabel)) overlay->hide();
}

void reveal_main(shell::Application& app) {
  app.with_window("main", [&app](shell::Window& main) { tray::show_from_tray(app, main); });
  hide_overlay(app);
}

void menu_blur_close(shell::Application& app) {
  MK_ASSERT_MAIN_THREAD();
  std::optional<std::string> kind;
  {
    std::lock_guard lock(g_menu_kind_mu);
    kind = std::exchange(g_menu_kind, std::nullopt);
  }
  if (kind) {
    std::lock_guard lock(g_blur_mu);
    g_blur_closed =
        MenuBlurClosed{.kind = std::move(*kind), .at = std::chrono::steady_clock::now()};
  }
  close_menu(app);
}

void set_menu_kind(std::optional<std::string> kind) {
  std::lock_guard lock(g_menu_kind_mu);
  g_menu_kind = std::move(kind);
}

std::optional<std::string> menu_kind() {
  std::lock_guard lock(g_menu_kind_mu);
  return g_menu_kind;
}

std::optional<MenuBlurClosed> menu_blur_closed() {
  std::lock_guard lock(g_blur_mu);
  return g_blur_closed;
}

}  // namespace mk::overlay

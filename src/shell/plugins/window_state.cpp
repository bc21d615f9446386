#include "shell/plugins/window_state.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::plugins {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";
constexpr int kMinVisiblePx = 40;  // this much of the window must lie on a monitor

bool on_some_monitor(GdkDisplay* display, Point position, Size size) {
  int monitors = gdk_display_get_n_monitors(display);
  for (int i = 0; i < monitors; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    int left = std::max(position.x, area.x);
    int top = std::max(position.y, area.y);
    int right = std::min(position.x + size.width, area.x + area.width);
    int bottom = std::min(position.y + size.height, area.y + area.height);
    if (right - left >= kMinVisiblePx && bottom - top >= kMinVisiblePx) return true;
  }
  return false;
}

}  // namespace

WindowState::WindowState(WindowStateOptions options) : options_(std::move(options)) {}

std::string WindowState::to_json(const std::map<std::string, Saved, std::less<>>& states) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    out[label] = {{"width", s.size.width}, {"height", s.size.height}, {"x", s.position.x},
                  {"y", s.position.y},     {"maximized", s.maximized}};
  }
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, WindowState::Saved, std::less<>> WindowState::from_json(
    std::string_view text) {
  std::map<std::string, Saved, std::less<>> out;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return out;
  for (const auto& [label, v] : parsed.items()) {
    if (!v.is_object()) continue;
    auto integer = [&](const char* key) -> std::optional<int> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_number_integer()) return std::nullopt;
      auto n = it->get<std::int64_t>();
      if (n < -100000 || n > 100000) return std::nullopt;
      return static_cast<int>(n);
    };
    auto w = integer("width");
    auto h = integer("height");
    auto x = integer("x");
    auto y = integer("y");
    if (!w || !h || !x || !y || *w <= 0 || *h <= 0) continue;
    Saved s{.size = {*w, *h}, .position = {*x, *y}};
    if (auto it = v.find("maximized"); it != v.end() && it->is_boolean()) {
      s.maximized = it->get<bool>();
    }
    out.emplace(label, s);
  }
  return out;
}

void WindowState::on_start(Application& app) {
  if (options_.file.empty()) options_.file = app.data_dir() / ".window-state.json";
  std::string text;
  if (auto ec = fs::read_file(options_.file, text)) {
    if (ec != std::errc::no_such_file_or_directory) {
      MK_LOG_WARN(kLog, "window state: cannot read {}: {}", options_.file.string(), ec.message());
    }
    return;
  }
  saved_ = from_json(text);
}

void WindowState::on_window_created(Application&, Window& window) {
  MK_ASSERT_MAIN_THREAD();
  if (!remembered(window.label())) return;
  auto it = saved_.find(window.label());
  if (it == saved_.end()) return;
  const Saved& s = it->second;
  window.set_size(s.size);
  if (on_some_monitor(gtk_widget_get_display(GTK_WIDGET(window.gtk_window())), s.position,
                      s.size)) {
    window.set_position(s.position);
  }
  if (s.maximized) gtk_window_maximize(window.gtk_window());
}

void WindowState::capture(Window& window) {
  if (!remembered(window.label()) || !window.is_visible() || window.is_minimized()) return;
  Saved& s = saved_[window.label()];
  s.maximized = window.is_maximized();
  // A maximised window keeps the size and place it had before, to go back to.
  if (!s.maximized) {
    s.size = window.size();
    s.position = window.position();
  }
}

void WindowState::on_window_event(Application& app, Window& window, const WindowEvent& event) {
  if (event.kind == WindowEventKind::CloseRequested && remembered(window.label())) {
    capture(window);
    if (auto saved = save(app); !saved) {
      MK_LOG_WARN(kLog, "window state: {}", saved.error().message());
    }
  }
}

void WindowState::on_run_event(Application& app, const RunEvent& event) {
  if (event.kind != RunEventKind::Exit) return;
  if (auto saved = save(app); !saved) {
    MK_LOG_WARN(kLog, "window state: {}", saved.error().message());
  }
}

Status WindowState::save(Application& app) {
  MK_ASSERT_MAIN_THREAD();
  for (const auto& label : app.window_labels()) {
    if (Window* w = app.window(label)) capture(*w);
  }
  if (options_.file.empty()) options_.file = app.data_dir() / ".window-state.json";
  std::error_code ec;
  std::filesystem::create_directories(options_.file.parent_path(), ec);
  if (ec) return AppError::io(ec);
  return fs::write_file_atomic(options_.file, to_json(saved_), {.mode = 0600, .sync = false});
}

}  // namespace mk::shell::plugins

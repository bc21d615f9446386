#include "shell/plugins/window_state.hpp"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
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

// A sane bound on every stored number; anything beyond it is a damaged entry.
constexpr std::int64_t kMaxCoordinate = 100000;

// One window's entry in the file, keys in the order the file has always had them.
struct Entry {
  int height = 0;
  bool maximized = false;
  int width = 0;
  int x = 0;
  int y = 0;
};

void coordinate(json::Reader& r, int& out) {
  out = static_cast<int>(r.read_signed(-kMaxCoordinate, kMaxCoordinate, "i32"));
}

// Anything but true or false is taken as not maximised, leaving the entry itself valid.
void flag_or_false(json::Reader& r, bool& out) { out = r.skip_value_text() == "true"; }

MK_RECORD(Entry, MK_FIELD(height).read_with(coordinate),
          MK_DEFAULT(maximized).read_with(flag_or_false), MK_FIELD(width).read_with(coordinate),
          MK_FIELD(x).read_with(coordinate), MK_FIELD(y).read_with(coordinate))

}  // namespace

WindowState::WindowState(WindowStateOptions options) : options_(std::move(options)) {}

std::string WindowState::to_json(const std::map<std::string, Saved, std::less<>>& states) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [label, s] : states) {
    out[label] = json::write_record(Entry{.height = s.size.height,
                                          .maximized = s.maximized,
                                          .width = s.size.width,
                                          .x = s.position.x,
                                          .y = s.position.y});
  }
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::map<std::string, WindowState::Saved, std::less<>> WindowState::from_json(
    std::string_view text) {
  std::map<std::string, Saved, std::less<>> out;
  // Texts are checked here as a whole: the reader does not check those of the values it skips.
  if (!utf8::is_valid(text)) return out;
  try {
    json::Reader r(text);
    r.open("a map", true, false);
    std::string label;
    bool first = true;
    while (r.next_key(first, label)) {
      r.colon();
      // Each window's entry is read on its own; one that does not fit is skipped. A label given
      // twice keeps its last entry.
      auto entry = json::read_value<Entry>(r.skip_value_text());
      out.erase(label);
      if (!entry.ok() || entry.value().width <= 0 || entry.value().height <= 0) continue;
      const Entry& e = entry.value();
      out.emplace(
          label,
          Saved{.size = {e.width, e.height}, .position = {e.x, e.y}, .maximized = e.maximized});
    }
    r.close('{');
    r.finish();
  } catch (const json::ReadFailure&) {
    out.clear();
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

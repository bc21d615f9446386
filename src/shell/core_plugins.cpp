// The shell's core plugins: "event", "window", "app", "webview" and "path".
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::detail {

using nlohmann::json;

// Rejects with one JSON string of the form "invalid args `key` for command `cmd`: detail". Every
// argument helper below uses it, so all bad arguments give the page the same shape.
void reject_arg(const PluginCall& call, std::string_view key, std::string_view detail) {
  call.reply.reject(
      fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, detail));
}

// Returns a pointer into call.args, or nullptr when args is not an object or lacks the key. It
// never rejects, so callers use it for optional arguments. The pointer stays valid only while
// call.args is unchanged.
const json* plugin_arg(const PluginCall& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

namespace {

// Same as plugin_arg, but a missing key rejects the call. For example, listen without "event" gets
// "invalid args `event` for command `listen`: command listen missing required key event".
const json* required_arg(const PluginCall& call, const char* key) {
  const json* v = plugin_arg(call, key);
  if (!v) {
    reject_arg(call, key, fmt::format("command {} missing required key {}", call.command, key));
  }
  return v;
}

}  // namespace

// A nullopt result means the call has already been rejected, so the caller only returns true.
// {"event": 5} is rejected with "invalid type: number, expected a string".
std::optional<std::string> string_arg(const PluginCall& call, const char* key) {
  const json* v = required_arg(call, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    reject_arg(call, key, fmt::format("invalid type: {}, expected a string", v->type_name()));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::int64_t> integer_arg(const PluginCall& call, const char* key) {
  const json* v = required_arg(call, key);
  if (!v) return std::nullopt;
  // Only integer JSON numbers pass (signed or unsigned); 3.0 is rejected as a non-integer number.
  if (!v->is_number_integer()) {
    reject_arg(call, key, fmt::format("invalid type: {}, expected an integer", v->type_name()));
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<bool> bool_arg(const PluginCall& call, const char* key) {
  const json* v = required_arg(call, key);
  if (!v) return std::nullopt;
  // No coercion: 0, 1 and "true" are all rejected.
  if (!v->is_boolean()) {
    reject_arg(call, key, fmt::format("invalid type: {}, expected a boolean", v->type_name()));
    return std::nullopt;
  }
  return v->get<bool>();
}

namespace {

// Sent as a bare JSON string, not in the invalid-args form.
constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    // Any other name returns false, and the shell answers "Command {cmd} not found".
    if (c != "listen" && c != "unlisten" && c != "emit" && c != "emit_to") return false;
    // All four commands need a valid event name, so it is checked before anything else. On failure
    // the call is already rejected, and true is returned to mark it as handled.
    auto event = string_arg(call, "event");
    if (!event) return true;
    if (!is_valid_event_name(*event)) {
      call.reply.reject(kBadEventName);
      return true;
    }
    EventHub& hub = call.app.impl().events;
    if (c == "listen" || c == "unlisten") {
      // eventId is required only for listen and unlisten. listen resolves with that same id, and
      // unlisten resolves with null.
      auto id = integer_arg(call, "eventId");
      if (!id) return true;
      if (c == "listen") {
        hub.listen(call.origin.window_label, *event, *id);
        call.reply.resolve(*id);
      } else {
        hub.unlisten(call.origin.window_label, *event, *id);
        call.reply.resolve(nullptr);
      }
      return true;
    }
    // The payload is optional; a missing one is sent as null. The value is copied out of the
    // arguments.
    const json* payload = plugin_arg(call, "payload");
    json value = payload ? *payload : json(nullptr);
    if (c == "emit") {
      call.app.emit(*event, value);
      call.reply.resolve(nullptr);
      return true;
    }
    // emit_to: the target is a label, or an object with one.
    const json* target = plugin_arg(call, "target");
    std::string label;
    if (target && target->is_string()) {
      label = target->get<std::string>();
    } else if (target && target->is_object() && target->contains("label") &&
               (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    } else {
      reject_arg(call, "target", "expected a window label");
      return true;
    }
    // The reply is null whatever emit_to does with the label; its outcome is not checked.
    call.app.emit_to(label, *event, value);
    call.reply.resolve(nullptr);
    return true;
  }
};

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  // Most commands act on one window. The monitor and cursor commands do not look at it, so an
  // unknown label fails only the commands that call need_window.
  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    if (c == "get_all_windows") {
      call.reply.resolve(call.app.window_labels());
      return true;
    }
    // The window acted on: "label" when given, else the caller's own.
    std::string label = call.origin.window_label;
    if (const json* l = plugin_arg(call, "label"); l && l->is_string()) {
      label = l->get<std::string>();
    }
    Window* w = call.app.window(label);
    // Rejects with "window not found: {label}" and returns false, so each branch skips its work. A
    // branch that does not call it never rejects for an unknown label.
    auto need_window = [&]() {
      if (!w) call.reply.reject(fmt::format("window not found: {}", label));
      return w != nullptr;
    };
    if (c == "hide") {
      if (need_window()) {
        w->hide();
        call.reply.resolve(nullptr);
      }
    } else if (c == "start_dragging") {
      if (need_window()) {
        w->start_dragging();
        call.reply.resolve(nullptr);
      }
    } else if (c == "internal_toggle_maximize") {
      if (need_window()) {
        // A window that is not resizable is left as it is, but the call still resolves with null.
        if (gtk_window_get_resizable(w->gtk_window())) w->toggle_maximize();
        call.reply.resolve(nullptr);
      }
    } else if (c == "is_visible") {
      if (need_window()) call.reply.resolve(w->is_visible());
    } else if (c == "is_maximized") {
      if (need_window()) call.reply.resolve(w->is_maximized());
    } else if (c == "is_minimized") {
      if (need_window()) call.reply.resolve(w->is_minimized());
    } else if (c == "is_focused") {
      if (need_window()) call.reply.resolve(w->is_focused());
    } else if (c == "is_decorated") {
      if (need_window()) call.reply.resolve(w->is_decorated());
    } else if (c == "title") {
      if (need_window()) call.reply.resolve(w->title());
    } else if (c == "scale_factor") {
      if (need_window()) call.reply.resolve(w->scale_factor());
    } else if (c == "inner_size") {
      if (need_window()) {
        Size s = w->size();
        call.reply.resolve(json{{"width", s.width}, {"height", s.height}});
      }
    } else if (c == "outer_position") {
      if (need_window()) {
        Point p = w->position();
        call.reply.resolve(json{{"x", p.x}, {"y", p.y}});
      }
    } else if (c == "inner_position") {
      if (need_window()) call.reply.resolve(inner_position(*w));
    } else if (c == "outer_size") {
      if (need_window()) call.reply.resolve(outer_size(*w));
    } else if (c == "is_always_on_top") {
      if (need_window()) call.reply.resolve(w->is_always_on_top());
    } else if (c == "is_fullscreen") {
      if (need_window()) call.reply.resolve(has_state(*w, GDK_WINDOW_STATE_FULLSCREEN));
    } else if (c == "is_resizable" || c == "is_maximizable") {
      // GTK offers maximizing exactly to resizable windows.
      if (need_window()) call.reply.resolve(gtk_window_get_resizable(w->gtk_window()) != 0);
    } else if (c == "is_minimizable") {
      // Always true once the window exists; minimizing is not checked.
      if (need_window()) call.reply.resolve(true);
    } else if (c == "is_closable") {
      if (need_window()) call.reply.resolve(gtk_window_get_deletable(w->gtk_window()) != 0);
    } else if (c == "is_enabled") {
      if (need_window()) {
        call.reply.resolve(gtk_widget_get_sensitive(GTK_WIDGET(w->gtk_window())) != 0);
      }
    } else if (c == "theme") {
      if (need_window()) call.reply.resolve(theme(*w));
    } else if (c == "current_monitor") {
      if (need_window()) call.reply.resolve(current_monitor(*w));
    } else if (c == "primary_monitor") {
      // Falls back to monitor 0 when the display names no primary monitor. The answer is null when
      // there is no display or no monitor.
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
      if (!m && display && gdk_display_get_n_monitors(display) > 0) {
        m = gdk_display_get_monitor(display, 0);
      }
      call.reply.resolve(m ? monitor_json(m) : json(nullptr));
    } else if (c == "available_monitors") {
      json all = json::array();
      // Without a default display the answer is an empty array, not an error.
      if (GdkDisplay* display = gdk_display_get_default()) {
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
          all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        }
      }
      call.reply.resolve(all);
    } else if (c == "monitor_from_point") {
      // x is checked before y, so a call missing both is rejected for x.
      auto x = number_arg(call, "x");
      if (!x) return true;
      auto y = number_arg(call, "y");
      if (!y) return true;
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* m = nullptr;
      for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* candidate = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(candidate, &area);
        int scale = gdk_monitor_get_scale_factor(candidate);
        // The point arrives in physical pixels and is divided by each monitor's own scale, so it
        // can be compared with geometry in GDK's logical units. For example, x=3000 on a scale-2
        // monitor gives 1500, which lies inside a monitor at x 0 with width 1920. The first match
        // wins; null when no monitor holds the point.
        double px = *x / scale;
        double py = *y / scale;
        if (px >= area.x && px < area.x + area.width && py >= area.y && py < area.y + area.height) {
          m = candidate;
          break;
        }
      }
      call.reply.resolve(m ? monitor_json(m) : json(nullptr));
    } else if (c == "cursor_position") {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      // Rejected when there is no display, seat or pointer device.
      if (!pointer) {
        call.reply.reject("no pointer device");
        return true;
      }
      int px = 0;
      int py = 0;
      GdkScreen* screen = nullptr;
      gdk_device_get_position(pointer, &screen, &px, &py);
      // The logical pointer position is multiplied by the scale of the monitor under it: (800,
      // 400) on a scale-2 monitor answers (1600, 800).
      int scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor_at_point(display, px, py));
      call.reply.resolve(json{{"x", px * scale}, {"y", py * scale}});
    } else {
      // Names not handled here return false, so the shell reports "not found". No reply has been
      // made on this path.
      return false;
    }
    return true;
  }

 private:
  // A number argument (integer or not); rejects the call when missing or not a number.
  static std::optional<double> number_arg(const PluginCall& call, const char* key) {
    const json* v = plugin_arg(call, key);
    if (!v || !v->is_number()) {
      reject_arg(call, key,
                 v ? fmt::format("invalid type: {}, expected a number", v->type_name())
                   : fmt::format("command {} missing required key {}", call.command, key));
      return std::nullopt;
    }
    return v->get<double>();
  }

  // False while the widget has no GdkWindow (not yet realized), and false when the state bit is
  // clear.
  static bool has_state(Window& w, GdkWindowState state) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    return gdk && (gdk_window_get_state(gdk) & state) != 0;
  }

  // Positions and sizes in physical pixels, as the page's window API reports them.
  static json inner_position(Window& w) {
    int x = 0;
    int y = 0;
    // (0, 0) when the widget is not realized. Otherwise the origin of the client area is scaled:
    // (100, 50) at scale 2 answers (200, 100).
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()))) {
      gdk_window_get_origin(gdk, &x, &y);
    }
    int scale = w.scale_factor();
    return json{{"x", x * scale}, {"y", y * scale}};
  }

  static json outer_size(Window& w) {
    int scale = w.scale_factor();
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()))) {
      GdkRectangle frame;
      // The frame extents include the decorations. Without a GdkWindow the answer falls back to
      // the window's size(), scaled the same way.
      gdk_window_get_frame_extents(gdk, &frame);
      return json{{"width", frame.width * scale}, {"height", frame.height * scale}};
    }
    Size s = w.size();
    return json{{"width", s.width * scale}, {"height", s.height * scale}};
  }

  static std::string theme(Window& w) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.gtk_window()));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    // g_object_get hands back a newly allocated copy of the theme name; owned holds it until the
    // function returns.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    GCharPtr owned(name);
    // Dark when the prefer-dark setting is on, or when the theme name ends in "-dark" (for example
    // "Adwaita-dark").
    bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
    return dark ? "dark" : "light";
  }

  static json monitor_json(GdkMonitor* m) {
    GdkRectangle area;
    GdkRectangle work;
    gdk_monitor_get_geometry(m, &area);
    gdk_monitor_get_workarea(m, &work);
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    // Geometry and work area are both scaled by this monitor's factor. The result looks like
    // {"position": {"x", "y"}, "size": {"width", "height"}, "name", "scaleFactor", "workArea":
    // {...}}.
    auto rect = [scale](const GdkRectangle& r) {
      return json{{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
                  {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
    };
    json out = rect(area);
    // The model string is used as the name, and null when GDK reports none.
    out["name"] = model ? json(model) : json(nullptr);
    out["scaleFactor"] = scale;
    out["workArea"] = rect(work);
    return out;
  }

  static json current_monitor(Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    GdkDisplay* display = gdk_display_get_default();
    // null when the window is not realized or there is no display.
    if (!gdk || !display) return nullptr;
    GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
    return m ? monitor_json(m) : json(nullptr);
  }
};

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  bool handle(PluginCall& call) override {
    const AppInfo& info = call.app.info();
    const std::string& c = call.command;
    if (c == "version") {
      call.reply.resolve(info.version);
    } else if (c == "name") {
      call.reply.resolve(info.name);
    } else if (c == "identifier") {
      call.reply.resolve(info.identifier);
    } else if (c == "shell_version") {
      // Reports the runtime WebKitGTK version numbers as "WebKitGTK major.minor.micro".
      call.reply.resolve(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                     webkit_get_minor_version(), webkit_get_micro_version()));
    } else if (c == "bundle_type") {
      // Only an AppImage announces itself; other installs are not told apart.
      const char* appimage = g_getenv("APPIMAGE");
      // "appimage" only when APPIMAGE is set and non-empty; otherwise null.
      call.reply.resolve(appimage && *appimage ? json("appimage") : json(nullptr));
    } else if (c == "register_listener" || c == "remove_listener") {
      // The application-level events that pages may listen to through this do not occur on
      // this desktop (mobile back-button and the like): accepted, never fired.
      if (string_arg(call, "event")) call.reply.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
};

// "webview": the four reading commands. Each window holds one web view filling it.
class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }

  bool handle(PluginCall& call) override {
    const std::string& c = call.command;
    if (c == "get_all_webviews") {
      json all = json::array();
      // One entry per window. Each window holds one web view, so the window label is used both as
      // the web view label and as the window label.
      for (const auto& label : call.app.window_labels()) {
        all.push_back(json{{"label", label}, {"windowLabel", label}});
      }
      call.reply.resolve(all);
      return true;
    }
    // Unknown names return false before any label lookup, so they never get "webview not found".
    if (c != "webview_position" && c != "webview_size" && c != "internal_toggle_devtools") {
      return false;
    }
    std::string label = call.origin.window_label;
    if (const json* l = plugin_arg(call, "label"); l && l->is_string()) {
      label = l->get<std::string>();
    }
    Window* w = call.app.window(label);
    if (!w) {
      call.reply.reject(fmt::format("webview not found: {}", label));
    } else if (c == "webview_position") {
      // Below the window's menu bar, when it has one.
      int x = 0;
      int y = 0;
      // Translates the web view's origin into window coordinates, which gives its offset below a
      // menu bar. For example, a 30-pixel menu bar at scale 2 answers y 60.
      gtk_widget_translate_coordinates(GTK_WIDGET(w->web_view()), GTK_WIDGET(w->gtk_window()), 0, 0,
                                       &x, &y);
      int scale = w->scale_factor();
      call.reply.resolve(json{{"x", x * scale}, {"y", y * scale}});
    } else if (c == "webview_size") {
      GtkAllocation a;
      // The allocation is in logical units and is scaled like the other sizes.
      gtk_widget_get_allocation(GTK_WIDGET(w->web_view()), &a);
      int scale = w->scale_factor();
      call.reply.resolve(json{{"width", a.width * scale}, {"height", a.height * scale}});
    } else {
      // internal_toggle_devtools is always rejected once its web view is found.
      call.reply.reject("developer tools are disabled in this build");
    }
    return true;
  }
};

// "path": pure path operations and the standard folders.
class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }

  bool handle(PluginCall& call) override {
    namespace fs = std::filesystem;
    const std::string& c = call.command;
    if (c == "join" || c == "resolve") {
      auto parts = paths_arg(call);
      if (!parts) return true;
      // join starts from an empty path, resolve from the current directory. With operator/=, an
      // absolute part replaces everything before it: join ["a", "/b", "c"] gives "/b/c". resolve
      // ["x", "../y"] in /home/u gives "/home/u/y". An empty list joins to "".
      fs::path out = c == "resolve" ? fs::current_path() : fs::path();
      for (const auto& p : *parts) out /= p;
      if (c == "resolve") out = out.lexically_normal();
      call.reply.resolve(out.string());
      return true;
    }
    if (c == "resolve_directory") {
      resolve_directory(call);
      return true;
    }
    // The remaining commands all need a string "path".
    if (c != "basename" && c != "dirname" && c != "extname" && c != "is_absolute" &&
        c != "normalize") {
      return false;
    }
    auto text = string_arg(call, "path");
    if (!text) return true;
    fs::path p(*text);
    if (c == "is_absolute") {
      call.reply.resolve(p.is_absolute());
    } else if (c == "normalize") {
      // lexically_normal turns "a/./b/../c" into "a/c". It would leave "" empty, so an empty path
      // is mapped to "." separately.
      call.reply.resolve(text->empty() ? std::string(".") : p.lexically_normal().string());
    } else if (c == "dirname") {
      fs::path trimmed = trim_trailing_separators(p);
      // A trailing slash is trimmed first, so "a/b/" answers "a". "file" has no parent and "/" is
      // its own root, so both are rejected; "/a" answers "/".
      if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) {
        call.reply.reject("Path does not have a parent");
      } else {
        call.reply.resolve(trimmed.parent_path().string());
      }
    } else if (c == "basename") {
      std::string base = trim_trailing_separators(p).filename().string();
      // "a/b.txt/" gives "b.txt". An empty name or ".." is rejected, while "." passes.
      if (base.empty() || base == "..") {
        call.reply.reject("Could not get file name");
        return true;
      }
      if (const json* ext = plugin_arg(call, "ext"); ext && ext->is_string()) {
        std::string suffix = ext->get<std::string>();
        // The suffix is compared with a leading dot, so "txt" and ".txt" both strip "b.txt" to
        // "b". The name must be longer than the suffix, so ".txt" itself stays ".txt".
        if (!suffix.empty() && suffix[0] != '.') suffix.insert(0, ".");
        if (base.size() > suffix.size() && base.ends_with(suffix)) {
          base.resize(base.size() - suffix.size());
        }
      }
      call.reply.resolve(base);
    } else {  // extname
      std::string ext = trim_trailing_separators(p).extension().string();
      if (ext.empty()) {
        call.reply.reject("Could not get extension");
      } else {
        // extension() gives ".gz" for "a.tar.gz", and the dot is dropped to answer "gz". ".bashrc"
        // has no extension and is rejected.
        call.reply.resolve(ext.substr(1));
      }
    }
    return true;
  }

 private:
  static std::filesystem::path trim_trailing_separators(std::filesystem::path p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }

  static std::optional<std::vector<std::string>> paths_arg(const PluginCall& call) {
    const json* v = plugin_arg(call, "paths");
    if (!v || !v->is_array()) {
      reject_arg(call, "paths",
                 v ? fmt::format("invalid type: {}, expected a sequence", v->type_name())
                   : fmt::format("command {} missing required key paths", call.command));
      return std::nullopt;
    }
    std::vector<std::string> out;
    // Every element must be a string; the first one that is not rejects the whole call. An empty
    // array is accepted.
    for (const auto& item : *v) {
      if (!item.is_string()) {
        reject_arg(call, "paths",
                   fmt::format("invalid type: {}, expected a string", item.type_name()));
        return std::nullopt;
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // The folders by the numbers the page's path API uses (1 Audio ... 24), or by name.
  static void resolve_directory(const PluginCall& call) {
    namespace fs = std::filesystem;
    static const char* const kNames[] = {
        nullptr,    "Audio",      "Cache",   "Config",       "Data",     "LocalData",
        "Document", "Download",   "Picture", "Public",       "Video",    "Resource",
        "Temp",     "AppConfig",  "AppData", "AppLocalData", "AppCache", "AppLog",
        "Desktop",  "Executable", "Font",    "Home",         "Runtime",  "Template"};
    const json* d = plugin_arg(call, "directory");
    std::string name;
    // An integer n with 1 <= n < 24 picks kNames[n]: 2 gives "Cache". Zero, negative numbers,
    // larger numbers and other types leave the name empty, and the call is rejected as an unknown
    // variant below.
    if (d && d->is_number_integer()) {
      auto n = d->get<std::int64_t>();
      if (n >= 1 && n < static_cast<std::int64_t>(std::size(kNames))) name = kNames[n];
    } else if (d && d->is_string()) {
      name = d->get<std::string>();
    }
    auto special = [](GUserDirectory dir) -> std::optional<fs::path> {
      const char* p = g_get_user_special_dir(dir);
      // g_get_user_special_dir returns NULL for a folder that is not configured. That becomes
      // nullopt and is rejected as "the {name} folder is not set".
      return p ? std::optional<fs::path>(p) : std::nullopt;
    };
    const std::string id = call.app.info().identifier;
    std::optional<fs::path> base;
    if (name == "Audio")
      base = special(G_USER_DIRECTORY_MUSIC);
    else if (name == "Cache")
      base = fs::path(g_get_user_cache_dir());
    else if (name == "Config")
      base = fs::path(g_get_user_config_dir());
    else if (name == "Data" || name == "LocalData")
      base = fs::path(g_get_user_data_dir());
    else if (name == "Document")
      base = special(G_USER_DIRECTORY_DOCUMENTS);
    else if (name == "Download")
      base = special(G_USER_DIRECTORY_DOWNLOAD);
    else if (name == "Picture")
      base = special(G_USER_DIRECTORY_PICTURES);
    else if (name == "Public")
      base = special(G_USER_DIRECTORY_PUBLIC_SHARE);
    else if (name == "Video")
      base = special(G_USER_DIRECTORY_VIDEOS);
    else if (name == "Desktop")
      base = special(G_USER_DIRECTORY_DESKTOP);
    else if (name == "Template")
      base = special(G_USER_DIRECTORY_TEMPLATES);
    else if (name == "Temp")
      base = fs::path(g_get_tmp_dir());
    else if (name == "Home")
      base = fs::path(g_get_home_dir());
    else if (name == "Runtime")
      base = fs::path(g_get_user_runtime_dir());
    else if (name == "Font")
      base = fs::path(g_get_user_data_dir()) / "fonts";
    else if (name == "AppConfig")
      base = fs::path(g_get_user_config_dir()) / id;
    else if (name == "AppData" || name == "AppLocalData")
      base = call.app.data_dir();
    else if (name == "AppCache")
      base = fs::path(g_get_user_cache_dir()) / id;
    else if (name == "AppLog")
      base = call.app.data_dir() / "logs";
    else if (name == "Executable" || name == "Resource") {
      // When the executable's own path cannot be found, base stays unset and the call is rejected
      // below.
      if (auto exe = mk::fs::own_executable()) base = exe->parent_path();
    } else {
      reject_arg(call, "directory", "unknown variant, expected a base directory");
      return;
    }
    // Rejected both when no folder was found and when it resolved to an empty path.
    if (!base || base->empty()) {
      call.reply.reject(fmt::format("unknown path: the {} folder is not set", name));
      return;
    }
    // A sub-path is appended only when it is a non-empty string: AppLog with "x.log" gives
    // data_dir/logs/x.log. An absolute sub-path replaces the folder entirely, through operator/=.
    if (const json* p = plugin_arg(call, "path");
        p && p->is_string() && !p->get<std::string>().empty()) {
      *base /= p->get<std::string>();
    }
    call.reply.resolve(base->string());
  }
};

}  // namespace

// Each factory returns a new instance; the plugins keep no state of their own.
std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppPlugin>(); }
std::unique_ptr<Plugin> make_webview_plugin() { return std::make_unique<WebviewPlugin>(); }
std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace mk::shell::detail

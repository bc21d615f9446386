// shell/app_impl.hpp: what the shell's own units share (application, windows, core plugins).
// Internal: not for the rest of the program. Main thread only, except where noted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shell/application.hpp"
#include "shell/gobject.hpp"
#include "shell/plugin.hpp"

namespace mk::shell {

class Automation;

namespace detail {

class SessionWatch;

// What the page posted, copied out of the WebKit signal.
struct PageMessage {
  std::string cmd;
  std::string token;
  std::optional<std::string> args_text;  // serialized JSON
  std::optional<std::string> bytes_base64;
  std::string url;  // the view's address when the message arrived
  Reply reply;
};

struct WindowImpl {
  WindowImpl(Application& a, std::string l) : app(a), label(std::move(l)) {}
  ~WindowImpl();
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  Application& app;
  std::string label;
  Window* owner = nullptr;
  GtkWidget* window = nullptr;              // our reference, taken with ref_sink
  WebKitWebView* view = nullptr;            // our reference, taken with ref_sink
  WebKitUserContentManager* ucm = nullptr;  // our reference
  GtkWidget* box = nullptr;                 // holds the menu bar, if any, and the view
  GtkWidget* menu_bar = nullptr;            // owned by the box
  std::string token;                        // marks the bridge's own posts
  Size last_size;
  Point last_position;
  bool has_geometry = false;
  bool focused = false;
  bool destroyed = false;
  // Visibility and focus for readers off the main thread, kept by "notify::visible" and
  // "notify::is-active" (the properties `Window::is_visible` / `is_focused` read).
  std::shared_ptr<WindowFlags> flags = std::make_shared<WindowFlags>();
};

// Which page listens to which event: filled by "plugin:event|listen"/"unlisten", cleared when a
// window's page is replaced or the window is gone.
class EventHub {
 public:
  void listen(const std::string& label, const std::string& event, std::int64_t id) {
    by_label_[label][event].insert(id);
  }
  void unlisten(const std::string& label, const std::string& event, std::int64_t id) {
    auto it = by_label_.find(label);
    if (it == by_label_.end()) return;
    auto ev = it->second.find(event);
    if (ev == it->second.end()) return;
    ev->second.erase(id);
    if (ev->second.empty()) it->second.erase(ev);
  }
  void forget(const std::string& label) { by_label_.erase(label); }
  bool listens(const std::string& label, const std::string& event) const {
    auto it = by_label_.find(label);
    return it != by_label_.end() && it->second.count(event) != 0;
  }

 private:
  std::unordered_map<std::string, std::unordered_map<std::string, std::set<std::int64_t>>>
      by_label_;
};

// The resources that pages hold by id ("rid"): images and menus with their items. Freed by
// "plugin:resources|close"; the rest live until the process ends.
struct ImageResource {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

struct MenuResource {
  std::string kind;        // "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined"
  std::string predefined;  // Predefined: which ("Separator", "Copy", "Quit", ...)
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  nlohmann::json icon;              // as the page gave it; null: none
  std::vector<std::int64_t> items;  // rids of the entries of a menu or submenu
};

class ResourceTable {
 public:
  using Resource = std::variant<ImageResource, MenuResource>;

  std::int64_t add(Resource resource) {
    std::int64_t rid = next_rid_++;
    resources_.emplace(rid, std::move(resource));
    return rid;
  }
  template <class T>
  T* get(std::int64_t rid) {
    auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : std::get_if<T>(&it->second);
  }
  bool close(std::int64_t rid) { return resources_.erase(rid) != 0; }

 private:
  std::int64_t next_rid_ = 1;
  std::unordered_map<std::int64_t, Resource> resources_;
};

// Reading a plugin call's arguments. Each refuses the call in the dispatcher's words ("invalid
// args `{key}` for command `{command}`: ...") and returns nothing when the argument is missing or
// of the wrong kind.
const nlohmann::json* plugin_arg(const PluginCall& call, const char* key);
void reject_arg(const PluginCall& call, std::string_view key, std::string_view detail);
std::optional<std::string> string_arg(const PluginCall& call, const char* key);
std::optional<std::int64_t> integer_arg(const PluginCall& call, const char* key);
std::optional<bool> bool_arg(const PluginCall& call, const char* key);

// Puts `bar` (a GtkMenuBar; the window takes it) above the window's page in place of the one
// there, or removes the bar when `bar` is null.
void set_menu_bar(WindowImpl& window, GtkWidget* bar);

// Letters, digits, "-", "/", ":" and "_", at least one.
bool is_valid_label(std::string_view label);
// A GDK monitor's whole area scaled to physical pixels.
MonitorInfo monitor_info(GdkMonitor* monitor);
// The same rule for event names.
bool is_valid_event_name(std::string_view name);

// Builds the window and its web view (window.cpp). Does not show it. With `related`, the page
// runs in that view's web process; the window keeps its own content manager (bridge, token,
// handlers) and settings all the same.
Result<std::unique_ptr<Window>> build_window(Application& app, const WindowConfig& config,
                                             WebKitWebContext* context, WebKitWebView* related);

std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_window_plugin();
std::unique_ptr<Plugin> make_app_plugin();
std::unique_ptr<Plugin> make_webview_plugin();
std::unique_ptr<Plugin> make_path_plugin();
std::unique_ptr<Plugin> make_image_plugin();
std::unique_ptr<Plugin> make_menu_plugin();
std::unique_ptr<Plugin> make_tray_plugin();
std::unique_ptr<Plugin> make_resources_plugin();

}  // namespace detail

struct Application::Impl {
  explicit Impl(Application& a);
  ~Impl();

  Application& app;
  GObjectPtr<WebKitWebContext> context;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  RunEventHandler on_run_event;
  GMainLoop* loop = nullptr;
  bool started = false;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  detail::EventHub events;
  detail::ResourceTable resources;
  std::unique_ptr<Automation> automation;
  std::unique_ptr<detail::SessionWatch> session;
  guint signal_sources[2] = {0, 0};

  // A paced event stream of one window, with the timer that sends what waits when it is due.
  struct PacedStream {
    explicit PacedStream(EventPacing pacing) : pacer(std::move(pacing)) {}
    EventPacer pacer;
    guint timer = 0;
  };
  // By window label, then event name. Main thread.
  std::map<std::string, std::map<std::string, PacedStream, std::less<>>, std::less<>> paced;

  // Called by the windows (window.cpp).
  void window_event(Window& window, WindowEvent& event);
  void window_destroyed(Window& window);
  void page_message(Window& window, detail::PageMessage message);
  bool navigation(Window& window, const std::string& url, NavigationKind kind);
  void page_replaced(Window& window);
  // The window became visible: the paced streams' waiting payloads go at once.
  void window_shown(Window& window);

  // Events: to one window (label) or to all (nullopt). The payload is serialized JSON.
  void deliver(const std::optional<std::string>& label, const std::string& event,
               const std::string& payload_text);
  // One event into one window's page.
  void send_event(Window& window, const std::string& event, const std::string& payload_text);
  // A paced event for one window: sent, or kept and its timer armed.
  void pace(Window& window, const std::string& event, const EventPacing& pacing,
            nlohmann::ordered_json payload);
  void arm_pace_timer(const std::string& label, const std::string& event, PacedStream& stream,
                      bool shown);
  void forget_paced(const std::string& label);
  // An exit or restart request: ExitRequested, then (unless vetoed) Exit and the end of the loop.
  void exit_requested(int code, bool restart);
  void exit_from_outside(ExitCause cause);
  void serve_asset(WebKitURISchemeRequest* request);
};

}  // namespace mk::shell

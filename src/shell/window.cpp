#include "shell/window.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "shell/app_impl.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";

using detail::WindowImpl;

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  std::optional<std::string> out;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value && jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    if (text) out = std::string(text.get());
  }
  if (value) g_object_unref(value);
  return out;
}

// The answer channel of one post. Only WebKit's reply object is held (used and released on the
// main thread); the answer travels back as the text of the reply's message, which WebKit hands to
// the page as a plain string. A reply value would have to be made in the script context that
// WebKit itself converts it with, and WebKit releases that context after a few seconds of disuse
// and makes a new one: a value made in a context kept past that, or in one of our own, mixes two
// engines' strings and tears the engine down when the context goes.
Reply make_web_reply(WebKitScriptMessageReply* reply) {
  std::shared_ptr<WebKitScriptMessageReply> holder(
      webkit_script_message_reply_ref(reply), [](WebKitScriptMessageReply* r) {
        // Unanswered, WebKit answers it itself, on the main thread.
        if (is_main_thread()) {
          webkit_script_message_reply_unref(r);
        } else {
          run_on_main([r] { webkit_script_message_reply_unref(r); });
        }
      });
  return Reply::to_text_function([holder](bool ok, std::string json) {
    // Serialized on the answering thread (by `Reply`, keys in the value's own order, or already
    // text); only the hand-over runs on the main thread.
    std::string text = detail::reply_envelope(ok, json);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      // WebKit drops a message that is not UTF-8; only a string's bytes can be at fault.
      GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
      text = valid.get();
    }
    run_on_main([holder, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(holder.get(), text.c_str());
    });
  });
}

// A post to the handler that every frame's page world sees: never a call of the bridge, which
// posts from its own world. Refused as an unknown command.
gboolean on_page_world_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  std::string cmd;
  if (jsc_value_is_object(value)) cmd = string_property(value, "cmd").value_or("");
  MK_LOG_DEBUG(kLog, "shell: refused a direct post of {} in window {}", cmd, w->label);
  std::string text = detail::reply_envelope(
      false, nlohmann::json(command_not_found_text(cmd))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Answered inside WebKit's signal, while the value's context is still the one WebKit reads the
  // answer with.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  detail::PageMessage message{.reply = make_web_reply(reply)};
  if (jsc_value_is_object(value)) {
    message.cmd = string_property(value, "cmd").value_or("");
    message.token = string_property(value, "token").value_or("");
    message.args_text = string_property(value, "args");
    message.bytes_base64 = string_property(value, "bytes");
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  message.url = uri ? uri : "";
  // Handled outside WebKit's signal, so that a command never runs re-entrantly inside it.
  run_on_main([&app = w->app, label = w->label, message = std::move(message)]() mutable {
    if (Window* window = app.window(label)) {
      app.impl().page_message(*window, std::move(message));
    }
  });
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->owner->close();
  return TRUE;  // the window is destroyed by close() unless a handler vetoed
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (w->destroyed) return;
  w->destroyed = true;
  w->flags->visible.store(false);
  w->flags->focused.store(false);
  w->app.untrack_window_flags(w->label, w->flags.get());
  w->app.impl().window_destroyed(*w->owner);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  Point position;
  Size size;
  gtk_window_get_position(GTK_WINDOW(widget), &position.x, &position.y);
  gtk_window_get_size(GTK_WINDOW(widget), &size.width, &size.height);
  bool first = !w->has_geometry;
  bool moved = first || position != w->last_position;
  bool resized = first || size != w->last_size;
  w->has_geometry = true;
  w->last_position = position;
  w->last_size = size;
  if (resized) {
    WindowEvent event{.kind = WindowEventKind::Resized, .size = size};
    w->app.impl().window_event(*w->owner, event);
  }
  if (moved && !w->destroyed) {
    WindowEvent event{.kind = WindowEventKind::Moved, .position = position};
    w->app.impl().window_event(*w->owner, event);
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  bool focused = focus->in != 0;
  if (focused == w->focused) return FALSE;
  w->focused = focused;
  WindowEvent event{.kind = WindowEventKind::Focused, .focused = focused};
  w->app.impl().window_event(*w->owner, event);
  return FALSE;
}

void on_visible_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  const bool visible = !w->destroyed && gtk_widget_get_visible(w->window);
  const bool was = w->flags->visible.exchange(visible);
  if (visible && !was) w->app.impl().window_shown(*w->owner);
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->flags->focused.store(!w->destroyed && gtk_window_is_active(GTK_WINDOW(w->window)));
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  WindowEvent event{.kind = WindowEventKind::ScaleFactorChanged,
                    .scale_factor = gtk_widget_get_scale_factor(w->window)};
  w->app.impl().window_event(*w->owner, event);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // New-window requests are decided in "create"; responses take WebKit's default.
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  if (w->app.impl().navigation(*w->owner, url, NavigationKind::Navigation)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  w->app.impl().navigation(*w->owner, uri ? uri : "", NavigationKind::NewWindow);
  return nullptr;  // pages never open windows of their own
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (load_event == WEBKIT_LOAD_COMMITTED) w->app.impl().page_replaced(*w->owner);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  MK_LOG_WARN(kLog, "shell: the page process of window {} ended (reason {})", w->label,
              static_cast<int>(reason));
}

}  // namespace

namespace detail {

WindowImpl::~WindowImpl() {
  // Disconnect first, so that no handler runs on a half-destroyed object.
  if (ucm) {
    g_signal_handlers_disconnect_by_data(ucm, this);
    g_object_unref(ucm);
  }
  if (view) {
    g_signal_handlers_disconnect_by_data(view, this);
  }
  if (window) {
    g_signal_handlers_disconnect_by_data(window, this);
    if (!destroyed) gtk_widget_destroy(window);
    g_object_unref(window);
  }
  if (view) g_object_unref(view);
}

void set_menu_bar(WindowImpl& w, GtkWidget* bar) {
  MK_ASSERT_MAIN_THREAD();
  if (w.destroyed || w.box == nullptr) {
    if (bar != nullptr) {
      g_object_ref_sink(bar);  // a floating widget that nobody will hold
      g_object_unref(bar);
    }
    return;
  }
  // An open menu is closed while its bar is still in the window: closed later, as the bar goes,
  // GTK looks for the window it has just left.
  auto close_menus =
      +[](GtkWidget*, gpointer shell) { gtk_menu_shell_cancel(GTK_MENU_SHELL(shell)); };
  if (GtkWidget* old = std::exchange(w.menu_bar, nullptr)) {
    close_menus(nullptr, old);
    gtk_widget_destroy(old);
  }
  if (bar == nullptr) return;
  w.menu_bar = bar;
  gtk_box_pack_start(GTK_BOX(w.box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  g_signal_connect_object(w.window, "destroy", G_CALLBACK(close_menus), bar, GConnectFlags{});
}

bool is_valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{.position = {area.x * scale, area.y * scale},
                     .size = {area.width * scale, area.height * scale},
                     .scale_factor = static_cast<double>(scale)};
}

bool is_valid_event_name(std::string_view name) { return is_valid_label(name); }

Result<std::unique_ptr<Window>> build_window(Application& app, const WindowConfig& config,
                                             WebKitWebContext* context, WebKitWebView* related) {
  MK_ASSERT_MAIN_THREAD();
  if (!is_valid_label(config.label)) {
    return AppError::internal(fmt::format(
        "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`: {}",
        debug_quote(config.label)));
  }
  auto impl = std::make_unique<WindowImpl>(app, config.label);
  WindowImpl* w = impl.get();
  std::unique_ptr<Window> window(new Window(std::move(impl)));
  w->owner = window.get();
  w->token = random_token();

  w->ucm = webkit_user_content_manager_new();
  // The bridge's handler exists in the bridge's world only, which page scripts cannot enter.
  std::string bridge_signal =
      fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
  g_signal_connect(w->ucm, bridge_signal.c_str(), G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kBridgeHandlerName,
                                                                         kBridgeWorldName);
  std::string page_signal =
      fmt::format("script-message-with-reply-received::{}", kMessageHandlerName);
  g_signal_connect(w->ucm, page_signal.c_str(), G_CALLBACK(on_page_world_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      w->ucm, kMessageHandlerName, nullptr);
  std::string bridge = bridge_script(w->token);
  WebKitUserScript* bridge_user_script = webkit_user_script_new_for_world(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, bridge_user_script);
  webkit_user_script_unref(bridge_user_script);
  std::string page = page_script(config.label);
  WebKitUserScript* page_user_script =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, page_user_script);
  webkit_user_script_unref(page_user_script);

  // A related view shares the web process of `related` (one process for all the program's
  // pages); the content manager and the settings given here stay this window's own.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", w->ucm, "related-view", related,
                                         nullptr));
  g_object_ref_sink(w->view);  // ours too: the handlers are disconnected after the window died
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // window.open reaches "create", where the navigation policy sees it (and may open the address
  // outside); the shell itself never opens a window for a page.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (const char* automation = g_getenv("MK_TEST_AUTOMATION");
      automation && std::string_view(automation) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(w->window);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, config.title.c_str());
  const WindowIcon& icon = app.default_icon();
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // The pixbuf borrows the pixels; the application keeps them for its whole life.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(gw, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_window_set_default_size(gw, config.size.width, config.size.height);
  if (config.min_size.width > 0 || config.min_size.height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_size.width;
    hints.min_height = config.min_size.height;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gw, config.resizable);
  // GTK fixes a window that cannot be resized at its size request, which the web view's natural
  // height (200) would decide; the configured size must.
  if (!config.resizable)
    gtk_widget_set_size_request(w->window, config.size.width, config.size.height);
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
  gtk_window_set_focus_on_map(gw, config.focus);
  if (config.position) {
    gtk_window_move(gw, config.position->x, config.position->y);
  } else if (config.center) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(w->window, visual);
    }
    gtk_widget_set_app_paintable(w->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  // A box, so that a menu bar can go above the page.
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_widget_show(w->box);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale), w);
  g_signal_connect(w->window, "notify::visible", G_CALLBACK(on_visible_changed), w);
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  return window;
}

}  // namespace detail

Window::Window(std::unique_ptr<detail::WindowImpl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->label; }
GtkWindow* Window::gtk_window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* Window::web_view() const { return impl_->view; }

void Window::show() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(gtk_window());
}

void Window::hide() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  gtk_widget_hide(impl_->window);
}

void Window::focus() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(gtk_window());
  gtk_window_present(gtk_window());
}

void Window::minimize() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  gtk_widget_show(impl_->window);
  gtk_window_iconify(gtk_window());
}

void Window::unminimize() {
  MK_ASSERT_MAIN_THREAD();
  if (!impl_->destroyed) gtk_window_deiconify(gtk_window());
}

void Window::toggle_maximize() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  if (is_maximized()) {
    gtk_window_unmaximize(gtk_window());
  } else {
    gtk_window_maximize(gtk_window());
  }
}

void Window::start_dragging() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk_window(), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void Window::close() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  WindowEvent event{.kind = WindowEventKind::CloseRequested};
  impl_->app.impl().window_event(*this, event);
  if (!event.close_prevented) destroy();
}

void Window::destroy() {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  gtk_widget_destroy(impl_->window);  // "destroy" reports it and frees the label
}

bool Window::is_visible() const {
  MK_ASSERT_MAIN_THREAD();
  return !impl_->destroyed && gtk_widget_get_visible(impl_->window);
}

namespace {
GdkWindowState gdk_state(const detail::WindowImpl& w) {
  GdkWindow* gdk = w.destroyed ? nullptr : gtk_widget_get_window(w.window);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}
}  // namespace

bool Window::is_minimized() const {
  MK_ASSERT_MAIN_THREAD();
  return (gdk_state(*impl_) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool Window::is_maximized() const {
  MK_ASSERT_MAIN_THREAD();
  return !impl_->destroyed && gtk_window_is_maximized(gtk_window());
}

bool Window::is_focused() const {
  MK_ASSERT_MAIN_THREAD();
  return !impl_->destroyed && gtk_window_is_active(gtk_window());
}

bool Window::is_decorated() const {
  MK_ASSERT_MAIN_THREAD();
  return !impl_->destroyed && gtk_window_get_decorated(gtk_window());
}

bool Window::is_always_on_top() const {
  MK_ASSERT_MAIN_THREAD();
  return (gdk_state(*impl_) & GDK_WINDOW_STATE_ABOVE) != 0;
}

Point Window::position() const {
  MK_ASSERT_MAIN_THREAD();
  Point p;
  if (!impl_->destroyed) gtk_window_get_position(gtk_window(), &p.x, &p.y);
  return p;
}

Size Window::size() const {
  MK_ASSERT_MAIN_THREAD();
  Size s;
  if (!impl_->destroyed) gtk_window_get_size(gtk_window(), &s.width, &s.height);
  return s;
}

int Window::scale_factor() const {
  MK_ASSERT_MAIN_THREAD();
  return impl_->destroyed ? 1 : gtk_widget_get_scale_factor(impl_->window);
}

std::string Window::title() const {
  MK_ASSERT_MAIN_THREAD();
  const char* t = impl_->destroyed ? nullptr : gtk_window_get_title(gtk_window());
  return t ? t : "";
}

namespace {
// GTK keeps a move of a hidden window for its next show; the window system gets it at once too,
// so that reads in between agree.
void move_window(detail::WindowImpl& w, int x, int y) {
  gtk_window_move(GTK_WINDOW(w.window), x, y);
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk && !gtk_widget_get_mapped(w.window)) gdk_window_move(gdk, x, y);
}
}  // namespace

void Window::set_position(Point position) {
  MK_ASSERT_MAIN_THREAD();
  if (!impl_->destroyed) move_window(*impl_, position.x, position.y);
}

std::optional<Point> Window::outer_position_physical() const {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return std::nullopt;
  Point p;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (gdk && !gtk_widget_get_mapped(impl_->window)) {
    // Hidden: GTK would answer a place it computes afresh; where it shows again is where the
    // window system has it.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    p = {frame.x, frame.y};
  } else {
    // The frame's corner once mapped, the requested place before the first show.
    gtk_window_get_position(gtk_window(), &p.x, &p.y);
  }
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  return Point{p.x * scale, p.y * scale};
}

std::optional<Size> Window::outer_size_physical() const {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return std::nullopt;
  Size s;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (gdk && gtk_widget_get_mapped(impl_->window)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    s = {frame.width, frame.height};
  } else {
    gtk_window_get_size(gtk_window(), &s.width, &s.height);
  }
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  return Size{s.width * scale, s.height * scale};
}

std::optional<MonitorInfo> Window::current_monitor() const {
  MK_ASSERT_MAIN_THREAD();
  GdkWindow* gdk = impl_->destroyed ? nullptr : gtk_widget_get_window(impl_->window);
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return std::nullopt;
  return detail::monitor_info(monitor);
}

void Window::set_position_physical(Point position) {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  move_window(*impl_, position.x / scale, position.y / scale);
}

void Window::set_size(Size size) {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed || size.width <= 0 || size.height <= 0) return;
  if (!gtk_window_get_resizable(gtk_window())) {
    gtk_widget_set_size_request(impl_->window, size.width, size.height);
  }
  gtk_window_resize(gtk_window(), size.width, size.height);
}

void Window::set_min_size(Size size) {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->destroyed) return;
  GdkGeometry hints{};
  hints.min_width = size.width;
  hints.min_height = size.height;
  gtk_window_set_geometry_hints(gtk_window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void Window::set_always_on_top(bool on_top) {
  MK_ASSERT_MAIN_THREAD();
  if (!impl_->destroyed) gtk_window_set_keep_above(gtk_window(), on_top);
}

void Window::set_decorations(bool decorated) {
  MK_ASSERT_MAIN_THREAD();
  if (!impl_->destroyed) gtk_window_set_decorated(gtk_window(), decorated);
}

void Window::set_title(std::string_view title) {
  MK_ASSERT_MAIN_THREAD();
  if (!impl_->destroyed) gtk_window_set_title(gtk_window(), std::string(title).c_str());
}

void Window::navigate(std::string_view url) {
  MK_ASSERT_MAIN_THREAD();
  if (!impl_->destroyed) webkit_web_view_load_uri(impl_->view, page_url(url).c_str());
}

std::string Window::url() const {
  MK_ASSERT_MAIN_THREAD();
  const char* uri = impl_->destroyed ? nullptr : webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

}  // namespace mk::shell

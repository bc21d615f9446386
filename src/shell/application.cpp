/*
 * Runs the desktop shell. `create` initialises GTK, builds one WebKit context that serves the page
 * scheme, registers the core plugins and installs the SIGTERM, SIGINT and session-end handlers.
 * `start` creates the configured windows and runs setup, and `run` enters the GLib main loop and,
 * after a restart request, replaces the process with a fresh copy of the program. A page message
 * is accepted only with the window's token and an own-scheme address, then routed to a plugin
 * ("plugin:name|command") or to the command sink. Events emitted from any thread are serialized,
 * moved to the main thread and sent to each window whose page listens, through a pacer where one
 * is configured.
 */
#include "shell/application.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "rt/thread.hpp"
#include "shell/app_impl.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/session.hpp"

namespace mk::shell {
namespace {

// The log target for every message of this file.
constexpr std::string_view kLog = "mirekoda_recorder::shell";

// Set only after GTK initialised, so a `create` that failed before that point may be tried again.
bool g_created = false;  // main thread

// Drops `run_guarded`'s result. Callers that must know whether the callback threw call
// `run_guarded` directly.
void guarded(std::string_view what, const std::function<void()>& fn) { rt::run_guarded(what, fn); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Application::Impl*>(data)->serve_asset(request);
}

// Continuing keeps the source installed, so later signals also reach `exit_from_outside`. The pair
// is freed by `free_signal_data` when the source is removed.
gboolean on_unix_signal(gpointer data) {
  auto* pair = static_cast<std::pair<Application::Impl*, ExitCause>*>(data);
  pair->first->exit_from_outside(pair->second);
  return G_SOURCE_CONTINUE;
}

void free_signal_data(gpointer data) {
  delete static_cast<std::pair<Application::Impl*, ExitCause>*>(data);
}

// Compact output (indent -1). Invalid UTF-8 is replaced instead of making `dump` throw.
std::string serialize(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every byte of equal-length strings is compared, so the time taken does not depend on where the
// first difference lies. Only a length mismatch returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// /proc/self/cmdline holds each argument followed by a NUL. For example, "app\0--x\0" yields
// {"app", "--x"}. Bytes after the last NUL are not kept.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation

Application::Impl::Impl(Application& a) : app(a) {}
Application::Impl::~Impl() = default;

// Private: instances are made only by `create`, which checks the preconditions first.
Application::Application(ApplicationOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {}

Result<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
  if (g_created) return AppError::internal("the desktop shell was created already");
  if (!options.assets) return AppError::internal("the desktop shell needs an asset provider");
  // The program name is set only when nothing set it before, and only from a non-empty identifier.
  if (!g_get_prgname() && !options.info.identifier.empty()) {
    g_set_prgname(options.info.identifier.c_str());
  }
  if (!options.info.name.empty()) g_set_application_name(options.info.name.c_str());
  // `gtk_init_check` returns false without a display, instead of ending the process as `gtk_init`
  // does.
  if (!gtk_init_check(nullptr, nullptr)) {
    return AppError::internal("failed to initialise GTK (is a display available?)");
  }
  g_created = true;
  set_main_thread();

  std::unique_ptr<Application> app(new Application(std::move(options)));
  Impl& impl = *app->impl_;

  // One context for every window, so that the pages share local storage.
  std::filesystem::path web_dir = app->options_.data_dir / "webview";
  // Data and cache live under the data directory's "webview" folder, so local storage persists
  // across runs.
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (web_dir / "data").c_str(),
                                      "base-cache-directory", (web_dir / "cache").c_str(), nullptr);
  impl.context =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data));
  // The context has been given the manager, so this function's reference is dropped here.
  g_object_unref(data);
  WebKitWebContext* context = impl.context.get();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kPageScheme);
  // The handler's data is the Impl, registered with no destroy function; the context it serves is
  // held by that same Impl.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &impl,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered as secure and CORS-enabled, so WebKit treats pages from the scheme as a secure
  // origin and allows cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // The core plugins go first, in this order. `plugin()` returns the first plugin with a given
  // name, and `add_plugin` refuses a repeated name, so these names cannot be taken over later.
  app->plugins_.push_back(detail::make_event_plugin());
  app->plugins_.push_back(detail::make_window_plugin());
  app->plugins_.push_back(detail::make_app_plugin());
  app->plugins_.push_back(detail::make_webview_plugin());
  app->plugins_.push_back(detail::make_path_plugin());
  app->plugins_.push_back(detail::make_image_plugin());
  app->plugins_.push_back(detail::make_menu_plugin());
  app->plugins_.push_back(detail::make_tray_plugin());
  app->plugins_.push_back(detail::make_resources_plugin());

  // GLib delivers the signal through the main loop, so `exit_from_outside` runs on the main
  // thread. Each source owns its heap pair, which `free_signal_data` deletes.
  impl.signal_sources[0] = g_unix_signal_add_full(
      G_PRIORITY_DEFAULT, SIGTERM, on_unix_signal,
      new std::pair<Impl*, ExitCause>(&impl, ExitCause::Terminate), free_signal_data);
  impl.signal_sources[1] = g_unix_signal_add_full(
      G_PRIORITY_DEFAULT, SIGINT, on_unix_signal,
      new std::pair<Impl*, ExitCause>(&impl, ExitCause::Interrupt), free_signal_data);
  // The callback holds the Impl by reference; the destructor resets the watch before the Impl
  // goes.
  impl.session = std::make_unique<detail::SessionWatch>(
      app->options_.info.identifier, [&impl] { impl.exit_from_outside(ExitCause::SessionEnd); });

  // Automation is on only when the variable is exactly "1". The socket is optional, but a socket
  // that cannot be served makes `create` fail with that error.
  if (const char* on = g_getenv("MK_TEST_AUTOMATION"); on && std::string_view(on) == "1") {
    impl.automation = std::make_unique<Automation>(*app);
    if (const char* path = g_getenv("MK_TEST_AUTOMATION_SOCKET"); path && *path) {
      if (auto served = impl.automation->serve(path); !served) {
        return std::move(served).error();
      }
    }
    MK_LOG_WARN(kLog, "shell: test automation is on");
  }
  return app;
}

// The signal sources go first, so that no signal handled during teardown reaches a half-destroyed
// Impl.
Application::~Application() {
  for (guint& id : impl_->signal_sources) {
    if (id) g_source_remove(std::exchange(id, 0));
  }
  impl_->automation.reset();
  impl_->session.reset();
  while (!impl_->paced.empty()) impl_->forget_paced(impl_->paced.begin()->first);
  // Windows first (their handlers reach the plugins and the impl), then the plugins.
  auto windows = std::move(impl_->windows);
  // The windows were moved out of the map first, so `window_destroyed`, reached from a window's
  // teardown, finds no entry for its label and returns before erasing from a map that is being
  // cleared.
  windows.clear();
  plugins_.clear();
  // The loop exists only if `run` got as far as creating it.
  if (impl_->loop) g_main_loop_unref(std::exchange(impl_->loop, nullptr));
}

void Application::add_plugin(std::unique_ptr<Plugin> plugin) {
  MK_ASSERT_MAIN_THREAD();
  // A null plugin is ignored; a repeated name is logged and the new plugin is dropped.
  if (!plugin) return;
  if (this->plugin(plugin->name())) {
    MK_LOG_WARN(kLog, "shell: a plugin named {} is registered already", plugin->name());
    return;
  }
  plugins_.push_back(std::move(plugin));
}

Plugin* Application::plugin(std::string_view name) const {
  MK_ASSERT_MAIN_THREAD();
  for (const auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

WebKitWebContext* Application::web_context() const {
  MK_ASSERT_MAIN_THREAD();
  return impl_->context.get();
}

// No main-thread check here. Null unless test automation was turned on at creation.
Automation* Application::automation() const { return impl_->automation.get(); }

// ---------------------------------------------------------------------------------------------
// Life

Status Application::start(RunEventHandler on_run_event) {
  MK_ASSERT_MAIN_THREAD();
  // The order is: plugins' `on_start`, the configured windows, setup, then Ready to the handler
  // and the plugins. A failed window or a failed setup returns before Ready is sent.
  if (impl_->started) return AppError::internal("the desktop shell was started already");
  impl_->started = true;
  impl_->on_run_event = std::move(on_run_event);
  // An exception from a plugin hook is logged and the start goes on with the next plugin.
  for (const auto& p : plugins_) guarded("plugin start", [&] { p->on_start(*this); });
  for (const auto& config : options_.windows) {
    auto created = create_window(config);
    if (!created) {
      return AppError::internal(
          fmt::format("failed to create window {}: {}", config.label, created.error().message()));
    }
  }
  if (options_.setup) {
    // The status starts as a failure, so a setup that throws (the exception is caught by
    // `guarded`) still fails the start.
    Status setup = AppError::internal("setup threw");
    guarded("setup", [&] { setup = options_.setup(*this); });
    if (!setup) return setup;
  }
  RunEvent ready{.kind = RunEventKind::Ready};
  if (impl_->on_run_event) guarded("run event", [&] { impl_->on_run_event(*this, ready); });
  for (const auto& p : plugins_)
    guarded("plugin run event", [&] { p->on_run_event(*this, ready); });
  return ok_status();
}

int Application::run(RunEventHandler on_run_event, std::vector<std::string> argv) {
  MK_ASSERT_MAIN_THREAD();
  if (auto started = start(std::move(on_run_event)); !started) {
    std::fprintf(stderr, "Failed to setup app: %s\n", started.error().message().c_str());
    return 1;
  }
  // When an exit already went through during `start`, the loop is never entered.
  if (!impl_->exiting) {
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(impl_->loop);
  }
  if (impl_->restart) {
    // With no arguments given, the process restarts with the command line it was started with.
    if (argv.empty()) argv = own_command_line();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The path, not /proc/self/exe: that still names this process's file, which an installed
    // update has replaced.
    Result<std::filesystem::path> program = fs::own_executable();
    MK_LOG_INFO(kLog, "shell: restarting");
    // Logs still buffered would be lost when `execv` replaces the process.
    logging::flush(1000);
    // `execv` returns only on failure; the process then logs the error and ends with the recorded
    // exit code.
    execv(program ? program->c_str() : "/proc/self/exe", args.data());
    MK_LOG_ERROR(kLog, "shell: restart failed: {}", std::strerror(errno));
  }
  return impl_->exit_code;
}

void Application::exit(int code) {
  // `run_on_main` posts the request, so the exit sequence itself always runs on the main thread.
  run_on_main([this, code] { impl_->exit_requested(code, false); });
}

void Application::restart() {
  run_on_main([this] { impl_->exit_requested(0, true); });
}

void Application::request_exit(ExitCause cause) {
  run_on_main([this, cause] { impl_->exit_from_outside(cause); });
}

void Application::Impl::exit_requested(int code, bool restart_after) {
  MK_ASSERT_MAIN_THREAD();
  // A second request during or after an exit is ignored.
  if (exiting) return;
  RunEvent requested{
      .kind = RunEventKind::ExitRequested, .exit_code = code, .restart = restart_after};
  if (on_run_event) guarded("run event", [&] { on_run_event(app, requested); });
  // Only the application's handler can veto by setting `exit_prevented`, and it is not read again
  // once the plugins have seen the event. A handler that throws is logged and, unless it set the
  // flag first, does not veto.
  if (requested.exit_prevented) {
    MK_LOG_INFO(kLog, "shell: exit request vetoed");
    return;
  }
  for (const auto& p : app.plugins_) {
    guarded("plugin run event", [&] { p->on_run_event(app, requested); });
  }
  // Recorded before Exit is sent, so `run` sees the request even when the loop has not started
  // yet.
  exiting = true;
  exit_code = code;
  restart = restart_after;
  RunEvent exit_event{.kind = RunEventKind::Exit, .exit_code = code, .restart = restart_after};
  if (on_run_event) guarded("run event", [&] { on_run_event(app, exit_event); });
  for (const auto& p : app.plugins_) {
    guarded("plugin run event", [&] { p->on_run_event(app, exit_event); });
  }
  // Without a loop, `run` reads `exiting` and skips the loop.
  if (loop) g_main_loop_quit(loop);
}

void Application::Impl::exit_from_outside(ExitCause cause) {
  MK_ASSERT_MAIN_THREAD();
  MK_LOG_INFO(kLog, "shell: exit requested from outside ({})",
              cause == ExitCause::Terminate   ? "SIGTERM"
              : cause == ExitCause::Interrupt ? "SIGINT"
                                              : "end of session");
  // When the application configured a handler, that handler decides what happens and the shell
  // does not exit by itself. Otherwise the request exits with code 0.
  if (app.options_.on_exit_request) {
    guarded("exit request", [&] { app.options_.on_exit_request(app, cause); });
  } else {
    exit_requested(0, false);
  }
}

// ---------------------------------------------------------------------------------------------
// Windows

Result<Window*> Application::create_window(const WindowConfig& config) {
  MK_ASSERT_MAIN_THREAD();
  // Labels are unique among the windows in the map.
  if (impl_->windows.count(config.label)) {
    return AppError::internal(
        fmt::format("a window with label {} already exists", debug_quote(config.label)));
  }
  // Every window's page runs in the one web process of the first window that is still there.
  WebKitWebView* related = nullptr;
  // The map is sorted by label, so this picks the live window whose label sorts first.
  for (const auto& [label, existing] : impl_->windows) {
    if (!existing->impl().destroyed) {
      related = existing->web_view();
      break;
    }
  }
  auto built = detail::build_window(*this, config, impl_->context.get(), related);
  if (!built) return AppError(built.error());
  Window* w = built.value().get();
  // Tracked before insertion, so `window_state` readers off the main thread see the window as soon
  // as it exists.
  track_window_flags(config.label, w->impl().flags);
  impl_->windows.emplace(config.label, std::move(built).value());
  // Plugins learn of the window before its page starts loading.
  for (const auto& p : plugins_) guarded("plugin window", [&] { p->on_window_created(*this, *w); });
  webkit_web_view_load_uri(w->web_view(), page_url(config.url).c_str());
  if (config.visible) {
    // A focused window is shown through `focus`; otherwise it is only shown.
    if (config.focus) {
      w->focus();
    } else {
      w->show();
    }
  }
  return w;
}

std::vector<MonitorInfo> Application::monitors() const {
  MK_ASSERT_MAIN_THREAD();
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  // Without a default display, the list is empty. Monitors the display does not return are
  // skipped.
  if (!display) return out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
      out.push_back(detail::monitor_info(monitor));
    }
  }
  return out;
}

std::optional<MonitorInfo> Application::primary_monitor() const {
  MK_ASSERT_MAIN_THREAD();
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor) return std::nullopt;
  return detail::monitor_info(monitor);
}

Window* Application::window(std::string_view label) const {
  MK_ASSERT_MAIN_THREAD();
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> Application::window_labels() const {
  MK_ASSERT_MAIN_THREAD();
  std::vector<std::string> labels;
  for (const auto& [label, w] : impl_->windows) labels.push_back(label);
  return labels;
}

std::optional<WindowState> Application::window_state(std::string_view label) const {
  // Callable from any thread: the flags are read under their own mutex. Nullopt for an untracked
  // label.
  std::lock_guard lock(window_flags_mu_);
  auto it = window_flags_.find(label);
  if (it == window_flags_.end()) return std::nullopt;
  return WindowState{.visible = it->second->visible.load(), .focused = it->second->focused.load()};
}

void Application::track_window_flags(const std::string& label, std::shared_ptr<WindowFlags> flags) {
  std::lock_guard lock(window_flags_mu_);
  window_flags_[label] = std::move(flags);
}

void Application::untrack_window_flags(const std::string& label, const WindowFlags* flags) {
  std::lock_guard lock(window_flags_mu_);
  auto it = window_flags_.find(label);
  // The entry is erased only while it still holds these flags, so a newer window that reuses the
  // label keeps its entry.
  if (it != window_flags_.end() && it->second.get() == flags) window_flags_.erase(it);
}

void Application::with_window(std::string label, std::function<void(Window&)> fn) {
  run_on_main([this, label = std::move(label), fn = std::move(fn)] {
    // The window is looked up when the task runs on the main thread; if none has the label by
    // then, `fn` does not run.
    if (Window* w = window(label)) fn(*w);
  });
}

void Application::Impl::window_event(Window& window, WindowEvent& event) {
  MK_ASSERT_MAIN_THREAD();
  // Plugins see the event first, then the application's handler. Both get the same event object,
  // so the handler sees what the plugins changed.
  for (const auto& p : app.plugins_) {
    guarded("plugin window event", [&] { p->on_window_event(app, window, event); });
  }
  if (app.options_.on_window_event) {
    guarded("window event", [&] { app.options_.on_window_event(app, window, event); });
  }
}

void Application::Impl::window_destroyed(Window& window) {
  MK_ASSERT_MAIN_THREAD();
  std::string label = window.label();
  // The page's listeners and paced streams go before the Destroyed event is sent.
  events.forget(label);
  forget_paced(label);
  WindowEvent event{.kind = WindowEventKind::Destroyed};
  window_event(window, event);
  auto it = windows.find(label);
  // The map entry is erased only when it is still this window, so another window holding the label
  // is left alone.
  if (it == windows.end() || it->second.get() != &window) return;
  // Freed once GTK's signal emission that got us here has returned.
  std::shared_ptr<Window> dead(std::move(it->second));
  windows.erase(it);
  // The posted task holds the last owner, so the window is destroyed on a later main-loop turn
  // rather than inside its own signal.
  run_on_main([dead] {});
}

void Application::Impl::page_replaced(Window& window) {
  // The new page registers its listeners again, and whatever the old page's streams held is
  // dropped.
  events.forget(window.label());
  forget_paced(window.label());
}

bool Application::Impl::navigation(Window& window, const std::string& url, NavigationKind kind) {
  MK_ASSERT_MAIN_THREAD();
  if (app.options_.navigation_policy) {
    // A policy that throws leaves `allowed` false, so the navigation is refused.
    bool allowed = false;
    guarded("navigation policy",
            [&] { allowed = app.options_.navigation_policy(app, window, url, kind); });
    return allowed;
  }
  // Without a policy, only top-level navigation to the page scheme or to about:blank is allowed.
  return kind == NavigationKind::Navigation && (is_page_url(url) || url == "about:blank");
}

// ---------------------------------------------------------------------------------------------
// Pages: assets, commands, events

void Application::Impl::serve_asset(WebKitURISchemeRequest* request) {
  MK_ASSERT_MAIN_THREAD();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = normalize_request_path(path ? path : "");
  std::optional<Asset> asset;
  // A provider that throws leaves `asset` empty, so the request is answered as not found.
  guarded("asset provider", [&] { asset = app.options_.assets->serve(key); });
  if (!asset) {
    MK_LOG_ERROR(kLog, "shell: asset not found: {}", key);
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", key.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string mime = asset->mime_type;
  // The type is guessed from the path and the content; when no guess comes back, the fallback is a
  // generic binary type.
  if (mime.empty()) {
    gboolean uncertain = FALSE;
    GCharPtr type(g_content_type_guess(key.c_str(),
                                       reinterpret_cast<const guchar*>(asset->bytes.data()),
                                       asset->bytes.size(), &uncertain));
    GCharPtr guessed(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    mime = guessed ? guessed.get() : "application/octet-stream";
  }
  // The bytes move into a heap string owned by the GBytes, whose free function deletes it when the
  // last reference goes, so the stream can outlive this function.
  auto* body = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (asset->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request has been finished with the response, and this function's references are released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void Application::Impl::page_message(Window& window, detail::PageMessage message) {
  MK_ASSERT_MAIN_THREAD();
  Reply reply = message.reply;
  const std::string& cmd = message.cmd;
  // Only the bridge of the top frame of our own page can post here and holds the window's token;
  // the view's address must still be one of ours when the message arrives.
  std::string current = window.url();
  // Requires a non-empty token equal to the window's own token, and an own-scheme address both
  // when the message was posted and now.
  bool trusted = !message.token.empty() &&
                 constant_time_equal(message.token, window.impl().token) &&
                 is_page_url(message.url) && is_page_url(current);
  if (!trusted) {
    MK_LOG_DEBUG(kLog, "shell: refused a call of {} from outside the page of window {}", cmd,
                 window.label());
    // A refused call gets the same text as an unknown command.
    reply.reject(command_not_found_text(cmd));
    return;
  }
  CallOrigin origin{.window_label = window.label(),
                    .url = current,
                    .from_top_frame = true,
                    .from_own_scheme = true};

  Payload payload = nlohmann::json::object();
  // Bytes take precedence over JSON arguments. With neither, the payload is an empty object.
  if (message.bytes_base64) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(message.bytes_base64->c_str(), &length);
    payload = Bytes(decoded, decoded + length);
    g_free(decoded);
  } else if (message.args_text) {
    // Bounded, so that no page can exhaust the main thread's stack with deep nesting.
    auto parsed = detail::parse_untrusted_json(*message.args_text);
    if (!parsed) {
      reply.reject(fmt::format("invalid args for command {}: {}", cmd, parsed.error().message()));
      return;
    }
    payload = std::move(parsed).value();
  }

  constexpr std::string_view kPluginPrefix = "plugin:";
  // For example, "plugin:window|close" names plugin "window" and command "close". Without a "|",
  // no plugin is found.
  if (cmd.starts_with(kPluginPrefix)) {
    std::optional<CommandScope> scope;
    if (app.options_.capability_check) {
      guarded("capability check", [&] { scope = app.options_.capability_check(origin, cmd); });
    }
    // With no capability check configured, or one that throws, every plugin command is refused.
    if (!scope) {
      reply.reject(command_not_allowed_text(cmd));
      return;
    }
    std::string_view rest = std::string_view(cmd).substr(kPluginPrefix.size());
    std::size_t bar = rest.find('|');
    Plugin* target = bar == std::string_view::npos ? nullptr : app.plugin(rest.substr(0, bar));
    // Plugin commands take JSON arguments only; a bytes payload is answered as an unknown command.
    if (!target || !std::holds_alternative<nlohmann::json>(payload)) {
      reply.reject(command_not_found_text(cmd));
      return;
    }
    PluginCall call{.app = app,
                    .origin = std::move(origin),
                    .key = cmd,
                    .command = std::string(rest.substr(bar + 1)),
                    .args = std::get<nlohmann::json>(std::move(payload)),
                    .scope = std::move(*scope),
                    .reply = reply};
    bool handled = false;
    // A handler that throws gets the "failed" text; a handler that returns false gets the
    // unknown-command text.
    if (!rt::run_guarded("plugin command", [&] { handled = target->handle(call); })) {
      reply.reject(fmt::format("command {} failed", cmd));
      return;
    }
    if (!handled) reply.reject(command_not_found_text(cmd));
    return;
  }

  // Commands without the prefix go to the application's sink; with no sink, every such command is
  // unknown.
  if (!app.options_.command_sink) {
    reply.reject(command_not_found_text(cmd));
    return;
  }
  CommandCall call{.app = &app,
                   .origin = std::move(origin),
                   .cmd = cmd,
                   .payload = std::move(payload),
                   .reply = reply};
  bool handled = false;
  if (!rt::run_guarded("command sink",
                       [&] { handled = app.options_.command_sink(std::move(call)); })) {
    reply.reject(fmt::format("command {} failed", cmd));
    return;
  }
  if (!handled) reply.reject(command_not_found_text(cmd));
}

void Application::emit(std::string event, const nlohmann::json& payload) {
  // The payload is serialized on the calling thread; only the text crosses to the main thread.
  run_on_main([this, event = std::move(event), text = serialize(payload)] {
    impl_->deliver(std::nullopt, event, text);
  });
}

void Application::emit_ordered(std::string event, const nlohmann::ordered_json& payload) {
  run_on_main([this, event = std::move(event),
               text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
    impl_->deliver(std::nullopt, event, text);
  });
}

void Application::emit_ordered_to(std::string label, std::string event,
                                  const nlohmann::ordered_json& payload) {
  run_on_main([this, label = std::move(label), event = std::move(event),
               text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
    impl_->deliver(label, event, text);
  });
}

void Application::emit_to(std::string label, std::string event, const nlohmann::json& payload) {
  run_on_main([this, label = std::move(label), event = std::move(event),
               text = serialize(payload)] { impl_->deliver(label, event, text); });
}

void Application::Impl::deliver(const std::optional<std::string>& label, const std::string& event,
                                const std::string& payload_text) {
  MK_ASSERT_MAIN_THREAD();
  // An event with an invalid name is logged and sent to no window.
  if (!detail::is_valid_event_name(event)) {
    MK_LOG_WARN(kLog, "shell: event name not valid, not sent: {}", debug_quote(event));
    return;
  }
  auto pacing = app.options_.event_pacing.find(event);
  std::optional<nlohmann::ordered_json> parsed;
  // With a label, only that window is considered. In every case, a window gets the event only when
  // its page listens for it.
  for (const auto& [window_label, window] : windows) {
    if (label && *label != window_label) continue;
    if (!events.listens(window_label, event)) continue;
    if (pacing != app.options_.event_pacing.end()) {
      // The payload is parsed at most once per call and the result is shared by every paced
      // window. A payload that does not parse skips pacing and is sent as is.
      if (!parsed) parsed = nlohmann::ordered_json::parse(payload_text, nullptr, false);
      if (!parsed->is_discarded()) {
        pace(*window, event, pacing->second, *parsed);
        continue;
      }
    }
    send_event(*window, event, payload_text);
  }
}

void Application::Impl::send_event(Window& window, const std::string& event,
                                   const std::string& payload_text) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  // No completion callback is given, so the result of the page function is ignored.
  webkit_web_view_call_async_javascript_function(window.web_view(), detail::kDeliverEventBody, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

namespace {

std::string dump_ordered(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a pace timer needs to find its stream again; the stream may be gone by then.
struct PaceTimer {
  // Owned by its timeout source and deleted by the source's destroy function, whether the timeout
  // fired or was removed.
  Application::Impl* impl;
  std::string label;
  std::string event;
};

}  // namespace

void Application::Impl::pace(Window& window, const std::string& event, const EventPacing& pacing,
                             nlohmann::ordered_json payload) {
  auto& streams = paced[window.label()];
  auto it = streams.find(event);
  // A stream is created on the event's first paced delivery to this window, with the pacing that
  // was passed in.
  if (it == streams.end()) it = streams.emplace(event, PacedStream(pacing)).first;
  const bool shown = window.is_visible();
  if (auto now =
          it->second.pacer.offer(std::move(payload), shown, std::chrono::steady_clock::now())) {
    send_event(window, event, dump_ordered(*now));
  }
  arm_pace_timer(window.label(), event, it->second, shown);
}

void Application::Impl::arm_pace_timer(const std::string& label, const std::string& event,
                                       PacedStream& stream, bool shown) {
  // One timer per stream at a time. No timer is armed when the pacer has nothing due.
  if (stream.timer != 0) return;
  const auto due = stream.pacer.due(shown);
  if (!due) return;
  // Rounded up, so the timeout never fires before the due time: for example, 2.3 ms becomes 3 ms.
  // A time already past becomes 0.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
  stream.timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, wait.count())),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<PaceTimer*>(data);
        Impl& impl = *t->impl;
        auto streams = impl.paced.find(t->label);
        // The stream is looked up again by label and event, because it may have been forgotten
        // since the timer was armed.
        if (streams == impl.paced.end()) return G_SOURCE_REMOVE;
        auto it = streams->second.find(t->event);
        if (it == streams->second.end()) return G_SOURCE_REMOVE;
        PacedStream& stream = it->second;
        // Cleared before anything else, so that `arm_pace_timer` can arm a new timeout. The
        // current timeout always ends by returning REMOVE.
        stream.timer = 0;
        Window* window = impl.app.window(t->label);
        // With the window gone or no longer listening, the stream keeps what it holds and has no
        // timer.
        if (!window || !impl.events.listens(t->label, t->event)) return G_SOURCE_REMOVE;
        const bool shown = window->is_visible();
        if (auto payload = stream.pacer.take(shown, std::chrono::steady_clock::now())) {
          impl.send_event(*window, t->event, dump_ordered(*payload));
        }
        impl.arm_pace_timer(t->label, t->event, stream, shown);
        return G_SOURCE_REMOVE;
      },
      new PaceTimer{this, label, event},
      [](gpointer data) { delete static_cast<PaceTimer*>(data); });
}

void Application::Impl::window_shown(Window& window) {
  MK_ASSERT_MAIN_THREAD();
  auto streams = paced.find(window.label());
  if (streams == paced.end()) return;
  for (auto& [event, stream] : streams->second) {
    if (!events.listens(window.label(), event)) continue;
    // `shown` returns what waited for the window to become visible, and it is sent at once.
    if (auto payload = stream.pacer.shown(std::chrono::steady_clock::now())) {
      send_event(window, event, dump_ordered(*payload));
    }
  }
}

void Application::Impl::forget_paced(const std::string& label) {
  auto streams = paced.find(label);
  if (streams == paced.end()) return;
  for (auto& [event, stream] : streams->second) {
    // Removing a timeout runs its destroy function, which frees its PaceTimer.
    if (stream.timer != 0) g_source_remove(stream.timer);
  }
  paced.erase(streams);
}

// Overwrite is off, so a value already in the environment wins.
void paint_pages_on_cpu() { ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0); }

}  // namespace mk::shell

/*
 * Assembles and runs the desktop shell. `run` resolves the data folder, takes the single-instance
 * lock (a second start returns 0 there, before any heavy work), builds the context on a dedicated
 * big-stack thread, then fills `ApplicationOptions` with the asset provider, the window configs,
 * the capability check and the handlers. The runtime and the dispatcher are never freed, and the
 * shell's lambdas capture them by raw pointer or reference. After `create` the plugins are added,
 * the event loop takes the main thread, and the process ends with `_Exit`. Any failure before the
 * loop goes through `fatal`, which prints to stderr and exits with the crash status.
 */
#include "app/app.hpp"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/events.hpp"
#include "app/managed_state.hpp"
#include "app/nav_guard.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "context/context.hpp"
#include "core/crash.hpp"
#include "core/logging.hpp"
#include "core/memory.hpp"
#include "rt/executor.hpp"
#include "shell/application.hpp"
#include "shell/assets.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/dialogs.hpp"
#include "shell/plugins/file_drop.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/shell_open.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/plugins/window_state.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "storage/drafts.hpp"
#include "tray/tray.hpp"

namespace mk::app {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder";
// 8388608 = 8 × 1048576 bytes, the 8 MiB that the thread-creation failure message names.
constexpr std::size_t kContextStackBytes = 8388608;

// Ends the process before the shell runs, with `message` on standard error and the status of a
// panic of the entry.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // `std::_Exit` runs no atexit handlers or static destructors and need not flush stdio, so the
  // message is flushed by hand first.
  std::fflush(stderr);
  std::_Exit(crash::kFatalExitStatus);
}

// The shell's pages, served from the embedded asset index.
class EmbeddedPages final : public shell::AssetProvider {
 public:
  explicit EmbeddedPages(std::unique_ptr<const context::EmbeddedAssets> assets)
      : assets_(std::move(assets)) {}

  std::optional<shell::Asset> serve(std::string_view path) const override {
    // A failed lookup is logged with its path and error, and the shell only sees nullopt, not the
    // error itself.
    auto found = assets_->serve(path);
    if (!found) {
      MK_LOG_ERROR(kLog, "page {} cannot be served: {}", path, found.error().message());
      return std::nullopt;
    }
    return shell::Asset{.bytes = std::move(found->bytes),
                        .mime_type = std::move(found->mime_type),
                        .content_security_policy = std::move(found->content_security_policy)};
  }

 private:
  std::unique_ptr<const context::EmbeddedAssets> assets_;
};

shell::WindowConfig window_config(const context::WindowSettings& w) {
  // `position` is always left unset here, whatever the settings hold; only the size, the minimum
  // size and the flags are carried over.
  return shell::WindowConfig{.label = w.label,
                             .url = w.url,
                             .title = w.title,
                             .size = {w.width, w.height},
                             .min_size = {w.min_width, w.min_height},
                             .position = std::nullopt,
                             .center = w.center,
                             .resizable = w.resizable,
                             .decorations = w.decorations,
                             .always_on_top = w.always_on_top,
                             .visible = w.visible,
                             .focus = w.focus,
                             .transparent = w.transparent,
                             .skip_taskbar = w.skip_taskbar};
}

shell::CapabilityCheck capability_check(const context::CapabilityTable& table) {
  // The returned check keeps a reference to `table`, so the table must outlive the shell; in `run`
  // it belongs to `ctx`, which is never destroyed before `_Exit`.
  return [&table](const shell::CallOrigin& origin,
                  std::string_view key) -> std::optional<shell::CommandScope> {
    // A call counts as Local only when it comes both from the app's own scheme and from the top
    // frame; an own-scheme iframe is Remote. When the table does not admit the key, the check
    // gives nullopt.
    auto scope =
        table.admit(origin.window_label,
                    origin.from_own_scheme && origin.from_top_frame ? context::PageOrigin::Local
                                                                    : context::PageOrigin::Remote,
                    key);
    if (!scope) return std::nullopt;
    return shell::CommandScope{.allow = std::move(scope->allow), .deny = std::move(scope->deny)};
  };
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
context::AppContext build_context_on_big_stack() {
  // `Job` lives on the caller's stack and is handed to the thread as `arg`; the caller reads it
  // only after `pthread_join`, so nothing touches it concurrently.
  struct Job {
    std::optional<context::AppContext> result;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        pthread_setname_np(pthread_self(), "mk-context");
        // Every exception is caught inside the thread, so none escapes the start routine; its text
        // travels back through `failure` instead.
        try {
          j->result.emplace(context::build_context(context::embedded_assets()));
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown error";
        }
        return nullptr;
      },
      &job);
  // The attribute object can go once `pthread_create` returns; the created thread keeps its stack
  // size.
  pthread_attr_destroy(&attr);
  // `pthread_create` returns the error number instead of setting errno, hence `strerror(created)`.
  if (created != 0) {
    fatal(fmt::format("unable to create thread with 8MiB stack: {} (os error {})",
                      std::strerror(created), created));
  }
  pthread_join(thread, nullptr);
  // An empty `result` means `build_context` threw; the caught text, or "unknown error", goes into
  // the fatal message.
  if (!job.result)
    fatal(fmt::format("the generated context panicked during creation: {}", job.failure));
  return std::move(*job.result);
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // When the working directory cannot be read, the running instance is handed an empty string.
  return ec ? std::string() : cwd.string();
}

}  // namespace

// The program path is scanned too. For example, {"rec", "--hidden"} gives true, and {"rec",
// "--hidden=1"} or {"rec", "--HIDDEN"} gives false.
bool hidden_flag(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--hidden"; });
}

Result<std::filesystem::path> app_data_dir(const std::function<const char*(const char*)>& getenv) {
  // A null `getenv` falls back to `std::getenv`; tests pass their own lookup.
  auto env = [&](const char* name) -> const char* {
    return getenv ? getenv(name) : std::getenv(name);
  };
  std::filesystem::path base;
  // A relative or empty XDG_DATA_HOME is ignored. For example, "data" falls back to the home
  // folder.
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    std::filesystem::path home;
    // An empty HOME counts as unset, so the password database is asked next.
    if (const char* h = env("HOME"); h && *h) {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
      home = pw->pw_dir;
    } else {
      return AppError::internal("no home folder");
    }
    base = home / ".local" / "share";
  }
  // The identifier is appended in both branches. For example, HOME=/home/u with no XDG_DATA_HOME
  // gives /home/u/.local/share/<identifier>.
  return base / std::string(context::kIdentifier);
}

int run(int argc, char** argv) {
  shell::paint_pages_on_cpu();
  memory::keep_large_buffers();
  std::vector<std::string> args(argv, argv + argc);
  const bool hidden = hidden_flag(args);

  auto data_dir = app_data_dir();
  // The data folder is resolved before the instance lock, so a missing home folder ends even a
  // second start.
  if (!data_dir) fatal(fmt::format("Failed to get app data dir: {}", data_dir.error().message()));

  // A second start hands its arguments to the running instance and ends here.
  auto instance =
      shell::plugins::SingleInstance::acquire(context::kIdentifier, args, current_dir());
  if (!instance) fatal(instance.error().message());
  if (instance->role == shell::plugins::SingleInstance::Role::Secondary) return 0;

  // This runs only in the primary instance, after the lock.
  context::AppContext ctx = build_context_on_big_stack();

  // Both live until the process ends; tasks still running at exit are never answered.
  auto* runtime = new rt::AsyncRuntime();
  auto* dispatcher =
      new commands::Dispatcher(commands::all_rows(), commands::Injector::from_shell(), *runtime);

  shell::ApplicationOptions options;
  options.info = {.name = ctx.package.name,
                  .version = std::string(context::kVersion),
                  .identifier = ctx.config->identifier};
  options.data_dir = *data_dir;
  options.default_icon = shell::WindowIcon{.width = ctx.default_window_icon.width,
                                           .height = ctx.default_window_icon.height,
                                           .rgba = ctx.default_window_icon.rgba};
  // `ctx.assets` is moved out and is empty from here on.
  options.assets = std::make_shared<EmbeddedPages>(std::move(ctx.assets));
  for (const auto& w : ctx.config->windows) {
    // Windows whose settings say not to create them are left out of the options.
    if (w.create) options.windows.push_back(window_config(w));
  }
  options.command_sink = [dispatcher](shell::CommandCall call) {
    return dispatcher->dispatch(std::move(call));
  };
  options.capability_check = capability_check(*ctx.capabilities);
  options.navigation_policy = nav_guard::init();
  options.on_window_event = window_event_handler(*runtime);
  options.on_exit_request = exit_request_handler();
  options.event_pacing = event_pacing();
  options.setup = [runtime, hidden](shell::Application& app) {
    Status done = setup(app, *runtime, hidden);
    // A failed setup step is a fatal stop like the others, with a crash report once the hook is
    // in place.
    if (!done) crash::fatal_exit(fmt::format("Failed to setup app: {}", done.error().message()));
    return done;
  };

  auto built = shell::Application::create(std::move(options));
  if (!built)
    fatal(fmt::format("error while building Mirekoda Recorder: {}", built.error().message()));
  std::unique_ptr<shell::Application> app = std::move(built).value();

  // The handler is set while `run` still holds the plugin, before it moves into the app. The
  // second start's arguments are ignored, and the handler only brings back "main" if it exists.
  instance->instance->set_handler([](shell::Application& a, const shell::plugins::SecondStart&) {
    if (shell::Window* main = a.window("main")) tray::show_from_tray(a, *main);
  });
  app->add_plugin(std::move(instance->instance));
  // Login starts pass "--hidden", which `hidden_flag` picks up, so they begin without showing the
  // window.
  app->add_plugin(std::make_unique<shell::plugins::Autostart>(
      shell::plugins::AutostartOptions{.app_id = std::string(context::kIdentifier),
                                       .app_name = std::string(context::kProductName),
                                       .args = {"--hidden"},
                                       .executable = {},
                                       .autostart_dir = {}}));
  // The page may have shown in the file manager what the user picked, or a recording of the
  // signed-in user.
  app->add_plugin(std::make_unique<shell::plugins::Opener>(shell::plugins::OpenerOptions{
      .made_by_program = [](shell::Application& a, const std::filesystem::path& path) {
        // With no AppState or no draft store yet, every path is refused.
        const std::shared_ptr<AppState> state = managed_state<AppState>(a);
        return state && state->draft_store && state->draft_store->holds(path);
      }}));
  // The capability table admits "plugin:shell|open"; without its plugin the page would hear
  // "not found". Its address rule is the table's.
  app->add_plugin(std::make_unique<shell::plugins::ShellOpen>(&context::shell_open_allowed));
  app->add_plugin(std::make_unique<shell::plugins::Dialogs>());
  auto updater = shell::plugins::Updater::create(
      {.settings = {.endpoints = ctx.config->updater.endpoints,
                    .pubkey = ctx.config->updater.pubkey,
                    .current_version = std::string(context::kVersion)}});
  // A failed updater build is fatal, with the same message as a failed shell build.
  if (!updater)
    fatal(fmt::format("error while building Mirekoda Recorder: {}", updater.error().message()));
  app->add_plugin(std::move(updater).value());
  app->add_plugin(std::make_unique<shell::plugins::WindowState>());
  app->add_plugin(std::make_unique<shell::plugins::FileDrop>());

  // The event loop gets the full argument list, the program path included.
  int status = app->run(run_event_handler(*runtime), args);
  // The process ends here: background threads may still be running, so no static destructor
  // and no shell teardown runs after the loop.
  logging::flush();
  // `fflush(nullptr)` flushes every output stream, since the `_Exit` below will not.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace mk::app

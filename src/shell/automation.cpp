/*
 * Lets a test drive the real web views, locally or from another process over a unix socket.
 * `evaluate` and `snapshot` move their work to the main thread with `run_on_main`, look the window
 * up there and start a WebKit async call. A heap-allocated callback rides in the user-data
 * pointer, and the finish function adopts it into a `unique_ptr` so it is freed once. `Server`
 * owns a thread that accepts one connection at a time, splits its input into lines and passes each
 * JSON object to `run`, which starts the operation and waits for its answer before the reply line
 * is written. `serve` runs on the main thread and only once; destroying the server stops and joins
 * its thread.
 */
#include "shell/automation.hpp"

#include <cairo.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "rt/thread.hpp"
#include "shell/app_impl.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";

using nlohmann::json;
using EvalDone = std::function<void(Result<json>)>;

// Adopts the `EvalDone` that `evaluate` allocated, so it is freed on every return path, including
// the error path.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(data));
  GError* raw = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
  GErrorPtr error(raw);
  if (!value) {
    (*done)(AppError::internal(error ? error->message : "evaluation failed"));
    return;
  }
  // Both an undefined result and JSON text that does not parse are answered with null rather than
  // with an error.
  json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    GCharPtr text(jsc_value_to_json(value, 0));
    if (text) {
      out = json::parse(text.get(), nullptr, false);
      if (out.is_discarded()) out = nullptr;
    }
  }
  // The finish call hands over a reference to the value, which is released here once the JSON text
  // has been taken from it.
  g_object_unref(value);
  (*done)(std::move(out));
}

// Carries the target path and the callback through WebKit's user-data pointer; `on_snapshot` takes
// ownership and frees it.
struct SnapshotJob {
  std::filesystem::path png;
  std::function<void(Status)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* raw = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw);
  GErrorPtr error(raw);
  if (!surface) {
    job->done(AppError::internal(error ? error->message : "snapshot failed"));
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, job->png.c_str());
  // The surface is destroyed before `done` runs, on the failure path as well as on success.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    job->done(AppError::io(cairo_status_to_string(status)));
    return;
  }
  job->done(ok_status());
}

// Loops because `send` may write only part of the bytes. `MSG_NOSIGNAL` turns a closed peer into
// an error return instead of a SIGPIPE. Returns false on an error or on a zero-byte send.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Automation::Automation(Application& app) : app_(app) {}

// The window is looked up on the main thread, so a window closed between the call and the lookup
// is answered "window not found". The script runs with no arguments and in the page's default
// world.
void Automation::evaluate(std::string label, std::string script, EvalDone done) {
  run_on_main([this, label = std::move(label), script = std::move(script),
               done = std::move(done)]() mutable {
    Window* w = app_.window(label);
    if (!w) {
      done(AppError::internal(fmt::format("window not found: {}", label)));
      return;
    }
    webkit_web_view_call_async_javascript_function(w->web_view(), script.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_evaluated,
                                                   new EvalDone(std::move(done)));
  });
}

void Automation::snapshot(std::string label, std::filesystem::path png,
                          std::function<void(Status)> done) {
  run_on_main(
      [this, label = std::move(label), png = std::move(png), done = std::move(done)]() mutable {
        Window* w = app_.window(label);
        if (!w) {
          done(AppError::internal(fmt::format("window not found: {}", label)));
          return;
        }
        // Only the visible region is captured, with no extra options; the job is freed by
        // `on_snapshot`.
        webkit_web_view_get_snapshot(w->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                                     new SnapshotJob{std::move(png), std::move(done)});
      });
}

// The socket: one thread accepts and serves one connection at a time; each operation is run on
// the main thread and its answer awaited here.
struct Automation::Server {
  explicit Server(Automation& a) : automation(a) {}
  // The order matters. Shutting down the client socket ends a blocked `recv`, and shutting down
  // the listening socket ends a blocked `accept4`. The thread is joined next, and `listen_fd` is
  // closed only after the join, so the loop never works on a closed descriptor. `run` sees
  // `stopping` within 100 ms.
  ~Server() {
    stopping = true;
    {
      std::lock_guard lock(mu);
      if (client_fd >= 0) ::shutdown(client_fd, SHUT_RDWR);
    }
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }

  void loop();
  json run(const json& request);

  Automation& automation;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // The destructor reads this from another thread while the loop thread writes it, hence the
  // mutex.
  int client_fd = -1;  // guarded by mu
  std::thread thread;
};

// The promise is shared with the callbacks, so one that runs after `run` has already given up with
// "stopping" still sets a live promise. Each branch sets the answer once.
json Automation::Server::run(const json& request) {
  auto answer = std::make_shared<std::promise<json>>();
  std::future<json> future = answer->get_future();
  auto fail = [answer](std::string text) {
    answer->set_value(json{{"ok", false}, {"error", text}});
  };
  auto succeed = [answer](json value) { answer->set_value(json{{"ok", true}, {"value", value}}); };
  std::string op = request.value("op", "");
  std::string label = request.value("window", "");
  Application& app = automation.app_;
  if (op == "eval") {
    // A field missing from the request becomes "" (or 0 for "code"); an empty label then fails as
    // "window not found".
    automation.evaluate(label, request.value("script", ""), [=](Result<json> r) {
      if (r) {
        succeed(std::move(r).value());
      } else {
        fail(r.error().message());
      }
    });
  } else if (op == "snapshot") {
    automation.snapshot(label, request.value("path", ""), [=](Status s) {
      if (s) {
        succeed(nullptr);
      } else {
        fail(s.error().message());
      }
    });
  } else if (op == "window" || op == "close" || op == "windows") {
    // `op` and `label` are copied into the task, while the application is captured by reference.
    run_on_main([=, &app] {
      if (op == "windows") {
        succeed(app.window_labels());
        return;
      }
      Window* w = app.window(label);
      if (op == "close") {
        if (w) w->close();
        // A close request succeeds only when the window existed at lookup time.
        w ? succeed(nullptr) : fail("window not found: " + label);
        return;
      }
      if (!w) {
        succeed(json{{"exists", false}});
        return;
      }
      Point p = w->position();
      Size s = w->size();
      succeed(json{{"exists", true},
                   {"visible", w->is_visible()},
                   {"focused", w->is_focused()},
                   {"x", p.x},
                   {"y", p.y},
                   {"width", s.width},
                   {"height", s.height},
                   {"url", w->url()}});
    });
  } else if (op == "exit") {
    // Unlike the other operations, this one runs on the socket thread and answers as soon as
    // `exit` returns.
    app.exit(request.value("code", 0));
    succeed(nullptr);
  } else {
    fail("unknown operation: " + op);
  }
  // Waits in 100 ms steps rather than without limit, so a stopping server is not held by an answer
  // that never arrives.
  while (!stopping) {
    if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
      return future.get();
    }
  }
  return json{{"ok", false}, {"error", "stopping"}};
}

void Automation::Server::loop() {
  while (!stopping) {
    // Any failure other than EINTR ends the thread; the destructor's shutdown of `listen_fd` makes
    // `accept4` fail this way.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred peer{};
    socklen_t peer_len = sizeof(peer);
    // A connection is refused unless the peer's effective uid equals this process's uid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 ||
        peer.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu);
      client_fd = fd;
    }
    std::string buffer;
    char chunk[4096];
    bool open = true;
    while (open && !stopping) {
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Handles every complete line in the buffer and keeps any partial tail for the next `recv`.
      // For example, "a\nb" handles "a" and keeps "b".
      for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        json request = json::parse(line, nullptr, false);
        // Text that does not parse comes back discarded and is not an object, so it gets this
        // error without running anything.
        json answer = request.is_object() ? run(request)
                                          : json{{"ok", false}, {"error", "not a JSON object"}};
        // With the replace handler, invalid UTF-8 in an answer becomes U+FFFD instead of throwing.
        // If the write fails, the connection is dropped.
        if (!write_all(fd, answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
          open = false;
          break;
        }
      }
    }
    {
      std::lock_guard lock(mu);
      client_fd = -1;
    }
    ::close(fd);
  }
}

Status Automation::serve(const std::filesystem::path& path) {
  MK_ASSERT_MAIN_THREAD();
  if (server_) return AppError::internal("the automation socket is served already");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // `sun_path` must also hold the terminating NUL, so a path whose length equals the array size is
  // refused too.
  if (p.size() >= sizeof(addr.sun_path))
    return AppError::internal("automation socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  auto server = std::make_unique<Server>(*this);
  server->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd < 0) return AppError::io(std::error_code(errno, std::generic_category()));
  ::unlink(p.c_str());
  // The mask 0177 makes the file that `bind` creates mode 0600; the old mask is restored straight
  // after.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(server->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old_mask);
  // On failure, `server` is destroyed here, and its destructor closes `listen_fd` since no thread
  // was started.
  if (bound != 0 || ::listen(server->listen_fd, 4) != 0) {
    return AppError::io(std::error_code(errno, std::generic_category()));
  }
  // The raw pointer stays valid because `server_` owns the server and its destructor joins the
  // thread before freeing it.
  Server* s = server.get();
  server->thread = rt::spawn_named("mk-automation", [s] { s->loop(); });
  server_ = std::move(server);
  MK_LOG_INFO(kLog, "shell: automation socket at {}", p);
  return ok_status();
}

Automation::~Automation() = default;

}  // namespace mk::shell

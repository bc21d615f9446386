// The desktop shell against real GTK and WebKit, under a private Xvfb and D-Bus session.
//
// One Application serves every case (GTK and the web context are per process); each case drives
// the real web views through the test automation hook and iterates the main loop until what it
// waits for has happened.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/proc_stats.hpp"
#include "core/address.hpp"
#include "core/granted_paths.hpp"
#include "rt/thread.hpp"
#include "shell/app_impl.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/dialogs.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/shell_open.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/window_state.hpp"
#include "support/log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/x_pointer.hpp"
#include "support/xvfb.hpp"
#include "support/xvfb_automation.hpp"

namespace mk::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The policy TestAssets attaches to HTML assets only. script-src 'self' has no 'unsafe-inline', so
// the inline script in kIndexHtml is refused while /app.js runs. frame-src admits the own origin
// and the mkforeign scheme, so both frames in the frame test can load.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "frame-src 'self' mkforeign:";

// ------------------------------------------------------------------------------------------------
// The pages

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Shell test</title>
<script src="/app.js"></script>
<script>window.inlineRan = true;</script>
<style>html, body { margin: 0; height: 100%; background: #2a6df4; }</style>
</head><body><h1 id="h">Mirekoda</h1></body></html>
)";

// Runs in the index page's head and sets up what the tests read back. appJsRan marks a loaded page
// for wait_loaded. violations collects refused CSP directives. frameReports gathers what child
// frames post to the parent, and received is the log the event tests fill. It loads before the
// inline script, so its securitypolicyviolation listener is already in place when that script is
// refused.
constexpr const char* kAppJs = R"(
window.appJsRan = true;
window.violations = [];
window.frameReports = [];
window.received = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.violations.push(e.violatedDirective);
});
window.addEventListener('message', function (e) { window.frameReports.push(e.data); });
)";

// Tries the command channel from inside a frame, without the bridge's token.
constexpr const char* kFrameJs = R"(
(function () {
  var tag = location.protocol === 'mirekoda:' ? 'own' : 'foreign';
  function report(v) { v.frame = tag; parent.postMessage(v, '*'); }
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mk;
  if (!h) { report({ absent: true, bridge: !!window.__MK__ }); return; }
  h.postMessage({ cmd: 'echo', args: '{"x":1}', token: '' }).then(function (text) {
    report({ text: text, bridge: !!window.__MK__ });
  }, function (e) { report({ error: String(e) }); });
})();
)";

// Added as HTML, so it gets the policy header. frame.js is referenced by a relative path and
// resolves against whichever origin serves this markup.
constexpr const char* kFrameHtml =
    "<!doctype html><meta charset=\"utf-8\"><script src=\"frame.js\"></script>";

// The top-level page serve_foreign answers for /page.html. Its script calls invoke through the
// bridge, so a test can see what a foreign top frame gets when it has __MK__.
constexpr const char* kForeignPageHtml =
    "<!doctype html><meta charset=\"utf-8\"><title>Foreign</title>"
    "<script src=\"foreign-page.js\"></script>";

// result stays null until the invoke settles, and the test waits for it to be non-null. Either
// outcome is wrapped, as {value} or {error}, so a rejection is read back the same way as an
// answer.
constexpr const char* kForeignPageJs = R"(
window.result = null;
window.__MK__.invoke('echo', { x: 1 }).then(function (v) { window.result = { value: v }; },
                                             function (e) { window.result = { error: e }; });
)";

// An in-memory AssetProvider that logs every path it is asked for, so the page tests can check
// which key the shell looked up after normalising a request. serve locks mu_ before logging, and
// requests() copies the log under the same lock, so the test can read it while pages keep loading.
// files_ is filled in the constructor and only read afterwards.
class TestAssets final : public AssetProvider {
 public:
  // The last flag marks HTML, which alone gets the policy. The accented name is stored as raw
  // UTF-8 bytes, so the shell's percent-decoding of /caf%C3%A9.txt must produce these exact bytes
  // for the lookup to hit.
  TestAssets() {
    add("index.html", kIndexHtml, "text/html", true);
    add("app.js", kAppJs, "text/javascript", false);
    add("frame.html", kFrameHtml, "text/html", true);
    add("frame.js", kFrameJs, "text/javascript", false);
    add("caf\xc3\xa9.txt", "accented", "text/plain", false);
  }

  // Looks a path up in four steps: the exact key, the key plus .html, the key as a folder with
  // index.html, and last index.html itself. Any unknown page therefore falls back to the app
  // shell. For "settings" the steps try settings, settings.html and settings/index.html, then land
  // on index.html. Paths under nofallback/ return nothing at once, which gives the tests a request
  // the provider refuses.
  std::optional<Asset> serve(std::string_view path) const override {
    std::lock_guard lock(mu_);
    // Logged before any lookup, refused paths included, so a test can assert on the key the shell
    // asked for even when nothing was served.
    requests_.emplace_back(path);
    if (path.starts_with("nofallback/")) return std::nullopt;
    for (const std::string& key : {std::string(path), std::string(path) + ".html",
                                   std::string(path) + "/index.html", std::string("index.html")}) {
      auto it = files_.find(key);
      if (it != files_.end()) return it->second;
    }
    return std::nullopt;
  }

  // Returns a copy taken under the lock, so a caller can search it while serve keeps appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Only HTML gets content_security_policy. This is why fetching /app.js shows no policy header in
  // LoadFromOwnSchemeUnderThePolicyHeader, while /index.html shows kPolicy.
  void add(std::string key, std::string body, std::string mime, bool html) {
    Asset a{.bytes = std::move(body), .mime_type = std::move(mime)};
    if (html) a.content_security_policy = kPolicy;
    files_.emplace(std::move(key), std::move(a));
  }

  // Written only by the constructor and read by serve, so it needs no lock.
  std::map<std::string, Asset> files_;
  mutable std::mutex mu_;
  // Declared mutable because serve is const yet records each request.
  mutable std::vector<std::string> requests_;  // guarded by mu_
};

// A second origin, for pages and frames that are not ours.
void serve_foreign(WebKitURISchemeRequest* request, gpointer) {
  // Only the path is looked at, so the host part of a mkforeign address, such as "other", plays no
  // part in what is served.
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string body;
  const char* mime = "text/html";
  // Unknown paths fall through with an empty body and text/html. The request is still finished
  // rather than left pending.
  if (path == "/frame.html") {
    body = "<!doctype html><meta charset=\"utf-8\"><script src=\"frame.js\"></script>";
  } else if (path == "/frame.js") {
    body = kFrameJs;
    mime = "text/javascript";
  } else if (path == "/page.html") {
    body = kForeignPageHtml;
  } else if (path == "/foreign-page.js") {
    body = kForeignPageJs;
    mime = "text/javascript";
  }
  // The stream owns a g_strdup copy of the body and frees it with g_free, so the local string may
  // go out of scope once the request is finished.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
  // Once the request holds the stream, the handler releases its own reference on the next line.
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), mime);
  g_object_unref(stream);
}

// ------------------------------------------------------------------------------------------------
// A session manager on the private bus, to end the session with.

constexpr const char* kAppId = "ru.mirekoda.test";
// Introspection data for the fake. interfaces[0] is the manager itself. interfaces[1] is the
// per-client interface that carries EndSessionResponse and the EndSession signal. start and
// on_call index the parsed node by this order, so the two interfaces must stay in it.
constexpr const char* kSessionXml = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" direction="in"/><arg type="s" direction="in"/>
    </method>
    <signal name="EndSession"><arg type="u"/></signal>
  </interface>
</node>)";

// Each registered client gets its own object; what each answered to the end of the session is
// kept by path.
struct FakeSessionManager {
  // The fake's own connection to the private bus, opened by start; null until then.
  GDBusConnection* bus = nullptr;
  // The parsed kSessionXml. It is kept so on_call can register each new client object with the
  // node's second interface.
  GDBusNodeInfo* node = nullptr;
  std::map<std::string, std::string> client_paths;     // app id -> object path
  // One entry is appended per EndSessionResponse, so a test can tell a single answer from repeated
  // ones.
  std::map<std::string, std::vector<bool>> responses;  // object path -> answers

  // One handler serves both the manager object and every client object; the object path in the
  // call tells which client answered. RegisterClient registers the client interface at a new path
  // before replying with that path, so the client can call EndSessionResponse on it at once. Any
  // other method, UnregisterClient included, gets an empty success reply.
  static void on_call(GDBusConnection*, const char*, const char* path, const char*,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    std::string_view m(method);
    if (m == "RegisterClient") {
      const char* app_id = nullptr;
      const char* startup = nullptr;
      g_variant_get(params, "(&s&s)", &app_id, &startup);
      // Numbered from the count of known clients, so the first registration gets .../Client1, the
      // path the Exit test later reads from client_paths.
      std::string client =
          "/org/gnome/SessionManager/Client" + std::to_string(self->client_paths.size() + 1);
      // The client object uses the same vtable and self, so EndSessionResponse calls on it come
      // back into this function with that client's path.
      g_dbus_connection_register_object(self->bus, client.c_str(), self->node->interfaces[1],
                                        &kVtable, self, nullptr, nullptr);
      self->client_paths[app_id] = client;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", client.c_str()));
    } else if (m == "EndSessionResponse") {
      gboolean ok = FALSE;
      const char* reason = nullptr;
      // &s borrows the reason string from params, which is valid for the whole call. Only the
      // boolean is kept.
      g_variant_get(params, "(b&s)", &ok, &reason);
      // path is the client object's path, the same string client_paths holds, so a test can index
      // responses with the value it looked up there.
      self->responses[path].push_back(ok);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // An empty reply, so a caller of any other method is not left waiting.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  // Only method calls are handled; there are no property getters or setters. It is static and
  // constexpr, so both registrations can take its address for the manager's whole life.
  static constexpr GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

  // Connects as a bus client to the given address, registers the manager object, then asks for the
  // well-known name. The object is registered before the name is requested, so a client that sees
  // the name finds the object already there. Returns false if the connection or the name request
  // fails.
  bool start(const std::string& address) {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    node = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
    g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", node->interfaces[0],
                                      &kVtable, this, nullptr, nullptr);
    // Flag 4 is the D-Bus "do not queue" flag, so the request does not wait in line if another
    // connection owns the name.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.gnome.SessionManager", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (!owned) return false;
    g_variant_unref(owned);
    return true;
  }

  // Emits EndSession with flags 0 from the client's own object path. With no destination it goes
  // to every connection matching that path and interface. The shell answers with
  // EndSessionResponse, which on_call records under the same path.
  void end_session(const std::string& client) {
    g_dbus_connection_emit_signal(bus, nullptr, client.c_str(),
                                  "org.gnome.SessionManager.ClientPrivate", "EndSession",
                                  g_variant_new("(u)", 0u), nullptr);
  }
};

// Created in SetUp and deleted in TearDown. GDBus runs on_call in the main context that was
// current at registration, which is the main thread's here, so tests that pump that loop read
// client_paths and responses without locking.
FakeSessionManager* g_session = nullptr;

// A default handler for https and folders that writes what it was given into a file.
void install_fake_default_handler(const testing::PrivateDesktop& desktop,
                                  const std::filesystem::path& log) {
  // A shell script that appends its first argument, one per line, to the log. The tests wait for a
  // newline in the log to know the handler ran.
  std::filesystem::path script = desktop.root() / "fake-open.sh";
  {
    std::ofstream out(script);
    // The log path goes inside single quotes, which holds only while the path itself contains no
    // single quote.
    out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  // owner_all gives the owner read, write and execute and nobody else anything, which makes the
  // script runnable from the entry's Exec line.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The entry lives in the private desktop's data folder, so the launcher lookup made inside this
  // session finds it.
  std::filesystem::create_directories(desktop.data_dir() / "applications");
  {
    std::ofstream out(desktop.data_dir() / "applications" / "mk-fake-open.desktop");
    // %u hands the script a single URI. MimeType lists both the https scheme handler and folders,
    // so open_url, shell open and reveal_item_in_dir all end at the same script. NoDisplay keeps
    // it out of menus.
    out << "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n";
  }
  // mimeapps.list in the private config folder makes this entry the default for https links and
  // for folders.
  std::ofstream out(desktop.config_dir() / "mimeapps.list");
  out << "[Default Applications]\nx-scheme-handler/https=mk-fake-open.desktop\n"
         "inode/directory=mk-fake-open.desktop\n";
}

using testing::read_text;

// ------------------------------------------------------------------------------------------------
// The test application

struct SinkRecord {
  std::string cmd;
  // Recorded with each call, next to the command name.
  CallOrigin origin;
};

// Everything SetUp builds once and the tests share through g. Fields marked main thread are
// written only from callbacks the shell runs there, and they are read by tests pumping the same
// loop, so they go unlocked. sink_calls and held are touched under mu. The early_* flags are
// atomics because the closures that set them may run on a different thread from the one that reads
// them.
struct Fixture {
  // Owns the display, the private bus and the temporary folders. TearDown resets it only after the
  // application is gone.
  std::unique_ptr<testing::PrivateDesktop> desktop;
  std::unique_ptr<Application> app;
  // The same provider the application serves pages from; the tests keep this pointer to read its
  // request log.
  std::shared_ptr<TestAssets> assets;

  std::mutex mu;
  std::vector<SinkRecord> sink_calls;       // guarded by mu
  // Each Reply is a handle that can be moved to another thread and answered later; see take_held
  // and answer_held.
  std::vector<std::pair<int, Reply>> held;  // "hold" calls by their n, guarded by mu
  // Set by the detached thread of the "task" command. It is atomic because that thread writes it
  // while the main thread reads it.
  std::atomic<bool> task_answered_off_main{false};

  // Every window event on_window_event saw, with the window's label. Tests clear it before acting
  // and then search it.
  std::vector<std::pair<std::string, WindowEventKind>> window_events;  // main thread
  std::vector<RunEventKind> run_events;                                // main thread
  std::vector<ExitCause> exit_requests;                                // main thread
  std::vector<std::string> new_window_requests;                        // main thread
  // While true, the run callback prevents ExitRequested from ending the run.
  // AnExitRequestMayBeVetoed sets it around its exit(0) and clears it afterwards.
  bool veto_exit = false;                                              // main thread

  // Taken from the plugin before it was moved into the application, which owns it from then on.
  plugins::WindowState* window_state = nullptr;
  std::vector<plugins::SecondStart> second_starts;  // main thread
  // Filled by acquire in SetUp, then moved into the application by add_plugin, so it is empty for
  // the rest of the run.
  std::unique_ptr<plugins::SingleInstance> single_instance;
  std::filesystem::path opened_log;  // what the fake default handler was asked to open

  // run_on_main before the loop ran.
  std::atomic<bool> early_ran{false};
  // early_ran copied straight after the first run_on_main in SetUp, before the loop ever ran.
  // false here shows the closure was queued rather than run inside the call.
  bool early_ran_inline = false;
  // Whether the closure posted from a plain thread ran on the main thread when it finally ran.
  std::atomic<bool> early_thread_ran_on_main{false};
  std::atomic<bool> early_thread_ran{false};
};

// Created in SetUp and left in place after TearDown, so tests and callbacks can use it for the
// whole process.
Fixture* g = nullptr;

using testing::pump_until;

// Runs script in the window with that label through the automation hook. The scripts in this file
// use await and end in return, and the returned value comes back as JSON.
Result<json> eval(const std::string& label, const std::string& script) {
  return testing::evaluate(*g->app, label, script);
}

// Runs the script again and again until it returns true; false means it never did. The tests use
// it wherever a page needs time to catch up.
bool eval_until(const std::string& label, const std::string& script) {
  return testing::eval_until(*g->app, label, script);
}

// The outcome of an invoke in the page: {"ok": value} or {"err": value}.
json page_invoke(const std::string& label, const std::string& call) {
  // The try/catch inside the page turns a rejected invoke into {err: reason} instead of a failed
  // evaluation, so only an error in the script itself reaches the check below. invoke('echo')
  // yields {ok: {}}, and an unknown command yields {err: "Command ... not found"}.
  auto r = eval(label, "try { return {ok: await " + call + "}; } catch (e) { return {err: e}; }");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  // A failed evaluation yields null json, which then fails the caller's comparison without
  // aborting the caller.
  return r.ok() ? r.value() : json();
}

// appJsRan comes from /app.js. This proves the page loaded with its file script from the own
// scheme, not merely that some document finished loading.
bool wait_loaded(const std::string& label) {
  return eval_until(label, "return document.readyState === 'complete' && window.appJsRan === true");
}

// Every test window is 640 x 480, can shrink no smaller than 320 x 240, and is not focused on
// creation. The label is part of the title, so windows can be told apart on screen.
WindowConfig window_config(std::string label, std::string url = "index.html") {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = "Shell test " + c.label;
  c.size = {640, 480};
  c.min_size = {320, 240};
  c.focus = false;
  return c;
}

// The application's command sink. A command that passed the shell's checks lands here, is
// recorded, and is answered through call.reply according to its name. Returning false makes the
// page see "Command X not found", as the unknown-command rows show. task and hold answer later but
// still return true, because their reply handle lives on.
bool sink(CommandCall call) {
  {
    std::lock_guard lock(g->mu);
    // Recorded under the lock before dispatch, unknown commands included. The refusal tests
    // compare counts to prove a refused call never got this far.
    g->sink_calls.push_back({call.cmd, call.origin});
  }
  // The payload holds either JSON or raw bytes. For a bytes payload args is null, and echo then
  // answers null.
  const json* args = std::get_if<json>(&call.payload);
  if (call.cmd == "echo") {
    call.reply.resolve(args ? *args : json());
  } else if (call.cmd == "fail_object") {
    call.reply.reject(json{{"code", "generic"},
                           {"kind", "Internal"},
                           {"message", "boom"},
                           {"params", {{"message", "boom"}}}});
  } else if (call.cmd == "fail_string") {
    call.reply.reject(
        "invalid args `confId` for command `fail_string`: command fail_string missing required "
        "key confId");
  } else if (call.cmd == "task") {
    // Answered later, from another thread, as the dispatcher's tasks do.
    std::thread([reply = call.reply, value = args ? *args : json()] {
      // The reply and the arguments are captured by value and the thread is detached, so the call
      // outlives sink. The short sleep lets sink return before the answer is given.
      std::this_thread::sleep_for(5ms);
      // Read by RoundTripThroughTheSink, which checks the answer came from off the main thread.
      g->task_answered_off_main = !is_main_thread();
      reply.resolve(json{{"from", "task"}, {"args", value}});
    }).detach();
  } else if (call.cmd == "bytes") {
    const auto* bytes = std::get_if<Bytes>(&call.payload);
    if (!bytes) {
      call.reply.reject("expected bytes");
    } else {
      // The sum is taken byte by byte. The page's [1, 2, 250] must give size 3 and sum 253, which
      // holds only if each byte is read as 0..255.
      int sum = 0;
      for (auto b : *bytes) sum += b;
      call.reply.resolve(json{{"size", bytes->size()}, {"sum", sum}});
    }
  } else if (call.cmd == "origin") {
    // Echoes what the shell filled in for the caller: the window label, the page URL, and whether
    // the call came from the top frame and from the own scheme.
    call.reply.resolve(json{{"label", call.origin.window_label},
                            {"url", call.origin.url},
                            {"top", call.origin.from_top_frame},
                            {"own", call.origin.from_own_scheme}});
  } else if (call.cmd == "hold") {
    // Answered whenever the test says.
    std::lock_guard lock(g->mu);
    // n is -1 if the page sent none. The Reply is stored unanswered until a test takes it with
    // take_held.
    g->held.emplace_back(args ? args->value("n", -1) : -1, call.reply);
  } else if (call.cmd == "bad_utf8") {
    // resolve_text hands over JSON text as is, and this text is not valid UTF-8.
    // RoundTripThroughTheSink expects each bad byte to reach the page as U+FFFD.
    call.reply.resolve_text("\"a\xff\xfe b\"");
  } else if (call.cmd == "twice") {
    // Three answers on one reply. The page expects only "first", so the later resolve and reject
    // must have no effect it can see.
    call.reply.resolve("first");
    call.reply.resolve("second");
    call.reply.reject("third");
  } else {
    // Unknown to the sink.
    return false;
  }
  return true;
}

// Every window but "overlay-menu" may use the event and window plugins and app|version.
std::optional<CommandScope> capability_check(const CallOrigin& origin, std::string_view key) {
  // The menu window, and any page not from the own scheme, gets nullopt for every key, which the
  // page sees as "not allowed by ACL". This runs before the table, so even keys listed there are
  // refused for them.
  if (origin.window_label == "overlay-menu" || !origin.from_own_scheme) return std::nullopt;
  // std::less<> lets string_view keys be found without building a string. Keys compare exactly, so
  // "plugin:App|version" misses.
  static const std::set<std::string, std::less<>> allowed = {
      "plugin:event|listen",      "plugin:event|unlisten",
      "plugin:event|emit",        "plugin:event|emit_to",
      "plugin:window|hide",       "plugin:window|is_visible",
      "plugin:app|version",       "plugin:window|inner_size",
      "plugin:app|nosuch",        "plugin:autostart|enable",
      "plugin:autostart|disable", "plugin:autostart|is_enabled",
      "plugin:opener|open_url",   "plugin:opener|reveal_item_in_dir",
      "plugin:dialog|message",    "plugin:dialog|save",
      "plugin:dialog|open",       "plugin:shell|open"};
  // Menu commands, webview_position and resources|close are granted to every remaining window
  // without being listed in the set.
  if (key.starts_with("plugin:menu|") || key == "plugin:webview|webview_position" ||
      key == "plugin:resources|close") {
    return CommandScope{};
  }
  // plugin:app|nosuch is in the set, so it passes here, and the page gets "not found" rather than
  // "not allowed".
  if (!allowed.count(key)) return std::nullopt;
  if (key == "plugin:opener|open_url") {
    return CommandScope{.allow = {json{{"url", "https://*"}}, json{{"url", "http://*"}},
                                  json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}}};
  }
  // An empty CommandScope grants the key; only open_url carries an allow list.
  return CommandScope{};
}

// A 2 x 2 icon: opaque red, half-transparent green, blue, clear.
const WindowIcon kIcon = {
    .width = 2, .height = 2, .rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 0, 0, 0, 0}};

// A program path that needs every escape of a desktop entry's Exec line.
constexpr const char* kOddExecutable = "/opt/Mirekoda Recorder/bin/mk \"q\" $HOME\\x 100%";

// Builds the one application every test shares: the private desktop, the single-instance lock, the
// fake session manager, the early run_on_main calls, the application with its hooks, the plugins,
// and then start. The automation variables are set before the application is created. The instance
// lock is taken before any GTK call. The early calls are queued before start, so RunOnMain can
// check they were not run at once.
class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Fixture();
    auto desktop = testing::PrivateDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    g->desktop = std::move(desktop).value();
    // Turns the automation hook on and gives it a socket inside the private root, the one
    // Automation.SocketServesTheOperations connects to.
    setenv("MK_TEST_AUTOMATION", "1", 1);
    setenv("MK_TEST_AUTOMATION_SOCKET", (g->desktop->root() / "automation.sock").c_str(), 1);

    // The first instance, taken before GTK exists, as the program does.
    auto instance = plugins::SingleInstance::acquire(kAppId, {"primary"}, "/");
    ASSERT_TRUE(instance.ok()) << instance.error().message();
    // The tests that fork a second start rely on this process holding the primary role.
    ASSERT_EQ(instance->role, plugins::SingleInstance::Role::Primary);
    // Held here until the handler is set and add_plugin moves it into the application.
    g->single_instance = std::move(instance->instance);

    g->opened_log = g->desktop->root() / "opened.txt";
    install_fake_default_handler(*g->desktop, g->opened_log);
    g_session = new FakeSessionManager();
    ASSERT_TRUE(g_session->start(g->desktop->dbus().address()));

    // The early calls: queued before GTK exists and before the loop ever ran.
    run_on_main([] { g->early_ran = true; });
    // Read back at once. early_ran is still false here, which
    // RunOnMain.QueuesWhenCalledBeforeTheLoopRuns asserts through early_ran_inline.
    g->early_ran_inline = g->early_ran;
    // The thread is joined at once, long before the loop runs. Its closure must still end up on
    // the main thread, which early_thread_ran_on_main records.
    std::thread([] {
      run_on_main([] {
        g->early_thread_ran_on_main = is_main_thread();
        g->early_thread_ran = true;
      });
    }).join();

    g->assets = std::make_shared<TestAssets>();
    ApplicationOptions o;
    // The version is what plugin:app|version answers in the capability and shared-process tests.
    o.info = {.name = "Mirekoda Test", .version = "0.13.0", .identifier = "ru.mirekoda.test"};
    // A folder under the private desktop's data folder. The WindowState test reads
    // .window-state.json from here.
    o.data_dir = g->desktop->data_dir() / "ru.mirekoda.test";
    o.assets = g->assets;
    // Only main exists at start. The other tests create their own windows and destroy them before
    // they end.
    o.windows = {window_config("main")};
    // Set as every window's icon. EveryWindowCarriesTheDefaultIcon reads it back from the X
    // property.
    o.default_icon = kIcon;
    o.command_sink = sink;
    o.capability_check = capability_check;
    // A stream paced so slowly that only showing the window again lets what waits go.
    o.event_pacing.emplace(
        "test://paced",
        EventPacing{
            .interval = std::chrono::hours(1),
            .merge = [](nlohmann::ordered_json& waiting, const nlohmann::ordered_json& next) {
              // Folds waiting events by keeping the largest v. With 5 and then 2 waiting,
              // waiting["v"] becomes max(5, 2) = 5, and one event with v 5 is delivered.
              waiting["v"] = std::max(waiting["v"].get<int>(), next["v"].get<int>());
            }});
    // Allows every navigation but logs new-window requests.
    // PagesOpenNoWindowsButThePolicySeesTheRequest checks that a window.open arrives here while no
    // window is made.
    o.navigation_policy = [](Application&, Window&, const std::string& url, NavigationKind kind) {
      if (kind == NavigationKind::NewWindow) g->new_window_requests.push_back(url);
      return true;
    };
    // Records each window event. A close request on main is prevented and turned into hide; other
    // windows close for real, as CloseOfOtherWindowsDestroysThem shows.
    o.on_window_event = [](Application&, Window& w, WindowEvent& e) {
      g->window_events.emplace_back(w.label(), e.kind);
      if (e.kind == WindowEventKind::CloseRequested && w.label() == "main") {
        e.prevent_close();
        w.hide();
      }
    };
    // Only records the cause. The Exit tests raise SIGTERM and SIGINT and expect the run to carry
    // on with both causes logged.
    o.on_exit_request = [](Application&, ExitCause cause) { g->exit_requests.push_back(cause); };
    auto app = Application::create(std::move(o));
    ASSERT_TRUE(app.ok()) << app.error().message();
    g->app = std::move(app).value();
    // The second origin is registered on the application's web context after create and before any
    // window loads a mkforeign address.
    webkit_web_context_register_uri_scheme(g->app->web_context(), "mkforeign", serve_foreign,
                                           nullptr, nullptr);
    // On a second start, records it and focuses main. SecondStartIsHandedToTheFirstAndExitsZero
    // then expects main visible, even though the second start passed --hidden.
    g->single_instance->set_handler([](Application& app, const plugins::SecondStart& second) {
      g->second_starts.push_back(second);
      if (Window* main = app.window("main")) main->focus();
    });
    // Moves the instance into the application; g->single_instance is empty from here on.
    g->app->add_plugin(std::move(g->single_instance));
    // kOddExecutable is what EntryStartsThisProgramHidden expects back after decoding the Exec
    // line.
    g->app->add_plugin(std::make_unique<plugins::Autostart>(plugins::AutostartOptions{
        .app_id = kAppId,
        .app_name = "Mirekoda Test",
        .executable = kOddExecutable,
    }));
    // What the program made, for the opener: the files under "made" of the desktop's root.
    g->app->add_plugin(std::make_unique<plugins::Opener>(plugins::OpenerOptions{
        .made_by_program = [](Application&, const std::filesystem::path& path) {
          // The trailing empty component adds a separator, so "made" matches only as a whole
          // folder: root/made/x passes, root/madeX/y does not.
          const std::string made = (g->desktop->root() / "made" / "").string();
          return path.string().starts_with(made);
        }}));
    // shell|open takes address::openable as its rule. OneAddressRuleForEveryOpener expects it to
    // refuse exactly what open_url refuses.
    g->app->add_plugin(std::make_unique<plugins::ShellOpen>(&address::openable));
    g->app->add_plugin(std::make_unique<plugins::Dialogs>());
    auto window_state = std::make_unique<plugins::WindowState>();
    // The pointer is taken before the move; the application owns the plugin from the next line on.
    g->window_state = window_state.get();
    g->app->add_plugin(std::move(window_state));
    // The run callback logs every run event and prevents ExitRequested while veto_exit is set.
    auto started = g->app->start([](Application&, RunEvent& e) {
      g->run_events.push_back(e.kind);
      if (e.kind == RunEventKind::ExitRequested && g->veto_exit) e.prevent_exit();
    });
    ASSERT_TRUE(started.ok()) << started.error().message();
  }

  void TearDown() override {
    // Windows and page processes go before the display does.
    g->app.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Runs after the pending sources have been drained, and before the desktop whose bus its
    // connection uses goes.
    delete std::exchange(g_session, nullptr);
    g->desktop.reset();
  }
};

// ------------------------------------------------------------------------------------------------
// The main thread's door

TEST(RunOnMain, QueuesWhenCalledBeforeTheLoopRuns) {
  // Copied right after the first run_on_main in SetUp; false proves that call was queued.
  EXPECT_FALSE(g->early_ran_inline);
  // Both early closures run only once the loop turns, which pump_until makes happen here.
  ASSERT_TRUE(pump_until([] { return g->early_ran.load() && g->early_thread_ran.load(); }));
  EXPECT_TRUE(g->early_thread_ran_on_main);
}

// Called on the main thread, run_on_main still queues. The closure that pushes 2 runs after the
// inline push of 1, and 3 runs after 2.
TEST(RunOnMain, QueuesWhenCalledOnTheMainThread) {
  std::vector<int> order;
  run_on_main([&] { order.push_back(2); });
  order.push_back(1);
  run_on_main([&] { order.push_back(3); });
  ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
  // 1, 2, 3: neither closure ran inside its own run_on_main call, and queued closures keep the
  // order they were posted in.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// ------------------------------------------------------------------------------------------------
// Pages from memory

TEST(Pages, LoadFromOwnSchemeUnderThePolicyHeader) {
  ASSERT_TRUE(wait_loaded("main"));
  // __MK__.label is set by the bridge for each window, so "main" shows the page knows which window
  // it is in.
  auto page = eval("main",
                   "return {url: location.href, title: document.title, inline: !!window.inlineRan,"
                   " violations: window.violations, label: window.__MK__.label};");
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page.value()["url"], "mirekoda://localhost/index.html");
  EXPECT_EQ(page.value()["title"], "Shell test");
  EXPECT_EQ(page.value()["label"], "main");
  // The policy arrived as a header: the inline script was refused, the file script ran.
  EXPECT_FALSE(page.value()["inline"].get<bool>());
  // Exactly one violation, from the refused inline script; the file script from 'self' raised
  // none.
  ASSERT_EQ(page.value()["violations"].size(), 1u);
  EXPECT_TRUE(page.value()["violations"][0].get<std::string>().starts_with("script-src"));

  // fetch goes through the same own-scheme handler, so the response headers show what the
  // provider's Asset turned into.
  auto header = eval("main",
                     "const r = await fetch('/index.html');"
                     "return {csp: r.headers.get('Content-Security-Policy'),"
                     " type: r.headers.get('Content-Type')};");
  ASSERT_TRUE(header.ok()) << header.error().message();
  EXPECT_EQ(header.value()["csp"], kPolicy);
  auto script =
      eval("main",
           "const r = await fetch('/app.js');"
           "return {csp: r.headers.get('Content-Security-Policy'), body: await r.text()};");
  ASSERT_TRUE(script.ok()) << script.error().message();
  // app.js was added without the HTML flag, so it carries no policy header.
  EXPECT_TRUE(script.value()["csp"].is_null());
  // Compared with kAppJs as a whole, so the provider's bytes reach the page unchanged.
  EXPECT_EQ(script.value()["body"], kAppJs);
}

TEST(Pages, UnknownPathsFallBackAndPathsAreDecoded) {
  ASSERT_TRUE(wait_loaded("main"));
  struct Row {
    const char* name;
    const char* fetch;
    const char* provider_key;  // what the provider was asked first
    bool found;
    const char* body_contains;
  };
  // Each row names the key the shell should ask the provider for after normalising. A query is
  // stripped, a trailing slash is dropped, and percent escapes are decoded to UTF-8 bytes. The
  // last row hits the nofallback/ refusal in TestAssets, and the page sees a failed fetch.
  const Row rows[] = {
      {"unknown page", "/settings", "settings", true, "<title>Shell test</title>"},
      {"trailing slash", "/settings/", "settings", true, "<title>Shell test</title>"},
      {"root", "/", "index.html", true, "<title>Shell test</title>"},
      {"query ignored", "/frame.html?menu=x", "frame.html", true, "frame.js"},
      {"percent-encoded", "/caf%C3%A9.txt", "caf\xc3\xa9.txt", true, "accented"},
      {"provider refuses", "/nofallback/x", "nofallback/x", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = eval("main", std::string("try { const r = await fetch('") + row.fetch +
                              "'); return {status: r.status, body: await r.text()}; }"
                              " catch (e) { return {error: String(e)}; }");
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto requests = g->assets->requests();
    // Searches the whole request log, which keeps growing across tests and rows.
    EXPECT_NE(std::find(requests.begin(), requests.end(), row.provider_key), requests.end());
    if (row.found) {
      EXPECT_EQ(r.value()["status"], 200);
      EXPECT_NE(r.value()["body"].get<std::string>().find(row.body_contains), std::string::npos);
    } else {
      // When the provider returns nothing, fetch rejects, and the page catches that as {error}. No
      // status code is checked for this row.
      EXPECT_TRUE(r.value().contains("error")) << r.value().dump();
    }
  }
}

TEST(Pages, WindowsShareLocalStorage) {
  ASSERT_TRUE(wait_loaded("main"));
  // A second window on the same own origin; only its localStorage is compared with main's.
  ASSERT_TRUE(g->app->create_window(window_config("storage")).ok());
  ASSERT_TRUE(wait_loaded("storage"));
  ASSERT_TRUE(eval("main", "localStorage.setItem('shared', 'from main'); return true;").ok());
  // Another page process sees the write once storage has passed it on.
  EXPECT_TRUE(eval_until("storage", "return localStorage.getItem('shared') === 'from main'"));
  // Destroyed before the test ends, so later tests see only the windows they made; most tests
  // below end the same way.
  g->app->window("storage")->destroy();
}

// ------------------------------------------------------------------------------------------------
// The command channel

TEST(Commands, RoundTripThroughTheSink) {
  ASSERT_TRUE(wait_loaded("main"));
  struct Row {
    const char* name;
    const char* call;
    json expected;  // {"ok": value} or {"err": value}
  };
  // Each call goes through invoke, the sink and the reply back to the page. expected is the
  // wrapped outcome from page_invoke. Names match exactly, so "echo_" and "Echo" are both unknown.
  // The escaping row sends a quote, </script>, U+2028 and a backslash, to show that text which
  // would break script source arrives intact.
  const Row rows[] = {
      {"answered at once",
       "window.__MK__.invoke('echo', {confId: 'c1', n: 5, nested: {a: [1]}})",
       {{"ok", {{"confId", "c1"}, {"n", 5}, {"nested", {{"a", {1}}}}}}}},
      {"no arguments", "window.__MK__.invoke('echo')", {{"ok", json::object()}}},
      {"run as a task",
       "window.__MK__.invoke('task', {x: 1})",
       {{"ok", {{"from", "task"}, {"args", {{"x", 1}}}}}}},
      {"error object",
       "window.__MK__.invoke('fail_object')",
       {{"err",
         {{"code", "generic"},
          {"kind", "Internal"},
          {"message", "boom"},
          {"params", {{"message", "boom"}}}}}}},
      {"error string",
       "window.__MK__.invoke('fail_string')",
       {{"err",
         "invalid args `confId` for command `fail_string`: command fail_string missing required "
         "key confId"}}},
      {"unknown command", "window.__MK__.invoke('echo_')", {{"err", "Command echo_ not found"}}},
      {"case differs", "window.__MK__.invoke('Echo')", {{"err", "Command Echo not found"}}},
      {"raw bytes",
       "window.__MK__.invoke('bytes', new Uint8Array([1, 2, 250]))",
       {{"ok", {{"size", 3}, {"sum", 253}}}}},
      {"answered once", "window.__MK__.invoke('twice')", {{"ok", "first"}}},
      {"text that is not UTF-8", "window.__MK__.invoke('bad_utf8')", {{"ok", "a\ufffd\ufffd b"}}},
      {"text that needs escaping",
       "window.__MK__.invoke('echo', {t: '\"</script>\\u2028\\\\'})",
       {{"ok", {{"t", "\"</script>\u2028\\"}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(page_invoke("main", row.call), row.expected);
  }
  // Checked after all rows. The task row already waited for its reply, so the detached thread had
  // set the flag before answering.
  EXPECT_TRUE(g->task_answered_off_main);
}

TEST(Commands, SinkSeesTheCallingWindowAndPage) {
  ASSERT_TRUE(wait_loaded("main"));
  // From the top frame of the own-scheme main page both flags are true, and the URL is the page's
  // full address.
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('origin')"),
            (json{{"ok",
                   {{"label", "main"},
                    {"url", "mirekoda://localhost/index.html"},
                    {"top", true},
                    {"own", true}}}}));
}

TEST(Commands, PluginCallsPassTheCapabilityCheck) {
  ASSERT_TRUE(wait_loaded("main"));
  // overlay-menu is the label capability_check refuses every plugin key for.
  ASSERT_TRUE(g->app->create_window(window_config("overlay-menu")).ok());
  ASSERT_TRUE(wait_loaded("overlay-menu"));
  struct Row {
    const char* name;
    const char* window;
    const char* call;
    json expected;
  };
  // The rows tell the two refusals apart. A key the check does not grant is "not allowed by ACL";
  // a key it grants but nothing serves is "not found". overlay-menu is refused plugins, yet its
  // echo still reaches the sink, so the check bears on plugin: keys only.
  const Row rows[] = {
      {"granted", "main", "window.__MK__.invoke('plugin:app|version')", {{"ok", "0.13.0"}}},
      {"not granted",
       "main",
       "window.__MK__.invoke('plugin:window|close')",
       {{"err", "Command plugin:window|close not allowed by ACL"}}},
      {"granted but no such command",
       "main",
       "window.__MK__.invoke('plugin:app|nosuch')",
       {{"err", "Command plugin:app|nosuch not found"}}},
      {"key differs in case",
       "main",
       "window.__MK__.invoke('plugin:App|version')",
       {{"err", "Command plugin:App|version not allowed by ACL"}}},
      {"menu window: plugin refused",
       "overlay-menu",
       "window.__MK__.invoke('plugin:event|listen', {event: 'x', eventId: 1})",
       {{"err", "Command plugin:event|listen not allowed by ACL"}}},
      {"menu window: own command answered",
       "overlay-menu",
       "window.__MK__.invoke('echo', {a: 1})",
       {{"ok", {{"a", 1}}}}},
      {"window plugin reads its window",
       "main",
       "window.__MK__.invoke('plugin:window|is_visible')",
       {{"ok", true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(page_invoke(row.window, row.call), row.expected);
  }
  g->app->window("overlay-menu")->destroy();
}

TEST(Commands, CallsFromFramesAndForeignPagesAreRefused) {
  ASSERT_TRUE(wait_loaded("main"));
  // Counted before and after: none of the refused posts below may reach the sink.
  std::size_t sink_calls_before = 0;
  {
    std::lock_guard lock(g->mu);
    sink_calls_before = g->sink_calls.size();
  }
  // One frame from the own origin and one from mkforeign. Both run kFrameJs, which posts straight
  // to the message handler with an empty token.
  ASSERT_TRUE(eval("main",
                   "window.frameReports = [];"
                   "for (const src of ['/frame.html', 'mkforeign://other/frame.html']) {"
                   "  const f = document.createElement('iframe'); f.src = src;"
                   "  document.body.appendChild(f); }"
                   "return true;")
                  .ok());
  // kFrameJs reports exactly once per frame, so two reports mean both frames finished.
  ASSERT_TRUE(eval_until("main", "return window.frameReports.length === 2"));
  auto reports = eval("main", "return window.frameReports;");
  ASSERT_TRUE(reports.ok());
  for (const auto& report : reports.value()) {
    SCOPED_TRACE(report.dump());
    // The bridge is the top frame's only; a direct post from a frame is refused as unknown.
    EXPECT_FALSE(report.value("bridge", true));
    // The handler was present in both frames; otherwise the report would carry absent rather than
    // text.
    ASSERT_TRUE(report.contains("text"));
    // The reply is JSON text {ok, value}. A post without a valid token is answered as if the
    // command did not exist.
    EXPECT_EQ(json::parse(report["text"].get<std::string>()),
              (json{{"ok", false}, {"value", "Command echo not found"}}));
  }

  // A page of another origin in the top frame gets the bridge, but not the token.
  WindowConfig foreign = window_config("foreign", "mkforeign://other/page.html");
  // A whole window on the foreign origin. kForeignPageJs calls invoke through the bridge, which
  // that page has.
  ASSERT_TRUE(g->app->create_window(foreign).ok());
  ASSERT_TRUE(
      eval_until("foreign", "return window.result !== undefined && window.result !== null"));
  auto result = eval("foreign", "return window.result;");
  ASSERT_TRUE(result.ok());
  // The same "not found" the frames got: the bridge exists there, but its calls are refused.
  EXPECT_EQ(result.value(), (json{{"error", "Command echo not found"}}));
  g->app->window("foreign")->destroy();

  std::lock_guard lock(g->mu);
  // The sink records every call it gets, so an unchanged count means none of the refused calls
  // reached it.
  EXPECT_EQ(g->sink_calls.size(), sink_calls_before);
}

// A request handed to the bridge as the page script hands it, bypassing `invoke`: what a hostile
// page can send. `request` is a script expression for the request object without its id.
json raw_request(const std::string& label, const std::string& request) {
  // Builds a request as the page script does. It picks a random id from 900000000 to 900999999,
  // listens for the reply event whose detail starts with "id:", fires the request event with the
  // JSON text, and parses what follows the colon. With id 900000123, the reply "900000123:{...}"
  // is cut after the nine digits and the colon, leaving "{...}".
  auto r = eval(label, std::string("const id = 900000000 + Math.floor(Math.random() * 1000000);"
                                   "const reply = new Promise(function (resolve) {"
                                   "  window.addEventListener('") +
                           detail::kReplyEventName +
                           "', function h(e) {"
                           "    if (!e.detail.startsWith(id + ':')) return;"
                           "    window.removeEventListener('" +
                           detail::kReplyEventName +
                           "', h);"
                           "    resolve(e.detail.slice(String(id).length + 1)); }); });"
                           "const request = " +
                           request +
                           "; request.id = id;"
                           "window.dispatchEvent(new CustomEvent('" +
                           detail::kRequestEventName +
                           "', {detail: JSON.stringify(request)}));"
                           "return JSON.parse(await reply);");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : json();
}

TEST(Commands, HostilePagesCannotSpoilTheChannel) {
  ASSERT_TRUE(wait_loaded("main"));
  std::size_t sink_calls_before = 0;
  {
    std::lock_guard lock(g->mu);
    sink_calls_before = g->sink_calls.size();
  }
  // Script text that builds 50000 "[" followed by 50000 "]" in the page, far past the 256 levels
  // the expected messages name.
  const std::string deep = "'['.repeat(50000) + ']'.repeat(50000)";
  struct Row {
    const char* name;
    std::string request;  // a request object as the bridge receives it
    json expected;        // the reply envelope
  };
  // Each row is refused before the sink, with its own reason: depth, a lone surrogate in the name,
  // argument text that is not well-formed JSON, or arguments that are not text at all. The
  // envelope is {ok: false, value: reason}, as raw_request parses it.
  const Row rows[] = {
      {"50000 levels deep",
       "{cmd: 'echo', args: " + deep + "}",
       {{"ok", false}, {"value", "invalid args for command echo: nested deeper than 256 levels"}}},
      {"deep inside a plugin call",
       "{cmd: 'plugin:event|emit', args: '{\"event\":\"x\",\"payload\":' + " + deep + " + '}'}",
       {{"ok", false},
        {"value", "invalid args for command plugin:event|emit: nested deeper than 256 levels"}}},
      {"lone surrogate in the name",
       "{cmd: 'echo\\udc00junk', args: '{}'}",
       {{"ok", false},
        {"value",
         "Command \"echo\\udc00junk\" refused: a command name must be well-formed Unicode"}}},
      {"lone surrogate in the arguments' text",
       "{cmd: 'echo', args: '{\"t\":\"a\\udc00\"}'}",
       {{"ok", false},
        {"value", "invalid args for command echo: arguments must be well-formed JSON text"}}},
      {"arguments that are not text",
       "{cmd: 'echo', args: {t: 1}}",
       {{"ok", false},
        {"value", "invalid args for command echo: arguments must be well-formed JSON text"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(raw_request("main", row.request), row.expected);
  }
  // Through `invoke` alike: the name is not cut at the lone surrogate, and an argument that
  // holds one is not JSON once escaped.
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('echo\\udc00junk')"),
            (json{{"err",
                   "Command \"echo\\udc00junk\" refused: a command name must be well-formed "
                   "Unicode"}}));
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('echo', {t: 'a\\udc00b'})"),
            (json{{"err", "invalid args for command echo: not JSON"}}));
  // The page world's own handler refuses every post. (A 50000-deep value posted there never
  // reaches the program: WebKit drops it on its way and can leave the shared web process busy for
  // the windows after it, so the depth is tested through the bridge above.)
  auto direct_post = eval("main",
                          "try { return JSON.parse(await window.webkit.messageHandlers.mk"
                          "  .postMessage({cmd: 'echo', args: '{}'})); }"
                          "catch (e) { return {thrown: String(e)}; }");
  ASSERT_TRUE(direct_post.ok()) << direct_post.error().message();
  // The post may throw instead of answering. Either way counts as refused, and only an answer is
  // compared.
  if (!direct_post.value().contains("thrown")) {
    EXPECT_EQ(direct_post.value(), (json{{"ok", false}, {"value", "Command echo not found"}}));
  }
  {
    std::lock_guard lock(g->mu);
    EXPECT_EQ(g->sink_calls.size(), sink_calls_before) << "no refused call reached the sink";
  }
  // And the program is still there to answer.
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('echo', {a: 1})"),
            (json{{"ok", {{"a", 1}}}}));
}

TEST(Commands, TheTokenNeverMeetsPageScriptsAndOnlyTheBridgePosts) {
  ASSERT_TRUE(wait_loaded("main"));
  // Setters and getters on Object.prototype see every property that a page's object gains by
  // assignment; the call must still go through and nothing may be seen.
  auto seen = eval("main",
                   "const keys = ['cmd', 'token', 'args', 'bytes'];"
                   "const seen = [];"
                   "const note = function (what, self) {"
                   "  try { seen.push(what + ' ' + JSON.stringify(self)); }"
                   "  catch (e) { seen.push(what); } };"
                   "for (const k of keys) Object.defineProperty(Object.prototype, k, {"
                   "  configurable: true,"
                   "  get() { note('get ' + k, this); },"
                   "  set(v) { note('set ' + k, this); } });"
                   "let value, bytes;"
                   "try {"
                   "  value = await window.__MK__.invoke('echo', {a: 1});"
                   "  bytes = await window.__MK__.invoke('bytes', new Uint8Array([7]));"
                   "} finally { for (const k of keys) delete Object.prototype[k]; }"
                   "return {seen: seen, value: value, bytes: bytes,"
                   "        bridgeHandler: typeof window.webkit.messageHandlers.mkbridge};");
  // seen must stay empty. Had the bridge built its request by assigning cmd, token, args or bytes
  // on plain objects, the prototype setters would have logged it, the token included.
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen.value()["seen"], json::array());
  EXPECT_EQ(seen.value()["value"], (json{{"a", 1}}));
  EXPECT_EQ(seen.value()["bytes"], (json{{"size", 1}, {"sum", 7}}));
  // mkbridge is not visible at all in the page's world, so the page has no way to post through it.
  EXPECT_EQ(seen.value()["bridgeHandler"], "undefined") << "the bridge's handler is not the page's";

  // Even with the window's real token a post from the page's world, top frame or frame, is
  // refused: only the bridge's own world posts calls.
  std::size_t sink_calls_before = 0;
  {
    std::lock_guard lock(g->mu);
    sink_calls_before = g->sink_calls.size();
  }
  // The window's real token, read from its internals, to show that knowing it is not enough.
  const std::string token = g->app->window("main")->impl().token;
  auto posted = eval(
      "main",
      "const message = {cmd: 'echo', args: '{\"x\":1}', token: '" + token +
          "'};"
          "const top = await window.webkit.messageHandlers.mk.postMessage(message);"
          "const f = document.createElement('iframe'); f.src = '/frame.html';"
          "const loaded = new Promise(function (r) { f.onload = r; });"
          "document.body.appendChild(f); await loaded;"
          "const framed = await f.contentWindow.webkit.messageHandlers.mk.postMessage(message);"
          "f.remove();"
          "return {top: JSON.parse(top), framed: JSON.parse(framed)};");
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  // Both posts get the same answer as a post with no token, and the sink count below confirms
  // neither ran.
  const json refused = {{"ok", false}, {"value", "Command echo not found"}};
  EXPECT_EQ(posted.value()["top"], refused);
  EXPECT_EQ(posted.value()["framed"], refused);
  std::lock_guard lock(g->mu);
  EXPECT_EQ(g->sink_calls.size(), sink_calls_before);
}

// ------------------------------------------------------------------------------------------------
// Answers long after the post

// WebKit reads posts into a script context of its own that it releases after ten seconds in which
// no post or script result used it. This much idle time with the pages left alone lets it go;
// less (on a slow machine) only answers earlier than meant, it cannot fail the test.
constexpr auto kEngineIdle = 13s;

// Pumps the main loop for d without waiting on any condition. The extra 5 s keeps pump_until's
// bound from ending the wait before the deadline. The result is discarded, because reaching the
// deadline is the whole point.
void idle_for(std::chrono::seconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  (void)pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 5s);
}

// Threads that keep cores busy, at the lowest priority, while it lives.
class Busy {
 public:
  // volatile keeps the multiply loop from being optimised away. A relaxed load is enough for
  // stop_, which only has to be seen eventually.
  explicit Busy(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        setpriority(PRIO_PROCESS, 0, 19);  // this thread only
        volatile double x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
      });
    }
  }
  // Stops and joins every thread, so the load ends exactly when the Busy object leaves scope.
  ~Busy() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The "hold" calls the sink has taken so far, once there are `count` of them.
std::vector<std::pair<int, Reply>> take_held(std::size_t count) {
  // Waits until at least count calls are held, then takes them all at once, which can be more than
  // count; callers assert the exact size.
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard lock(g->mu);
    return g->held.size() >= count;
  }));
  std::lock_guard lock(g->mu);
  // exchange empties held under the same lock, so calls arriving later start a fresh batch.
  return std::exchange(g->held, {});
}

// What call n is answered with: each kind of answer, and a call dropped unanswered.
void answer_held(int n, Reply reply) {
  // n % 4 picks the answer. 0 resolves JSON with non-ASCII text, </script> and U+2028; 1 resolves
  // raw text; 2 rejects with an object; 3 drops the reply. For n = 101, 101 % 4 = 1, so the page
  // gets {n: 101, raw: true}.
  switch (n % 4) {
    case 0:
      reply.resolve(nlohmann::ordered_json{{"n", n}, {"text", "sp\u00e4t \u2713 </script>\u2028"}});
      break;
    case 1:
      reply.resolve_text("{\"n\":" + std::to_string(n) + ",\"raw\":true}");
      break;
    case 2:
      reply.reject(nlohmann::ordered_json{{"code", "late"}, {"n", n}});
      break;
    // The Reply moved into this function is the call's last copy, and it is destroyed unanswered
    // when the function returns. expect_outcome requires the page's promise to fail then.
    default:
      break;  // the last copy goes here
  }
}

// What the page got for call n, checked against `answer_held`.
void expect_outcome(int n, const json& outcome) {
  SCOPED_TRACE("call " + std::to_string(n) + ": " + outcome.dump());
  // Follows answer_held case by case. A dropped call only has to fail; its reason is not checked.
  switch (n % 4) {
    case 0:
      EXPECT_EQ(outcome, (json{{"ok", {{"n", n}, {"text", "sp\u00e4t \u2713 </script>\u2028"}}}}));
      break;
    case 1:
      EXPECT_EQ(outcome, (json{{"ok", {{"n", n}, {"raw", true}}}}));
      break;
    case 2:
      EXPECT_EQ(outcome, (json{{"err", {{"code", "late"}, {"n", n}}}}));
      break;
    default:
      // Dropped: the page's promise fails instead of waiting for ever.
      EXPECT_TRUE(outcome.contains("err")) << "a dropped call resolved";
      break;
  }
}

// Posts "hold" calls n = first .. first + count - 1 from the page of `label`; their outcomes
// gather in window.lateResults, and the window counts "test://late" events.
bool post_held(const std::string& label, int first, int count) {
  const std::string script =
      "window.lateResults = window.lateResults || {};"
      "if (!window.lateListening) {"
      "  window.lateListening = true; window.lateEvents = 0;"
      "  await window.__MK__.listen('test://late', function () { window.lateEvents++; }); }"
      "for (let n = " +
      std::to_string(first) + "; n < " + std::to_string(first + count) +
      "; n++) {"
      "  window.__MK__.invoke('hold', {n: n}).then("
      "    function (v) { window.lateResults[n] = {ok: v}; },"
      "    function (e) { window.lateResults[n] = {err: e}; }); }"
      "return true;";
  // True once the script ran; the calls themselves are still pending in the page.
  return eval(label, script).ok();
}

// Answers `calls` from another thread, as the dispatcher's tasks do.
std::thread answer_elsewhere(std::vector<std::pair<int, Reply>> calls) {
  // The calls are moved into the thread, so the caller's vector is spent, and the returned thread
  // must be joined.
  return std::thread([calls = std::move(calls)]() mutable {
    for (auto& [n, reply] : calls) answer_held(n, std::move(reply));
  });
}

TEST(LateAnswers, AnyOrderAndTimingAfterTheEngineLetItsContextGo) {
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(g->app->create_window(window_config("late")).ok());
  ASSERT_TRUE(wait_loaded("late"));
  const std::vector<std::string> labels = {"main", "late"};
  // Two windows at 12 calls each make 24 calls to take per batch.
  constexpr int kEach = 12;  // calls per window and batch
  // The load stays on for the whole test.
  Busy busy(2);
  // Fixed seed, so the shuffled answer order is the same on every run.
  std::mt19937 rng(35);
  auto answer_here = [](std::vector<std::pair<int, Reply>> calls) {
    for (auto& [n, reply] : calls) answer_held(n, std::move(reply));
  };
  // Moves the first count entries out of from and erases them, so from keeps the rest.
  auto part = [](std::vector<std::pair<int, Reply>>& from, std::size_t count) {
    std::vector<std::pair<int, Reply>> out(std::make_move_iterator(from.begin()),
                                           std::make_move_iterator(from.begin() + count));
    from.erase(from.begin(), from.begin() + count);
    return out;
  };

  // Batch A: a third answered at once, while the engine still has the context it read them into.
  ASSERT_TRUE(post_held("main", 0, kEach));
  // With main's calls 0..11 above, this completes batch A with late's calls 100..111.
  ASSERT_TRUE(post_held("late", 100, kEach));
  auto a = take_held(2 * kEach);
  ASSERT_EQ(a.size(), 2u * kEach);
  std::shuffle(a.begin(), a.end(), rng);
  // 24 / 3 = 8 calls are answered at once on the main thread, and 16 remain.
  answer_here(part(a, a.size() / 3));

  // A third after the engine let that context go, from another thread, while batch B is posted
  // into the engine's next context.
  idle_for(kEngineIdle);
  // Half of the 16 left, 8 calls, are answered from another thread while batch B is posted.
  std::thread worker = answer_elsewhere(part(a, a.size() / 2));
  // Batch B: late posts n 300..311 and main posts n 200..211.
  ASSERT_TRUE(post_held("late", 300, kEach));
  ASSERT_TRUE(post_held("main", 200, kEach));
  worker.join();
  auto b = take_held(2 * kEach);
  ASSERT_EQ(b.size(), 2u * kEach);

  // The rest of A and all of B once that one is gone too, shuffled together, half here and half
  // elsewhere, with events to both pages in between.
  idle_for(kEngineIdle);
  // The last 8 of A and all 24 of B, 32 in all, shuffled together. 16 go to the worker and 16 are
  // answered here.
  std::move(b.begin(), b.end(), std::back_inserter(a));
  std::shuffle(a.begin(), a.end(), rng);
  worker = answer_elsewhere(part(a, a.size() / 2));
  // 40 events go to both pages between the two halves of the answers, and each page must count all
  // 40.
  for (int i = 0; i < 40; ++i) g->app->emit("test://late", i);
  answer_here(std::move(a));
  worker.join();

  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    // Each page must hold 24 outcomes, its 12 calls from batch A and its 12 from batch B, before
    // the outcomes are checked.
    ASSERT_TRUE(eval_until(label, "return Object.keys(window.lateResults).length === " +
                                      std::to_string(2 * kEach) + " && window.lateEvents === 40"));
    auto results = eval(label, "return window.lateResults;");
    ASSERT_TRUE(results.ok()) << results.error().message();
    // The keys are the n values as strings; expect_outcome works out the expected answer from n
    // alone.
    for (const auto& [key, outcome] : results.value().items())
      expect_outcome(std::stoi(key), outcome);
  }

  // The contexts that carried those answers go as well, and the program still answers.
  idle_for(kEngineIdle);
  // After another idle stretch, a fresh call must still make the round trip.
  EXPECT_EQ(page_invoke("late", "window.__MK__.invoke('echo', {after: true})"),
            (json{{"ok", {{"after", true}}}}));
  g->app->window("late")->destroy();
}

// ------------------------------------------------------------------------------------------------
// Events

TEST(Events, ReachListeningPagesAsData) {
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(g->app->create_window(window_config("second")).ok());
  ASSERT_TRUE(wait_loaded("second"));
  // stop is the unlisten function that listen resolves to; the test calls it for main later on.
  const char* listen =
      "window.received = [];"
      "window.stop = await window.__MK__.listen('test://event', function (e) {"
      "  window.received.push(e); });"
      "return true;";
  ASSERT_TRUE(eval("main", listen).ok());
  ASSERT_TRUE(eval("second", listen).ok());

  // Text that would end a script element, line separators, and backslashes that look like escapes.
  // The payload must arrive as data, equal to what was sent.
  const json payload = {{"text", "quote \" apostrophe ' </script><script>alert(1)</script>"},
                        {"separators", "line\u2028para\u2029end"},
                        {"backslash", "\\u0041 \\"},
                        {"n", 42},
                        {"list", {nullptr, true, 1.5}}};
  g->app->emit("test://event", payload);
  ASSERT_TRUE(eval_until("main", "return window.received.length === 1"));
  ASSERT_TRUE(eval_until("second", "return window.received.length === 1"));
  auto got = eval("main", "return window.received[0];");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value()["event"], "test://event");
  EXPECT_EQ(got.value()["payload"], payload);

  // To one window only; then from a page to every window.
  g->app->emit_to("second", "test://event", "just second");
  // Only second receives the emit_to event; main stays at one event until the page's emit below.
  ASSERT_TRUE(eval_until("second", "return window.received.length === 2"));
  EXPECT_EQ(eval("second", "return window.received[1].payload;").value(), "just second");
  // An emit from a page reaches every listening window, and the invoke itself resolves to null.
  EXPECT_EQ(page_invoke("second", "window.__MK__.emit('test://event', {from: 'page'})"),
            (json{{"ok", nullptr}}));
  ASSERT_TRUE(eval_until("main", "return window.received.length === 2"));
  EXPECT_EQ(eval("main", "return window.received[1].payload;").value(), (json{{"from", "page"}}));

  // After unlisten nothing more arrives at "main"; "second" still hears.
  ASSERT_TRUE(eval("main", "await window.stop(); return true;").ok());
  // Once main has stopped listening, a broadcast reaches second only. second counts 4: the first
  // broadcast, emit_to, its own page emit and this one. main stays at 2.
  g->app->emit("test://event", "late");
  ASSERT_TRUE(eval_until("second", "return window.received.length === 4"));
  EXPECT_EQ(eval("main", "return window.received.length;").value(), 2);

  // Event names may hold only letters, digits, "-", "/", ":" and "_"; listen is refused with this
  // text otherwise.
  EXPECT_EQ(page_invoke("main", "window.__MK__.listen('bad name!', function () {})"),
            (json{{"err",
                   "Event name must include only alphanumeric characters, `-`, `/`, `:` and "
                   "`_`."}}));
  g->app->window("second")->destroy();
}

TEST(Events, PacedStreamsWaitForTheirTimeAndForTheWindowToShow) {
  ASSERT_TRUE(g->app->create_window(window_config("paced")).ok());
  ASSERT_TRUE(wait_loaded("paced"));
  ASSERT_TRUE(
      eval("paced",
           "window.paced = []; window.marks = 0;"
           "await window.__MK__.listen('test://paced', e => window.paced.push(e.payload.v));"
           "await window.__MK__.listen('test://mark', () => window.marks++);"
           "return true;")
          .ok());
  Window* w = g->app->window("paced");
  // Events reach a page in the order they were sent: once a later mark is there, every paced
  // event that went before it is there too.
  int marks = 0;
  // Sends a numbered mark, waits until the page has counted it, then returns window.paced as it
  // stands.
  auto seen = [&](const char* what) {
    g->app->emit("test://mark", ++marks);
    EXPECT_TRUE(eval_until("paced", "return window.marks === " + std::to_string(marks))) << what;
    return eval("paced", "return window.paced;").value();
  };
  // With an hour between deliveries, v 1 goes out at once, while 5 and 2 wait and merge folds them
  // to 5.
  for (int v : {1, 5, 2}) g->app->emit("test://paced", json{{"v", v}});
  EXPECT_EQ(seen("the first at once, the rest wait"), json({1}));
  // Hiding and showing again lets what waits go at once, as a single event.
  w->hide();
  w->show();
  EXPECT_EQ(seen("shown again: what waited, folded"), json({1, 5}));
  w->hide();
  // 7 and then 3 are sent while the window is hidden.
  for (int v : {7, 3}) g->app->emit("test://paced", json{{"v", v}});
  EXPECT_EQ(seen("nothing while hidden"), json({1, 5}));
  w->show();
  // Waits for the third value before sending the mark, so the delivery on show is not raced by the
  // mark check.
  EXPECT_TRUE(eval_until("paced", "return window.paced.length === 3"));
  EXPECT_EQ(seen("shown again: the latest of the hidden stretch"), json({1, 5, 3}));
  w->destroy();
}

TEST(Events, OrderedToOneWindowKeepTheirKeyOrder) {
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(g->app->create_window(window_config("third")).ok());
  ASSERT_TRUE(wait_loaded("third"));
  const char* listen =
      "window.got = [];"
      "await window.__MK__.listen('test://ordered', function (e) { window.got.push(e); });"
      "return true;";
  ASSERT_TRUE(eval("main", listen).ok());
  ASSERT_TRUE(eval("third", listen).ok());

  // ordered_json keeps insertion order, so the page sees the keys z then a rather than sorted.
  g->app->emit_ordered_to("third", "test://ordered", nlohmann::ordered_json{{"z", 1}, {"a", 2}});
  ASSERT_TRUE(eval_until("third", "return window.got.length === 1"));
  EXPECT_EQ(eval("third", "return Object.keys(window.got[0].payload).join();").value(), "z,a");
  // Events arrive in order: the first that "main" hears is the one sent to every window after.
  g->app->emit("test://ordered", "all");
  ASSERT_TRUE(eval_until("main", "return window.got.length === 1"));
  EXPECT_EQ(eval("main", "return window.got[0].payload;").value(), "all");
  g->app->window("third")->destroy();
}

// ------------------------------------------------------------------------------------------------
// Windows

TEST(Windows, CloseOfMainIsVetoedAndHides) {
  ASSERT_TRUE(wait_loaded("main"));
  Window* main = g->app->window("main");
  main->show();
  ASSERT_TRUE(pump_until([&] { return main->is_visible(); }));
  g->window_events.clear();
  gtk_window_close(main->gtk_window());  // as the window manager's close button does
  // Waits for CloseRequested, which on_window_event answers by preventing the close and hiding
  // main.
  ASSERT_TRUE(pump_until([&] {
    return std::find(g->window_events.begin(), g->window_events.end(),
                     std::pair<std::string, WindowEventKind>(
                         "main", WindowEventKind::CloseRequested)) != g->window_events.end();
  }));
  // The same pointer: the window object survived the close.
  ASSERT_EQ(g->app->window("main"), main);
  EXPECT_FALSE(main->is_visible());
  main->show();
  ASSERT_TRUE(pump_until([&] { return main->is_visible(); }));
}

// The window system reads the icon from _NET_WM_ICON: width, height, then one ARGB value per
// pixel, rows from the top.
TEST(Windows, EveryWindowCarriesTheDefaultIcon) {
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(g->app->create_window(window_config("iconed")).ok());
  for (const char* label : {"main", "iconed"}) {
    SCOPED_TRACE(label);
    Window* w = g->app->window(label);
    ASSERT_NE(w, nullptr);
    w->show();
    // The X property can be read only once the window is realised.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_realized(GTK_WIDGET(w->gtk_window())); }));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
    std::vector<std::uint32_t> icon;
    ASSERT_TRUE(pump_until([&] {
      GdkAtom type = GDK_NONE;
      gint format = 0;
      gint length = 0;
      guchar* data = nullptr;
      // Asks for up to 1024 units, far more than this icon's 6 values. A failed read returns
      // false, so the pump tries again.
      if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"),
                            gdk_atom_intern_static_string("CARDINAL"), 0, 1024, FALSE, &type,
                            &format, &length, &data)) {
        return false;
      }
      // Format 32 comes back as longs, each holding one 32-bit value.
      const auto* values = reinterpret_cast<const long*>(data);
      icon.clear();
      // length counts bytes, so length / sizeof(long) gives the number of values, 6 for this icon.
      for (std::size_t i = 0; i < length / sizeof(long); ++i) {
        icon.push_back(static_cast<std::uint32_t>(values[i]));
      }
      g_free(data);
      return !icon.empty();
    }));
    // Width and height 2, then each pixel as one ARGB word with alpha in the top byte. Red with
    // alpha 255 becomes 0xffff0000, green with alpha 128 becomes 0x8000ff00, and the clear pixel
    // becomes 0.
    EXPECT_EQ(icon, (std::vector<std::uint32_t>{2, 2, 0xffff0000, 0x8000ff00, 0xff0000ff, 0}));
  }
  g->app->window("iconed")->destroy();
}

TEST(Windows, CloseOfOtherWindowsDestroysThem) {
  ASSERT_TRUE(g->app->create_window(window_config("call-prompt")).ok());
  ASSERT_FALSE(g->app->create_window(window_config("call-prompt")).ok());  // label taken
  g->window_events.clear();
  // Unlike main, this close is not prevented, so the window is gone at once and the label finds
  // nothing.
  g->app->window("call-prompt")->close();
  EXPECT_EQ(g->app->window("call-prompt"), nullptr);
  EXPECT_NE(
      std::find(g->window_events.begin(), g->window_events.end(),
                std::pair<std::string, WindowEventKind>("call-prompt", WindowEventKind::Destroyed)),
      g->window_events.end());
  // The label is free again.
  ASSERT_TRUE(g->app->create_window(window_config("call-prompt")).ok());
  g->app->window("call-prompt")->destroy();
  // A label with a space is rejected.
  EXPECT_FALSE(g->app->create_window(window_config("bad label")).ok());
}

TEST(Windows, ShareOneWebProcessButEachKeepsItsOwnChannel) {
  ASSERT_TRUE(wait_loaded("main"));
  for (const char* label : {"shared-a", "overlay-menu"}) {
    ASSERT_TRUE(g->app->create_window(window_config(label)).ok());
    ASSERT_TRUE(wait_loaded(label));
  }
  // Counts descendant processes by their name cut to 15 characters, the length process names are
  // kept to. All three windows share one.
  EXPECT_EQ(bench::descendants_named(getpid(), "WebKitWebProces").size(), 1u);

  // Each page still speaks for its own window only, with that window's grants.
  struct Row {
    const char* window;
    const char* call;
    json expected;
  };
  const Row rows[] = {
      {"shared-a", "window.__MK__.invoke('origin').then(o => o.label)", {{"ok", "shared-a"}}},
      {"overlay-menu",
       "window.__MK__.invoke('origin').then(o => o.label)",
       {{"ok", "overlay-menu"}}},
      {"main", "window.__MK__.invoke('plugin:app|version')", {{"ok", "0.13.0"}}},
      {"overlay-menu",
       "window.__MK__.invoke('plugin:app|version')",
       {{"err", "Command plugin:app|version not allowed by ACL"}}},
      // Another window's page is out of reach: no opener, and no window by name.
      {"overlay-menu",
       "Promise.resolve([window.opener === null, window.open('', 'main') === null])",
       {{"ok", {true, true}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.window) + ": " + row.call);
    EXPECT_EQ(page_invoke(row.window, row.call), row.expected);
  }
  // The label set in overlay-menu's page is its own, even though its process is shared.
  EXPECT_EQ(eval("overlay-menu", "return window.__MK__.label;").value(), "overlay-menu");
  g->app->window("shared-a")->destroy();
  g->app->window("overlay-menu")->destroy();
}

TEST(Windows, GeometryAndEvents) {
  WindowConfig c = window_config("overlay");
  // An explicit position and no decorations; the window comes up visible without a show call.
  c.position = Point{100, 120};
  c.decorations = false;
  ASSERT_TRUE(g->app->create_window(c).ok());
  Window* w = g->app->window("overlay");
  // The new window becomes visible and reaches its configured size before anything is changed.
  ASSERT_TRUE(pump_until([&] { return w->is_visible() && w->size() == Size{640, 480}; }));
  g->window_events.clear();
  w->set_size({500, 300});
  w->set_position({200, 210});
  ASSERT_TRUE(pump_until([&] {
    return w->size() == Size{500, 300} && w->position() == Point{200, 210};
  }));
  auto seen = [&](WindowEventKind k) {
    return std::find(g->window_events.begin(), g->window_events.end(),
                     std::pair<std::string, WindowEventKind>("overlay", k)) !=
           g->window_events.end();
  };
  // Both Resized and Moved must be reported; the event log was cleared just before the changes.
  ASSERT_TRUE(
      pump_until([&] { return seen(WindowEventKind::Resized) && seen(WindowEventKind::Moved); }));
  // The smallest size holds.
  w->set_size({10, 10});
  // A request for 10 x 10 ends at min_size, 320 x 240, from window_config.
  ASSERT_TRUE(pump_until([&] { return w->size() == Size{320, 240}; }));
  w->destroy();
}

TEST(Windows, PagesOpenNoWindowsButThePolicySeesTheRequest) {
  ASSERT_TRUE(wait_loaded("main"));
  g->new_window_requests.clear();
  auto labels = g->app->window_labels();
  // window.open returns null: the navigation policy is told of the new-window request, but no
  // window is made.
  auto opened = eval("main", "return window.open('https://example.org/pay') === null;");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened.value(), true);
  ASSERT_TRUE(pump_until([] { return !g->new_window_requests.empty(); }));
  EXPECT_EQ(g->new_window_requests, (std::vector<std::string>{"https://example.org/pay"}));
  // The list of windows is unchanged.
  EXPECT_EQ(g->app->window_labels(), labels);
}

TEST(Windows, WithWindowFromAnotherThread) {
  std::atomic<bool> ran{false};
  std::atomic<bool> missing_ran{false};
  std::thread([&] {
    // Called off the main thread. The closure must run on the main thread and get the named
    // window.
    g->app->with_window("main",
                        [&](Window& w) { ran = (w.label() == "main") && is_main_thread(); });
    // A missing label skips the closure without any error.
    g->app->with_window("no-such-window", [&](Window&) { missing_ran = true; });
  }).join();
  // The thread is joined before pumping, so the closure was queued rather than run inside
  // with_window.
  ASSERT_TRUE(pump_until([&] { return ran.load(); }));
  EXPECT_FALSE(missing_ran);
}

TEST(Windows, StateReadOffTheMainThreadWhileItWaits) {
  WindowConfig c = window_config("state-probe");
  ASSERT_TRUE(g->app->create_window(c).ok());
  Window* w = g->app->window("state-probe");
  ASSERT_TRUE(pump_until([&] { return w->is_visible(); }));
  // The main thread blocks on the reader (join): a read that needed the main thread would hang.
  auto read_off_main = [] {
    std::optional<WindowState> state;
    std::thread([&] { state = g->app->window_state("state-probe"); }).join();
    return state;
  };
  auto shown = read_off_main();
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->visible);

  // Whatever focus the window system gave it, the off-thread copy says the same.
  w->focus();
  EXPECT_EQ(read_off_main()->focused, w->is_focused());
  w->hide();
  ASSERT_TRUE(pump_until([&] { return !w->is_visible(); }));
  auto hidden = read_off_main();
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(*hidden, (WindowState{.visible = false, .focused = w->is_focused()}));

  w->destroy();
  // A destroyed window reads as no state, the same as a label that never existed.
  EXPECT_FALSE(read_off_main().has_value());
  EXPECT_FALSE(g->app->window_state("no-such-window").has_value());
}

// ------------------------------------------------------------------------------------------------
// Exit requests

TEST(Exit, SignalsGoToTheExitRequestHandler) {
  g->exit_requests.clear();
  // SIGTERM is sent to this process. The shell turns it into an exit request with cause Terminate,
  // and the process keeps running.
  raise(SIGTERM);
  ASSERT_TRUE(pump_until([] { return g->exit_requests.size() == 1; }));
  raise(SIGINT);
  ASSERT_TRUE(pump_until([] { return g->exit_requests.size() == 2; }));
  EXPECT_EQ(g->exit_requests, (std::vector<ExitCause>{ExitCause::Terminate, ExitCause::Interrupt}));
}

TEST(Exit, AnExitRequestMayBeVetoed) {
  g->run_events.clear();
  g->veto_exit = true;
  // exit(0) only asks. The run callback sees ExitRequested and prevents it, so the run goes on and
  // no other run event follows.
  g->app->exit(0);
  ASSERT_TRUE(pump_until([] { return !g->run_events.empty(); }));
  EXPECT_EQ(g->run_events, (std::vector<RunEventKind>{RunEventKind::ExitRequested}));
  // Cleared so that later exit requests are not prevented.
  g->veto_exit = false;
}

TEST(Exit, EndOfSessionGoesToTheExitRequestHandler) {
  // Waits until the shell has registered with the fake manager under the app id.
  ASSERT_TRUE(pump_until([] { return g_session->client_paths.count(kAppId) != 0; }));
  std::string client = g_session->client_paths[kAppId];
  g->exit_requests.clear();
  // EndSession is emitted on the client's path. The shell must both raise an exit request with
  // SessionEnd and answer EndSessionResponse with true.
  g_session->end_session(client);
  ASSERT_TRUE(
      pump_until([&] { return !g->exit_requests.empty() && g_session->responses.count(client); }));
  EXPECT_EQ(g->exit_requests, (std::vector<ExitCause>{ExitCause::SessionEnd}));
  EXPECT_EQ(g_session->responses[client], (std::vector<bool>{true}));
}

// ------------------------------------------------------------------------------------------------
// Plugins

TEST(SingleInstance, SecondStartIsHandedToTheFirstAndExitsZero) {
  Window* main = g->app->window("main");
  // Hidden first, so a visible main afterwards shows the handler brought it back.
  main->hide();
  g->second_starts.clear();
  std::filesystem::path cwd = g->desktop->root();
  // The test binary starts itself again; main sends a --second-instance run to second_instance.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // argv[2] is the folder the child changes into and reports as its cwd; --hidden goes along as
    // an ordinary argument.
    execl(self.c_str(), self.c_str(), "--second-instance", cwd.c_str(), "--hidden", nullptr);
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 marks a failed
    // exec.
    _exit(127);
  }
  int status = -1;
  bool reaped = false;
  // The loop has to keep turning while the child runs, since the primary's handling happens in it;
  // waitpid is polled without blocking.
  ASSERT_TRUE(pump_until([&] {
    if (!reaped && waitpid(child, &status, WNOHANG) == child) reaped = true;
    return reaped && !g->second_starts.empty();
  }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(g->second_starts.size(), 1u);
  // args is the child's whole argv, program path included.
  EXPECT_EQ(g->second_starts[0].args,
            (std::vector<std::string>{self, "--second-instance", cwd.string(), "--hidden"}));
  EXPECT_EQ(g->second_starts[0].cwd, cwd.string());
  // The handler showed the window, even for a second start with "--hidden".
  EXPECT_TRUE(main->is_visible());
}

TEST(SingleInstance, SilentPeersAreCappedAndTheRestClosedAtOnce) {
  std::filesystem::path socket_path = g->desktop->runtime_dir() / kAppId / "instance.sock";
  // 64 connections that never send anything, far more than the primary keeps pending.
  constexpr int kPeers = 64;
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy leaves room for the terminating NUL that addr{} already zeroed.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    // Past the listen backlog a connect waits for the primary to accept; pump meanwhile.
    std::atomic<int> outcome{-1};  // -1 while connecting, then 0 or errno
    // connect runs on its own thread because, once the backlog is full, it waits for the primary
    // to accept, and accepting needs the main loop this thread pumps.
    std::thread connector([&] {
      outcome =
          connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    });
    bool done = pump_until([&] { return outcome.load() != -1; });
    connector.join();
    ASSERT_TRUE(done);
    // 0 means connected; any other value is the errno, printed on failure.
    ASSERT_EQ(outcome.load(), 0) << std::strerror(outcome.load());
    peers.push_back(fd);
  }
  auto closed_by_primary = [&] {
    int closed = 0;
    for (int fd : peers) {
      // A peer the primary closed makes the socket readable or hung up; a timeout of 0 makes poll
      // only look.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLIN))) ++closed;
    }
    return closed;
  };
  // Every peer beyond the few the primary keeps pending is closed as soon as it is accepted,
  // long before the pending ones' time runs out.
  ASSERT_TRUE(pump_until([&] { return closed_by_primary() >= kPeers - 8; }));
  // Together with the wait above: at most 8 peers may still be open, all others having been closed
  // on accept.
  EXPECT_LE(kPeers - closed_by_primary(), 8);
  for (int fd : peers) close(fd);
  // A real second start is still handed over.
  g->second_starts.clear();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A real second start still gets through after the flood.
    execl(self.c_str(), self.c_str(), "--second-instance", "/", nullptr);
    _exit(127);
  }
  int status = -1;
  bool reaped = false;
  ASSERT_TRUE(pump_until([&] {
    if (!reaped && waitpid(child, &status, WNOHANG) == child) reaped = true;
    return reaped && !g->second_starts.empty();
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SingleInstance, MissingRuntimeFolderFallsBackToThePrivateCacheFolder) {
  struct Row {
    const char* name;
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR; nothing: unset
    std::string note;
  };
  const std::filesystem::path root = g->desktop->root();
  // Each row gives XDG_RUNTIME_DIR a bad value: unset, a folder that does not exist, or a file.
  // note is the text logged for that case.
  const Row rows[] = {
      {"unset", std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {"names no folder", (root / "no-such-runtime").string(),
       "XDG_RUNTIME_DIR " + (root / "no-such-runtime").string() + " is not a folder"},
      {"names a file", (root / "opened.txt").string(),
       "XDG_RUNTIME_DIR " + (root / "opened.txt").string() + " is not a folder"},
  };
  { std::ofstream(root / "opened.txt", std::ios::app); }
  // Numbers each row's cache folder and app id, so no row finds another row's lock.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A cache path two levels down that does not exist yet; acquire must create it.
    std::filesystem::path cache = root / ("fallback-cache-" + std::to_string(++n)) / "nested";
    // ScopedEnv restores both variables when the row's scope ends. nullptr unsets the variable,
    // for the unset row.
    testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", row.runtime ? row.runtime->c_str() : nullptr);
    testing::ScopedEnv cache_env("XDG_CACHE_HOME", cache.c_str());
    std::string app_id = "ru.mirekoda.fallback" + std::to_string(n);
    auto taken = plugins::SingleInstance::acquire(app_id, {}, "/");
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    EXPECT_EQ(taken->role, plugins::SingleInstance::Role::Primary);
    EXPECT_TRUE(std::filesystem::exists(cache / app_id / "instance.sock"));
    // Both the created cache folder and the app folder must be owner-only rwx.
    for (const auto& dir : {cache, cache / app_id}) {
      EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
    }
    // Logged once the program is ready (logging starts after the folder was chosen).
    testing::LogCapture logs;
    RunEvent ready{.kind = RunEventKind::Ready};
    // The note is logged on the Ready run event, which the test hands to the instance itself.
    taken->instance->on_run_event(*g->app, ready);
    EXPECT_EQ(logs.count_exact("single instance: " + row.note +
                               "; the instance lock and socket live under " + cache.string() +
                               " instead"),
              1u);
  }
}

TEST(SingleInstance, RuntimeFolderMustBePrivate) {
  // Changing a folder's owner to another user needs root, so the test skips without it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  std::filesystem::path runtime = g->desktop->root() / "shared-runtime";
  std::filesystem::create_directories(runtime / "ru.mirekoda.other");
  // The folder now belongs to a different user, which acquire must refuse.
  ASSERT_EQ(chown((runtime / "ru.mirekoda.other").c_str(), 65534, 65534), 0);
  // runtime is passed straight to acquire as the folder to use.
  auto taken = plugins::SingleInstance::acquire("ru.mirekoda.other", {}, "/", runtime);
  EXPECT_FALSE(taken.ok());

  // A folder of ours that is too open is closed and used.
  std::filesystem::create_directories(runtime / "ru.mirekoda.open");
  // perms::all opens the folder to everyone. acquire tightens it to owner only and still takes the
  // primary role.
  std::filesystem::permissions(runtime / "ru.mirekoda.open", std::filesystem::perms::all);
  auto ours = plugins::SingleInstance::acquire("ru.mirekoda.open", {}, "/", runtime);
  ASSERT_TRUE(ours.ok()) << ours.error().message();
  EXPECT_EQ(ours->role, plugins::SingleInstance::Role::Primary);
  EXPECT_EQ(std::filesystem::status(runtime / "ru.mirekoda.open").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Autostart, EntryStartsThisProgramHidden) {
  ASSERT_TRUE(wait_loaded("main"));
  std::filesystem::path entry =
      g->desktop->config_dir() / "autostart" / (std::string(kAppId) + ".desktop");
  // Not enabled yet: there is no entry file at the start.
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:autostart|is_enabled')"),
            (json{{"ok", false}}));
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:autostart|enable')"),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:autostart|is_enabled')"),
            (json{{"ok", true}}));
  // The whole entry is compared. The program path in Exec is double-quoted. Each backslash, quote
  // and $ in it is escaped for the quoted string, then every backslash is doubled for the key
  // file's own escaping, and % becomes %%. --hidden follows the path.
  EXPECT_EQ(
      read_text(entry),
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Mirekoda Test\n"
      "Comment=Mirekoda Test startup script\n"
      "Exec=\"/opt/Mirekoda Recorder/bin/mk \\\\\"q\\\\\" \\\\$HOME\\\\\\\\x 100%%\" --hidden\n"
      "StartupNotify=false\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n");

  // As the desktop reads it: the string escapes, then the Exec quoting, then %%.
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  GCharPtr exec(g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr));
  g_key_file_unref(file);
  ASSERT_TRUE(exec);
  std::string command = exec.get();
  // Turns %% back into % after GKeyFile has undone its own escapes. The search resumes one past
  // each replacement, so the new % is not read again.
  for (std::size_t at = command.find("%%"); at != std::string::npos;
       at = command.find("%%", at + 1)) {
    command.replace(at, 2, "%");
  }
  gchar** argv = nullptr;
  // Splits the command with shell-style quoting; the result must be exactly the original path and
  // --hidden.
  ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr));
  std::vector<std::string> args(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  EXPECT_EQ(args, (std::vector<std::string>{kOddExecutable, "--hidden"}));

  // disable removes the file, and a second disable with no entry left still succeeds.
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:autostart|disable')"),
            (json{{"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:autostart|disable')"),
            (json{{"ok", nullptr}}));
}

TEST(Autostart, ExecArguments) {
  struct Row {
    const char* name;
    std::string arg;
    bool always_quote;
    std::optional<std::string> expected;
  };
  // The rows trace exec_argument. Plain text passes as is unless always_quote is set; a space
  // forces quotes; % doubles. Backslash, $ and backquote are escaped inside quotes and then
  // doubled for the key file, so one backslash comes out as four. Text with a newline, or bytes
  // that are not UTF-8, is refused.
  const Row rows[] = {
      {"plain flag", "--hidden", false, "--hidden"},
      {"plain path, quoted", "/usr/bin/mk", true, "\"/usr/bin/mk\""},
      {"blank", "a b", false, "\"a b\""},
      {"percent", "50%", false, "50%%"},
      {"backslash", "a\\b", false, "\"a\\\\\\\\b\""},
      {"dollar and backquote", "$x`y`", false, "\"\\\\$x\\\\`y\\\\`\""},
      {"newline", "a\nb", false, std::nullopt},
      {"not UTF-8", "a\xff", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = plugins::Autostart::exec_argument(row.arg, row.always_quote);
    if (row.expected) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), *row.expected);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
}

TEST(WindowState, RememberedWindowsGetTheirGeometryBack) {
  // The plugin's file in the application's data folder.
  std::filesystem::path file = g->app->data_dir() / ".window-state.json";
  WindowConfig remembered = window_config("state-test");
  ASSERT_TRUE(g->app->create_window(remembered).ok());
  ASSERT_TRUE(g->app->create_window(window_config("overlay")).ok());  // on the deny list
  Window* w = g->app->window("state-test");
  Window* overlay = g->app->window("overlay");
  ASSERT_TRUE(pump_until([&] { return w->is_visible() && overlay->is_visible(); }));
  w->set_size({700, 500});
  w->set_position({50, 60});
  overlay->set_position({300, 300});
  ASSERT_TRUE(pump_until([&] {
    return w->size() == Size{700, 500} && w->position() == Point{50, 60};
  }));
  w->close();  // saves, then the window goes
  overlay->close();
  ASSERT_EQ(g->app->window("state-test"), nullptr);

  // Read straight from the file after the close, so the entry was written by the close itself.
  auto saved = plugins::WindowState::from_json(read_text(file));
  ASSERT_TRUE(saved.count("state-test"));
  EXPECT_EQ(saved["state-test"],
            (plugins::WindowState::Saved{.size = {700, 500}, .position = {50, 60}}));
  // The denied overlay window left no entry, even though it was moved.
  EXPECT_FALSE(saved.count("overlay"));

  // The same config again. The remembered size and position replace the 640 x 480 from
  // window_config.
  ASSERT_TRUE(g->app->create_window(remembered).ok());
  w = g->app->window("state-test");
  ASSERT_TRUE(pump_until([&] { return w->is_visible(); }));
  EXPECT_TRUE(pump_until([&] {
    return w->size() == Size{700, 500} && w->position() == Point{50, 60};
  }));
  w->destroy();
}

TEST(WindowState, FileThatDoesNotParseIsSkipped) {
  struct Row {
    const char* name;
    const char* text;
    std::size_t entries;
  };
  // A file that is not JSON yields nothing, and so does one whose only entry is bad. In "one of
  // two bad", the "x" key holds a number and is dropped while main is kept.
  const Row rows[] = {
      {"good", R"({"main":{"width":900,"height":600,"x":1,"y":2,"maximized":true}})", 1},
      {"not JSON", "{", 0},
      {"negative size", R"({"main":{"width":-1,"height":600,"x":1,"y":2}})", 0},
      {"size as text", R"({"main":{"width":"900","height":600,"x":1,"y":2}})", 0},
      {"one of two bad", R"({"main":{"width":900,"height":600,"x":1,"y":2},"x":3})", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plugins::WindowState::from_json(row.text).size(), row.entries);
  }
}

// What the fake default handler was asked to open, once it has been asked.
std::string handler_log() {
  // Returns the whole log once its first line is complete; callers remove the log first, so it
  // holds only the new open.
  EXPECT_TRUE(pump_until([&] { return read_text(g->opened_log).find('\n') != std::string::npos; }));
  return read_text(g->opened_log);
}

TEST(Opener, OpensOnlyWhatTheScopeAllows) {
  ASSERT_TRUE(wait_loaded("main"));
  // Removed, so the next handler_log shows only what this test opened.
  std::filesystem::remove(g->opened_log);
  // file: falls outside the https, http, mailto and tel patterns capability_check granted, so it
  // is refused before any handler runs.
  EXPECT_EQ(
      page_invoke("main",
                  "window.__MK__.invoke('plugin:opener|open_url', {url: 'file:///etc/passwd'})"),
      (json{{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(page_invoke("main",
                        "window.__MK__.invoke('plugin:opener|open_url',"
                        " {url: 'https://example.org/a?b=1'})"),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(handler_log(), "https://example.org/a?b=1\n");

  // A link that would open a new window goes to the opener instead; the page stays.
  std::filesystem::remove(g->opened_log);
  // A click on a target=_blank link is a new-window request. It goes to the opener, and the page
  // itself does not navigate.
  ASSERT_TRUE(eval("main",
                   "const a = document.createElement('a'); a.href = 'https://example.org/link';"
                   " a.target = '_blank'; a.textContent = 'link'; document.body.appendChild(a);"
                   " a.click(); a.remove(); return true;")
                  .ok());
  EXPECT_EQ(handler_log(), "https://example.org/link\n");
  EXPECT_EQ(g->app->window("main")->url(), "mirekoda://localhost/index.html");

  // Without a file manager service, the file's folder is opened. The user picked the file.
  std::filesystem::remove(g->opened_log);
  std::filesystem::path file = g->desktop->root() / "reveal-me.txt";
  std::ofstream(file) << "x";
  // Granting the file as opened is what lets reveal_item_in_dir accept it.
  granted_paths::grant(file, granted_paths::Kind::Opened);
  EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:opener|reveal_item_in_dir', {path: " +
                                    json(file.string()).dump() + "})"),
            (json{{"ok", nullptr}}));
  // GIO hands a local folder to the handler as a path or as a file: URI.
  GCharPtr folder_uri(g_filename_to_uri(g->desktop->root().c_str(), nullptr, nullptr));
  std::string opened = handler_log();
  EXPECT_TRUE(opened == g->desktop->root().string() + "\n" ||
              opened == std::string(folder_uri.get()) + "\n")
      << opened;

  struct Row {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Row rows[] = {
      {"https://*", "https://x.org/", true},
      {"https://*", "http://x.org/", false},
      {"mailto:*", "mailto:a@b", true},
      {"https://*", "https:", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"https://x.org", "https://x.org/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " " + row.url);
    EXPECT_EQ(plugins::Opener::url_matches(row.pattern, row.url), row.matches);
  }
}

// One rule for every opener: what the page's opener and shell commands refuse alike, without the
// desktop's handler ever seeing it, and what they both open.
TEST(Opener, OneAddressRuleForEveryOpener) {
  ASSERT_TRUE(wait_loaded("main"));
  std::filesystem::remove(g->opened_log);
  // Each of these is refused by both commands: line breaks and tabs, a space, an empty host, a
  // host that starts with "-", user info before the host, mailto attachment parameters including a
  // percent-encoded one, an empty tel and file:.
  const std::string hostile[] = {
      "https://example.com/\nfile:///etc/passwd",
      "https://example.com/\tx",
      "https://example.com/a b",
      "http:///etc/passwd",
      "https://-x",
      "https://mirekoda.ru@evil.example/",
      "mailto:a@b.ru?attach=/etc/passwd",
      "mailto:a@b.ru?subject=x&%61ttachment=/etc/passwd",
      "tel:",
      "file:///etc/passwd",
  };
  for (const std::string& url : hostile) {
    SCOPED_TRACE(url);
    EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:opener|open_url', {url: " +
                                      json(url).dump() + "})"),
              (json{{"err", "Not allowed to open url " + url}}));
    EXPECT_EQ(page_invoke("main", "window.__MK__.invoke('plugin:shell|open', {path: " +
                                      json(url).dump() + "})"),
              (json{{"err", "Not allowed to open path " + url}}));
  }
  // The handler never ran, so the log was never created.
  EXPECT_FALSE(std::filesystem::exists(g->opened_log)) << read_text(g->opened_log);

  // A plain https address passes the shared rule and reaches the handler.
  EXPECT_EQ(page_invoke("main",
                        "window.__MK__.invoke('plugin:shell|open', "
                        "{path: 'https://example.org/b'})"),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(handler_log(), "https://example.org/b\n");
}

// Only what the user picked or the program made is shown in the file manager; anything else is
// refused alike whether it exists or not, so the answer tells nothing about it.
TEST(Opener, RevealsOnlyWhatTheUserPickedOrTheProgramMade) {
  ASSERT_TRUE(wait_loaded("main"));
  std::filesystem::create_directories(g->desktop->root() / "made");
  const std::filesystem::path made = g->desktop->root() / "made" / "recording.mp3";
  std::ofstream(made) << "x";
  const std::filesystem::path picked_elsewhere = g->desktop->root() / "not-picked.txt";
  std::ofstream(picked_elsewhere) << "x";
  auto reveal = [](const std::string& path) {
    return page_invoke("main", "window.__MK__.invoke('plugin:opener|reveal_item_in_dir', {path: " +
                                   json(path).dump() + "})");
  };
  // Refused with the same message whether the path exists or not. The last path climbs out of made
  // through ".." and is refused too.
  for (const std::string& path :
       {std::string("/etc/passwd"), std::string("/no/such/secret"), picked_elsewhere.string(),
        (g->desktop->root() / "made" / ".." / "not-picked.txt").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(reveal(path), (json{{"err", "Not allowed to reveal path " + path}}));
  }
  // With paths, a single refused entry refuses the whole call and is named in the error.
  EXPECT_EQ(page_invoke("main",
                        "window.__MK__.invoke('plugin:opener|reveal_item_in_dir', "
                        "{paths: [" +
                            json(made.string()).dump() + ", '/etc/passwd']})"),
            (json{{"err", "Not allowed to reveal path /etc/passwd"}}));

  std::filesystem::remove(g->opened_log);
  EXPECT_EQ(reveal(made.string()), (json{{"ok", nullptr}}));
  // The made file is revealed. The test checks only that the handler ran, since it may be given a
  // path or a URI.
  EXPECT_NE(handler_log(), "");
}

// Scans all toplevels and returns the last visible one of the type, or null. Hidden dialogs left
// from earlier rows are skipped.
GtkWidget* find_dialog(GType type) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(windows);
  return found;
}

TEST(Dialogs, MessageDialogAnswersThePage) {
  ASSERT_TRUE(wait_loaded("main"));
  struct Row {
    const char* name;
    gint response;
    bool expected;
  };
  // OK confirms; Cancel and closing the dialog both answer false.
  const Row rows[] = {{"confirmed", GTK_RESPONSE_OK, true},
                      {"cancelled", GTK_RESPONSE_CANCEL, false},
                      {"closed", GTK_RESPONSE_DELETE_EVENT, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(eval("main",
                     "window.dialogResult = null;"
                     "window.__MK__.invoke('plugin:dialog|message', {message: 'Delete the draft?',"
                     " title: 'Confirm', kind: 'warning', okButtonLabel: 'Delete',"
                     " cancelButtonLabel: 'Keep'}).then(v => window.dialogResult = {ok: v});"
                     "return true;")
                    .ok());
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(
        pump_until([&] { return (dialog = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Delete the draft?");
    g_free(text);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Confirm");
    // Answers the dialog as a click or a close would.
    gtk_dialog_response(GTK_DIALOG(dialog), row.response);
    ASSERT_TRUE(eval_until("main", "return window.dialogResult !== null"));
    EXPECT_EQ(eval("main", "return window.dialogResult.ok;").value(), row.expected);
  }
}

// Starts a dialog command from the main page; its answer lands in window.dialogResult.
void start_page_dialog(const std::string& command, const json& args) {
  // dialogResult is set to null first, so page_dialog_result waits for this call's answer and not
  // an earlier one.
  ASSERT_TRUE(eval("main", "window.dialogResult = null; window.__MK__.invoke(" +
                               json(command).dump() + ", " + args.dump() +
                               ").then(v => window.dialogResult = {ok: v}, "
                               "e => window.dialogResult = {err: e}); return true;")
                  .ok());
}

// Waits for the chooser and presses its accept button until it closes. The chooser ignores
// "accept" until it has taken in its folder and name, which on a loaded machine can come after it
// shows.
void accept_chooser() {
  ASSERT_TRUE(pump_until([&] { return find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr; }));
  // Answers ACCEPT on every pass until no chooser is visible, and returns true once it has closed.
  ASSERT_TRUE(pump_until([&] {
    GtkWidget* dialog = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (dialog == nullptr) return true;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return false;
  }));
}

// Waits for the page's answer and returns {ok: ...} or {err: ...}, or null if the final read
// fails.
json page_dialog_result() {
  EXPECT_TRUE(eval_until("main", "return window.dialogResult !== null"));
  auto r = eval("main", "return window.dialogResult;");
  return r.ok() ? r.value() : json();
}

TEST(Dialogs, SaveDialogAnswersThePath) {
  ASSERT_TRUE(wait_loaded("main"));
  std::string target = (g->desktop->root() / "report.docx").string();
  // The filter list is nested the way the page sends it: a list of {name, extensions}.
  start_page_dialog(
      "plugin:dialog|save",
      {{"options",
        {{"defaultPath", target}, {"filters", {{{"name", "Word"}, {"extensions", {"docx"}}}}}}}});
  accept_chooser();
  EXPECT_EQ(page_dialog_result(), (json{{"ok", target}}));
  // What the save dialog answered may be written by later commands; it was not opened.
  EXPECT_TRUE(granted_paths::is_granted(target, granted_paths::Kind::Saved));
  EXPECT_FALSE(granted_paths::is_granted(target, granted_paths::Kind::Opened));
}

// The save dialog owns the file name: a name typed without the extension of its filter gets it
// before the answer, and the path answered (and granted) is the one that will be written.
TEST(Dialogs, SaveDialogGivesTheNameItsFiltersExtension) {
  ASSERT_TRUE(wait_loaded("main"));
  const std::filesystem::path dir = g->desktop->root() / "saves";
  std::filesystem::create_directories(dir);
  const json mp3 = {{{"name", "MP3"}, {"extensions", {"mp3"}}}};
  struct Row {
    const char* typed;
    json filters;
    const char* answered;
  };
  // With one extension in the filter, a name already ending in it, in any case, is kept
  // (call.MP3). Any other name gets .mp3 appended, whatever dots it holds (call.mp3.wav becomes
  // call.mp3.wav.mp3). With several extensions or no filter, the name stays as typed.
  const Row rows[] = {
      {"копия", mp3, "копия.mp3"},
      {"call.MP3", mp3, "call.MP3"},
      {"call.mp3.wav", mp3, "call.mp3.wav.mp3"},
      {"Отчёт. Q1", mp3, "Отчёт. Q1.mp3"},
      // The filter shown first is the chosen one.
      {"report",
       {{{"name", "PDF"}, {"extensions", {"pdf"}}}, {{"name", "Word"}, {"extensions", {"docx"}}}},
       "report.pdf"},
      {"notes", {{{"name", "Audio"}, {"extensions", {"mp3", "wav"}}}}, "notes"},
      {"plain", json::array(), "plain"},
      // An extension that would leave the folder is no extension.
      {"x", {{{"name", "Evil"}, {"extensions", {"/../../.bashrc"}}}}, "x"},
      {"y", {{{"name", "Evil"}, {"extensions", {"mp3/.."}}}}, "y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    const std::string typed = (dir / row.typed).string();
    const std::string answered = (dir / row.answered).string();
    start_page_dialog("plugin:dialog|save",
                      {{"options", {{"defaultPath", typed}, {"filters", row.filters}}}});
    accept_chooser();
    EXPECT_EQ(page_dialog_result(), (json{{"ok", answered}}));
    EXPECT_TRUE(granted_paths::is_granted(answered, granted_paths::Kind::Saved));
    // The typed path is granted only when it is the one answered.
    EXPECT_EQ(granted_paths::is_granted(typed, granted_paths::Kind::Saved), typed == answered);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the dialog writes nothing";
}

// A name typed without the extension whose file with the extension exists: the user is asked
// before that file is given as the answer. Keeping it brings the chooser back with the typed name.
TEST(Dialogs, SaveDialogAsksBeforeTheNameWithItsExtensionReplacesAFile) {
  ASSERT_TRUE(wait_loaded("main"));
  const std::filesystem::path dir = g->desktop->root() / "replace";
  std::filesystem::create_directories(dir);
  const std::filesystem::path typed = dir / "копия";
  const std::filesystem::path existing = dir / "копия.mp3";
  std::ofstream(existing) << "an earlier copy";
  // Waits for the overwrite question, a message dialog, and returns it.
  auto question = [] {
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(
        pump_until([&] { return (dialog = find_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    return dialog;
  };
  start_page_dialog("plugin:dialog|save",
                    {{"options",
                      {{"defaultPath", typed.string()},
                       {"filters", {{{"name", "MP3"}, {"extensions", {"mp3"}}}}}}}});
  accept_chooser();

  GtkWidget* asked = question();
  ASSERT_NE(asked, nullptr);
  gchar* text = nullptr;
  g_object_get(asked, "text", &text, nullptr);
  // The question names the file with the extension, the one that would be replaced.
  EXPECT_NE(std::string(text ? text : "").find("копия.mp3"), std::string::npos) << text;
  g_free(text);
  // Cancel keeps the existing file.
  gtk_dialog_response(GTK_DIALOG(asked), GTK_RESPONSE_CANCEL);

  // Kept: the chooser again, with the name as typed; nothing answered or granted yet.
  ASSERT_TRUE(pump_until([&] { return find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr; }));
  GCharPtr name(gtk_file_chooser_get_current_name(
      GTK_FILE_CHOOSER(find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG))));
  EXPECT_STREQ(name.get(), "копия");
  EXPECT_EQ(eval("main", "return window.dialogResult;").value(), json(nullptr));
  EXPECT_FALSE(granted_paths::is_granted(existing, granted_paths::Kind::Saved));

  // Asked again and replaced.
  accept_chooser();
  asked = question();
  ASSERT_NE(asked, nullptr);
  // Accept replaces: the answer is the existing file's path, granted for saving, and the file's
  // contents stay as they were.
  gtk_dialog_response(GTK_DIALOG(asked), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(page_dialog_result(), (json{{"ok", existing.string()}}));
  EXPECT_TRUE(granted_paths::is_granted(existing, granted_paths::Kind::Saved));
  EXPECT_FALSE(granted_paths::is_granted(typed, granted_paths::Kind::Saved));
  EXPECT_EQ(read_text(existing), "an earlier copy") << "the dialog writes nothing";
}

// The folder dialog's answer may hold recordings; it is not a file to read.
TEST(Dialogs, FolderDialogGrantsTheFolder) {
  ASSERT_TRUE(wait_loaded("main"));
  const std::filesystem::path dir = g->desktop->root() / "Recordings";
  std::filesystem::create_directories(dir);
  start_page_dialog("plugin:dialog|open",
                    {{"options", {{"directory", true}, {"defaultPath", dir.string()}}}});
  accept_chooser();
  const json answer = page_dialog_result();
  ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_string()) << answer;
  const std::string folder = answer["ok"];
  // Either the chosen folder or its parent is accepted as the answer.
  EXPECT_TRUE(std::filesystem::equivalent(folder, dir) ||
              std::filesystem::equivalent(folder, dir.parent_path()))
      << folder;
  // Granted as a folder only.
  EXPECT_TRUE(granted_paths::is_granted(folder, granted_paths::Kind::Folder));
  EXPECT_FALSE(granted_paths::is_granted(folder, granted_paths::Kind::Opened));
}

// ------------------------------------------------------------------------------------------------
// What the shell writes into script text, and the paths it hands the provider

TEST(Bridge, StringLiteralsSurviveTheRealParser) {
  ASSERT_TRUE(wait_loaded("main"));
  struct Row {
    const char* name;
    std::string text;
    std::string expected;  // as the page sees it
  };
  // Each text is made into a literal and run through the page's own parser. Characters that could
  // end a script element or break a line must come out as escapes, bytes that are not UTF-8 become
  // U+FFFD, and a NUL survives.
  const Row rows[] = {
      {"plain", "main", "main"},
      {"quotes", "a\"b'c`d", "a\"b'c`d"},
      {"script end", "</script><script>window.pwned = 1</script>",
       "</script><script>window.pwned = 1</script>"},
      {"comment start", "<!-- x", "<!-- x"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\u2028b\u2029c"},
      {"backslashes and controls", "\\\\n\n\t\x01", "\\\\n\n\t\x01"},
      {"not UTF-8",
       "a\xff\xfe"
       "b",
       "a\uFFFD\uFFFD"
       "b"},
      {"NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string literal = detail::js_string_literal(row.text);
    // The literal itself holds no "<" and no raw U+2028; both must appear as escapes.
    EXPECT_EQ(literal.find('<'), std::string::npos);
    EXPECT_EQ(literal.find("\u2028"), std::string::npos);
    auto seen = eval("main", "return " + literal + ";");
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    EXPECT_EQ(seen.value(), row.expected);
  }
  // Had the script-end row broken out of its string, pwned would be set.
  EXPECT_EQ(eval("main", "return window.pwned === undefined;").value(), true);
}

TEST(Pages, RequestPathsAndAddresses) {
  struct Row {
    const char* name;
    const char* path;
    const char* key;
  };
  // normalize_request_path drops the leading slashes and a single trailing slash, maps empty to
  // index.html, decodes valid escapes and keeps invalid ones as typed, and keeps case. "/a//"
  // becomes "a/", because only one trailing slash goes.
  const Row rows[] = {
      {"empty", "", "index.html"},
      {"root", "/", "index.html"},
      {"double slash", "//", "index.html"},
      {"file", "/assets/a.js", "assets/a.js"},
      {"trailing slash", "/settings/", "settings"},
      {"only one trailing slash", "/a//", "a/"},
      {"percent", "/a%20b.js", "a b.js"},
      {"bad percent kept", "/a%zz%4", "a%zz%4"},
      {"not UTF-8 after decoding", "/x%FF.js", "x\uFFFD.js"},
      {"case kept", "/Index.html", "Index.html"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(normalize_request_path(row.path), row.key);
  }
  // page_url puts the own origin in front of relative paths and keeps a query; full addresses and
  // about:blank are left alone.
  EXPECT_EQ(page_url("index.html"), "mirekoda://localhost/index.html");
  EXPECT_EQ(page_url("/overlay.html?menu=mic&align=end"),
            "mirekoda://localhost/overlay.html?menu=mic&align=end");
  EXPECT_EQ(page_url("https://example.org/"), "https://example.org/");
  EXPECT_EQ(page_url("about:blank"), "about:blank");
  // is_page_url checks the exact scheme and host, so a longer scheme or a look-alike https host
  // does not count.
  EXPECT_TRUE(is_page_url("mirekoda://localhost/x"));
  EXPECT_FALSE(is_page_url("mirekodax://localhost/x"));
  EXPECT_FALSE(is_page_url("https://mirekoda.localhost/"));
}

// ------------------------------------------------------------------------------------------------
// The automation socket, as a test in another process would use it

TEST(Automation, SocketServesTheOperations) {
  ASSERT_TRUE(wait_loaded("main"));
  Window* main = g->app->window("main");
  main->show();
  std::filesystem::path png = g->desktop->root() / "socket-shot.png";
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  json title;
  json state;
  json missing;
  // The client runs on a thread because its calls wait on the socket, while the main loop that
  // serves them must keep turning here.
  std::thread client_thread([&] {
    auto client = testing::AutomationClient::connect(g->desktop->root() / "automation.sock");
    if (!client.ok()) {
      failures.push_back(client.error().message());
    } else {
      auto t = client.value()->eval("main", "return document.title");
      t.ok() ? void(title = t.value()) : failures.push_back(t.error().message());
      auto w = client.value()->window("main");
      w.ok() ? void(state = w.value()) : failures.push_back(w.error().message());
      auto m = client.value()->window("nope");
      // A missing window is answered with {exists: false}, not with an error.
      m.ok() ? void(missing = m.value()) : failures.push_back(m.error().message());
      auto shot = client.value()->snapshot("main", png);
      if (!shot.ok()) failures.push_back(shot.error().message());
      auto bad = client.value()->eval("nope", "return 1");
      // eval in a missing window must fail.
      if (bad.ok()) failures.push_back("eval in a missing window succeeded");
    }
    done = true;
  });
  bool finished = pump_until([&] { return done.load(); });
  client_thread.join();
  ASSERT_TRUE(finished);
  // failures is read only after join. front() is evaluated only when the expectation fails, so an
  // empty vector is never read.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(title, "Shell test");
  EXPECT_EQ(state.value("exists", false), true);
  EXPECT_EQ(state.value("visible", false), true);
  EXPECT_EQ(state.value("url", ""), "mirekoda://localhost/index.html");
  EXPECT_EQ(missing, (json{{"exists", false}}));
  EXPECT_TRUE(std::filesystem::exists(png));
}

// ------------------------------------------------------------------------------------------------
// Native menus

// The page's menu commands, and its record of chosen items, in one helper of the page.
constexpr const char* kMenuHelpers = R"(
window.menu = (c, a) => window.__MK__.invoke('plugin:menu|' + c, a || {});
window.item = async (kind, options) => (await window.menu('new', {kind, options}))[0];
if (!window.menuEvents) {
  window.menuEvents = [];
  await window.__MK__.listen('menu://item-clicked', e => window.menuEvents.push(e.payload));
}
return true;
)";

// Copies the container's children into a vector and frees only the list, not the widgets.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// One entry as the test reads it: "-" for a separator, else the label with "[x]" for a checked
// item, "(off)" for a disabled one and "> a, b" for a submenu's labels.
std::string describe(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
  // Labels are read in GTK's mnemonic form, underscores included.
  std::string out = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  if (GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) {
    out += " [x]";
  }
  if (!gtk_widget_get_sensitive(item)) out += " (off)";
  if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
    out += " >";
    // A submenu's entries follow " >", so "More > Deep__er & more" is a submenu holding one item.
    for (GtkWidget* c : children_of(sub)) out += " " + describe(c);
  }
  return out;
}

// Describes each direct child in order.
std::vector<std::string> describe_all(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* c : children_of(shell)) out.push_back(describe(c));
  return out;
}

// Matches the label exactly, underscores included; separators are skipped, and null is returned
// when nothing matches.
GtkWidget* item_labelled(GtkWidget* shell, const std::string& label) {
  for (GtkWidget* c : children_of(shell)) {
    if (GTK_IS_MENU_ITEM(c) && !GTK_IS_SEPARATOR_MENU_ITEM(c) &&
        label == gtk_menu_item_get_label(GTK_MENU_ITEM(c))) {
      return c;
    }
  }
  return nullptr;
}

// Null json if the read fails.
json menu_events(const std::string& label) {
  auto r = eval(label, "return window.menuEvents;");
  return r.ok() ? r.value() : json();
}

TEST(Menus, PopUpAtAPointOrThePointerAndTheChosenItemReachesThePage) {
  ASSERT_TRUE(wait_loaded("main"));
  Window* main = g->app->window("main");
  main->show();
  ASSERT_TRUE(pump_until([&] { return main->is_visible(); }));
  ASSERT_TRUE(eval("main", kMenuHelpers).ok());
  auto made = eval("main", R"(
    const open = await item('MenuItem', {id: 'open', text: '&Open'});
    const mute = await item('Check', {id: 'mute', text: 'Mute', checked: true});
    const sep = await item('Predefined', {item: 'Separator'});
    const off = await item('MenuItem', {id: 'off', text: 'Off', enabled: false});
    const deep = await item('MenuItem', {id: 'deep', text: 'Deep_er && more'});
    const more = await item('Submenu', {id: 'more', text: 'More', items: [deep]});
    const about = await item('Predefined', {item: {About: null}});
    window.popupMenu = await item('Menu', {items: [open, mute, sep, off, more, about]});
    window.muteItem = mute;
    return true;)");
  ASSERT_TRUE(made.ok()) << made.error().message();

  // At a point of the page.
  EXPECT_EQ(page_invoke("main",
                        "menu('popup', {rid: window.popupMenu, at: {Logical: {x: 40, y: "
                        "30}}})"),
            (json{{"ok", nullptr}}));
  GtkWidget* menu = nullptr;
  // Waits for the popup to appear.
  ASSERT_TRUE(pump_until([&] { return (menu = testing::shown_popup_menu()) != nullptr; }));
  // Texts in GTK's mnemonic form; the predefined item that means nothing here is left out.
  EXPECT_EQ(describe_all(menu), (std::vector<std::string>{"_Open", "Mute [x]", "-", "Off (off)",
                                                          "More > Deep__er & more"}));
  // The popup's toplevel is compared with the web view's on-screen rectangle. The point 40, 30 is
  // relative to the page, with 4 pixels of slack.
  auto page = testing::widget_rect(GTK_WIDGET(main->web_view()));
  auto shown = testing::widget_rect(gtk_widget_get_toplevel(menu));
  ASSERT_TRUE(page && shown);
  EXPECT_NEAR(shown->x, page->x + 40, 4);
  EXPECT_NEAR(shown->y, page->y + 30, 4);

  ASSERT_TRUE(testing::click_widget(item_labelled(menu, "_Open")));
  ASSERT_TRUE(eval_until("main", "return window.menuEvents.length === 1"));
  EXPECT_EQ(menu_events("main"), (json{{{"id", "open"}}}));
  // The menu closes after the click.
  EXPECT_TRUE(pump_until([] { return testing::shown_popup_menu() == nullptr; }));

  // At the pointer, which is where the click left it; a check item reports its new state.
  EXPECT_EQ(page_invoke("main", "menu('popup', {rid: window.popupMenu})"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] { return (menu = testing::shown_popup_menu()) != nullptr; }));
  shown = testing::widget_rect(gtk_widget_get_toplevel(menu));
  gint px = 0;
  gint py = 0;
  // Where the pointer is now, which is where the click above left it.
  gdk_device_get_position(
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())), nullptr, &px,
      &py);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(shown->x, px, 4);
  EXPECT_NEAR(shown->y, py, 4);
  ASSERT_TRUE(testing::click_widget(item_labelled(menu, "Mute")));
  ASSERT_TRUE(eval_until("main", "return window.menuEvents.length === 2"));
  // The click turned the check off; both the event and is_checked carry the new state.
  EXPECT_EQ(menu_events("main")[1], (json{{"id", "mute"}, {"checked", false}}));
  EXPECT_EQ(page_invoke("main", "menu('is_checked', {rid: window.muteItem})"),
            (json{{"ok", false}}));
  EXPECT_TRUE(pump_until([] { return testing::shown_popup_menu() == nullptr; }));
}

TEST(Menus, RefusedPopUps) {
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(eval("main", kMenuHelpers).ok());
  ASSERT_TRUE(eval("main",
                   "window.plain = await item('MenuItem', {text: 'x'});"
                   "window.empty = await item('Menu', {}); return true;")
                  .ok());
  struct Row {
    const char* call;
    const char* error;
  };
  // Each refusal is checked by a fragment of its error: an item that is not a menu, an unknown
  // window, arguments of the wrong type, an unknown rid, and set_as_window_menu on a plain item.
  const Row rows[] = {
      {"menu('popup', {rid: window.plain})", "holds no items"},
      {"menu('popup', {rid: window.empty, window: 'nowhere'})", "window not found: nowhere"},
      {"menu('popup', {rid: window.empty, window: 7})", "invalid args `window`"},
      {"menu('popup', {rid: window.empty, at: {x: 'left'}})", "invalid args `at`"},
      {"menu('popup', {rid: 99999})", "menu item with rid 99999 not found"},
      {"menu('set_as_window_menu', {rid: window.plain})", "holds no items"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.call);
    json answer = page_invoke("main", r.call);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_NE(answer["err"].dump().find(r.error), std::string::npos) << answer.dump();
  }
  // No refused call left a popup on screen.
  EXPECT_EQ(testing::shown_popup_menu(), nullptr);
}

// A page may put one item into several menus; a menu built to grow without end is cut to a
// bounded depth and number of entries instead of exhausting the stack or the memory.
TEST(Menus, AMenuBuiltToExplodeIsCut) {
  ASSERT_TRUE(wait_loaded("main"));
  ASSERT_TRUE(eval("main", kMenuHelpers).ok());
  auto made = eval("main", R"(
    let inner = await item('MenuItem', {id: 'leaf', text: 'leaf'});
    for (let i = 0; i < 40; i++) {
      inner = await item('Submenu', {text: 'level ' + i, items: [inner, inner]});
    }
    window.huge = await item('Menu', {items: [inner]});
    return true;)");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(page_invoke("main", "menu('popup', {rid: window.huge, at: {x: 5, y: 5}})"),
            (json{{"ok", nullptr}}));
  GtkWidget* menu = nullptr;
  ASSERT_TRUE(pump_until([&] { return (menu = testing::shown_popup_menu()) != nullptr; }));
  std::size_t items = 0;
  int depth = 0;
  // Walks the shown menu with a stack of shells and their depth, the top menu at level 1, counting
  // every entry.
  std::vector<std::pair<GtkWidget*, int>> todo = {{menu, 1}};
  while (!todo.empty()) {
    auto [shell, level] = todo.back();
    todo.pop_back();
    depth = std::max(depth, level);
    for (GtkWidget* c : children_of(shell)) {
      ++items;
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(c)))
        todo.emplace_back(sub, level + 1);
    }
  }
  // Built in full, 40 levels of two copies each would give 2^40 leaves. The shown menu must hold
  // at most 4096 entries and reach 8 to 16 levels.
  EXPECT_LE(items, 4096u);
  EXPECT_LE(depth, 16);
  EXPECT_GE(depth, 8);
  // Closed here, since nothing was clicked.
  gtk_menu_popdown(GTK_MENU(menu));
  EXPECT_TRUE(pump_until([] { return testing::shown_popup_menu() == nullptr; }));
}

// The bar widget from the window's internals; null when the window has no bar or does not exist.
GtkWidget* menu_bar(const std::string& label) {
  Window* w = g->app->window(label);
  return w ? w->impl().menu_bar : nullptr;
}

// The bar's entries joined with " | ", or "(none)" when there is no bar.
std::string bar_labels(const std::string& label) {
  GtkWidget* bar = menu_bar(label);
  if (!bar) return "(none)";
  std::string out;
  for (const std::string& d : describe_all(bar)) out += (out.empty() ? "" : " | ") + d;
  return out;
}

// Where the window's page begins below the top of the window, as the page is told.
int page_top(const std::string& label) {
  json position = page_invoke(label, "window.__MK__.invoke('plugin:webview|webview_position')");
  // -1 if the call failed.
  return position.contains("ok") ? position["ok"]["y"].get<int>() : -1;
}

TEST(Menus, WindowMenuAndAppMenuAreBarsAboveThePage) {
  ASSERT_TRUE(wait_loaded("main"));
  g->app->window("main")->show();
  // Beside the main window, not over it: clicks go to what is on top.
  WindowConfig second = window_config("second");
  second.position = Point{650, 0};
  ASSERT_TRUE(g->app->create_window(second).ok());
  ASSERT_TRUE(wait_loaded("second"));
  for (const char* label : {"main", "second"}) ASSERT_TRUE(eval(label, kMenuHelpers).ok());
  auto made = eval("main", R"(
    const save = await item('MenuItem', {id: 'save', text: '&Save'});
    window.fileMenu = await item('Submenu', {id: 'file', text: '&File', items: [save]});
    window.windowMenu = await item('Menu', {items: [window.fileMenu]});
    const help = await item('MenuItem', {id: 'help', text: 'Help'});
    const app = await item('Submenu', {text: '&App', items: [help]});
    window.appMenu = await item('Menu', {items: [app]});
    return true;)");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // No bar yet, so the page starts at the top.
  EXPECT_EQ(page_top("main"), 0);

  // The app menu goes above every window's page; the first call had none to replace.
  EXPECT_EQ(page_invoke("main", "menu('set_as_app_menu', {rid: window.appMenu})"),
            (json{{"ok", nullptr}}));
  // The app menu's single submenu shows as a bar in both windows.
  EXPECT_EQ(bar_labels("main"), "_App > Help");
  EXPECT_EQ(bar_labels("second"), "_App > Help");
  // A window menu replaces it in its own window only.
  EXPECT_EQ(page_invoke("main", "menu('set_as_window_menu', {rid: window.windowMenu})"),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(bar_labels("main"), "_File > _Save");
  EXPECT_EQ(bar_labels("second"), "_App > Help");
  // Each answers the menu it replaced.
  auto again = eval("main",
                    "return [await menu('set_as_app_menu', {rid: window.appMenu}), "
                    "await menu('set_as_window_menu', {rid: window.windowMenu}), "
                    "window.appMenu, window.windowMenu];");
  ASSERT_TRUE(again.ok());
  // Each set answers the menu it replaced as [rid, "Menu"]; setting the same menus again answers
  // with themselves.
  EXPECT_EQ(again.value()[0], (json{again.value()[2], "Menu"}));
  EXPECT_EQ(again.value()[1], (json{again.value()[3], "Menu"}));
  // The page sits below its bar.
  EXPECT_GT(page_top("main"), 0);

  // A click through the bar reaches only the page of the window it was made in.
  GtkWidget* file = item_labelled(menu_bar("main"), "_File");
  // Opens the File submenu, then clicks Save inside it.
  ASSERT_TRUE(testing::click_widget(file));
  GtkWidget* save = item_labelled(gtk_menu_item_get_submenu(GTK_MENU_ITEM(file)), "_Save");
  ASSERT_TRUE(testing::click_widget(save));
  ASSERT_TRUE(eval_until("main", "return window.menuEvents.length > 0"));
  EXPECT_EQ(menu_events("main").back(), (json{{"id", "save"}}));
  // second received nothing, although it listens to the same event name.
  EXPECT_EQ(menu_events("second"), json::array());

  // A change of an item shows at once; a window made later gets the app menu.
  EXPECT_EQ(page_invoke("main", "menu('set_text', {rid: window.fileMenu, text: '&Document'})"),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(bar_labels("main"), "_Document > _Save");
  WindowConfig third = window_config("third");
  third.position = Point{650, 500};
  ASSERT_TRUE(g->app->create_window(third).ok());
  // A window made after set_as_app_menu still gets the app menu's bar.
  EXPECT_EQ(bar_labels("third"), "_App > Help");

  // Closed menus leave their windows at the next change.
  ASSERT_TRUE(eval("main",
                   "await window.__MK__.invoke('plugin:resources|close', "
                   "{rid: window.appMenu}).catch(() => {});"
                   "await window.__MK__.invoke('plugin:resources|close', "
                   "{rid: window.windowMenu}).catch(() => {});"
                   "await menu('set_text', {rid: window.fileMenu, text: 'x'}); "
                   "return true;")
                  .ok());
  // After both menus' resources were closed, the next menu change, set_text here, removes the bars
  // from all three windows.
  for (const char* label : {"main", "second", "third"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(menu_bar(label), nullptr);
  }
  // The page moves up once GTK has laid the window out again.
  EXPECT_TRUE(pump_until([] { return page_top("main") == 0; })) << page_top("main");
  g->app->window("second")->destroy();
  g->app->window("third")->destroy();
}

// ------------------------------------------------------------------------------------------------
// Artefacts

TEST(Artefacts, ScreenshotOfTheMainWindow) {
  ASSERT_TRUE(wait_loaded("main"));
  Window* main = g->app->window("main");
  main->show();
  ASSERT_TRUE(pump_until([&] { return main->is_visible(); }));
  // The folder is made if missing, and any old shot is removed below, so a stale file cannot pass.
  std::filesystem::create_directories(MK_TEST_ARTEFACT_DIR);
  std::filesystem::path png = std::filesystem::path(MK_TEST_ARTEFACT_DIR) / "main-window.png";
  std::filesystem::remove(png);
  std::optional<Status> done;
  // snapshot reports through the callback, and done is filled while the loop is pumped.
  g->app->automation()->snapshot("main", png, [&](Status s) { done = std::move(s); });
  ASSERT_TRUE(pump_until([&] { return done.has_value(); }));
  ASSERT_TRUE(done->ok()) << done->error().message();
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  int width = cairo_image_surface_get_width(image);
  int height = cairo_image_surface_get_height(image);
  EXPECT_GT(width, 100);
  EXPECT_GT(height, 100);
  // The page's background colour fills the lower right corner.
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  int stride = cairo_image_surface_get_stride(image);
  // The pixel 10 in from the right and bottom edges, read as one 32-bit word. Its low 24 bits are
  // the red, green and blue of the page background, 0x2a6df4 from kIndexHtml.
  const auto* pixel =
      reinterpret_cast<const std::uint32_t*>(data + (height - 10) * stride) + (width - 10);
  EXPECT_EQ(*pixel & 0xffffff, 0x2a6df4u);
  cairo_surface_destroy(image);
}

}  // namespace
}  // namespace mk::shell

// The second start of the single-instance case: hands its arguments over and exits 0.
int second_instance(int argc, char** argv) {
  // Exit codes: 5 for missing arguments or a folder that cannot be entered, 4 if acquire fails, 3
  // if this start became primary, and 0 when handed over as secondary.
  if (argc < 3 || chdir(argv[2]) != 0) return 5;
  std::vector<std::string> args(argv, argv + argc);
  // The full argv is handed over, program path included, which is what the primary's handler sees.
  auto got = mk::shell::plugins::SingleInstance::acquire(mk::shell::kAppId, args, argv[2]);
  if (!got.ok()) {
    std::fprintf(stderr, "second start: %s\n", got.error().message().c_str());
    return 4;
  }
  return got->role == mk::shell::plugins::SingleInstance::Role::Secondary ? 0 : 3;
}

// Sends child runs to second_instance before gtest sees argv. Otherwise it registers the shared
// environment, which gtest owns and sets up around all the tests.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--second-instance") {
    return second_instance(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::shell::ShellEnvironment());
  return RUN_ALL_TESTS();
}

// The updater and file drop plugins against the real shell, under a private Xvfb and D-Bus
// session: the updater against a local update server, the file drop with a real drag made with
// the X test extension.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/granted_paths.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/file_drop.hpp"
#include "shell/plugins/updater.hpp"
#include "support/drag_source.hpp"
#include "support/http_listen.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signer.hpp"
#include "support/xvfb.hpp"

namespace mk::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr const char* kPolicy = "default-src 'self'; script-src 'self'";

// The page takes its listeners from /app.js and stretches the body over the window, giving the
// drag a large target.
constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Plugins test</title>
<script src="/app.js"></script>
<style>html, body { margin: 0; height: 100%; background: #2a6df4; }</style>
</head><body></body></html>
)";

// Records every drop and progress event the page hears.
constexpr const char* kAppJs = R"(
window.drops = [];
window.progress = [];
var names = ['window://drag-enter', 'window://drag-over', 'window://drag-drop',
             'window://drag-leave'];
Promise.all(names.map(function (n) {
  return window.__MK__.listen(n, function (m) {
    window.drops.push({event: m.event, payload: m.payload});
  });
}).concat([window.__MK__.listen('updater://download-progress', function (m) {
  window.progress.push(m.payload);
})])).then(function () { window.ready = true; });
)";

// Answers app.js with the script and every other path with the index page under the policy.
class TestAssets final : public AssetProvider {
 public:
  std::optional<Asset> serve(std::string_view path) const override {
    if (path == "app.js") return Asset{.bytes = kAppJs, .mime_type = "text/javascript"};
    return Asset{.bytes = kIndexHtml, .mime_type = "text/html", .content_security_policy = kPolicy};
  }
};

// Only calls from pages on the application's own scheme pass, and of those only updater commands
// and event listen or unlisten.
std::optional<CommandScope> capability_check(const CallOrigin& origin, std::string_view key) {
  if (!origin.from_own_scheme) return std::nullopt;
  if (key.starts_with("plugin:updater|") || key == "plugin:event|listen" ||
      key == "plugin:event|unlisten") {
    return CommandScope{};
  }
  return std::nullopt;
}

// ------------------------------------------------------------------------------------------------
// The update server

using testing::read_text;

// A local HTTP server whose check route answers according to mode, so each case picks the manifest
// the updater sees; handlers run on the server's thread, hence the mutex.
struct UpdateServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  std::mutex mu;
  std::string mode = "none";             // guarded by mu: what the check answers
  // Every check request's path in arrival order, so cases can read how the placeholders were
  // filled.
  std::vector<std::string> check_paths;  // guarded by mu

  std::string package;      // a real program, so that an installed update could start
  std::string not_program;  // signed, but not a program
  std::string good_signature;
  std::string bad_signature;  // of other bytes
  std::string not_program_signature;

  void set_mode(std::string m) {
    std::lock_guard lock(mu);
    mode = std::move(m);
  }
  // Returns a copy taken under the lock, since the server thread may still be appending.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    return check_paths;
  }

  // The package address is built from port, so it is only right after start has bound the port;
  // the notes and date come back in the offer as body and date.
  std::string manifest(const std::string& version, const std::string& url,
                       const std::string& signature) const {
    return json{{"version", version},
                {"notes", "Что нового"},
                {"pub_date", "2025-03-14T09:26:53Z"},
                {"url", "http://127.0.0.1:" + std::to_string(port) + url},
                {"signature", signature}}
        .dump();
  }

  // Must run before any request: it builds the payloads and signatures, registers the routes,
  // binds and then starts listening.
  void start(const testing::UpdateSigner& signer) {
    // /bin/true padded to a few hundred KiB, so the download comes in many pieces.
    package = read_text("/bin/true") + std::string(700 * 1024, '\0');
    not_program = "#!/bin/sh\necho not signed as a program\n";
    good_signature = signer.sign(package);
    // Made with the real key, so the signature is well formed but does not match the package that
    // is served.
    bad_signature = signer.sign(package + "x");
    not_program_signature = signer.sign(not_program);

    // Three path segments: target, architecture and current version, as the endpoint template
    // fills them.
    server.Get(R"(/u/([^/]+)/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
      std::string m;
      {
        std::lock_guard lock(mu);
        check_paths.push_back(req.path);
        m = mode;
      }
      // 204 means no update; older and same offer versions that are not newer than 0.13.0, so
      // their checks answer null too.
      if (m == "none") {
        res.status = 204;
      } else if (m == "older") {
        res.set_content(manifest("0.12.9", "/pkg/good", good_signature), "application/json");
      } else if (m == "same") {
        res.set_content(manifest("0.13.0", "/pkg/good", good_signature), "application/json");
      } else if (m == "update") {
        // Each failing manifest below has its own version above 0.13.0, so the check still offers
        // it and only the download or verification fails.
        res.set_content(manifest("0.14.0", "/pkg/good", good_signature), "application/json");
      } else if (m == "bad-signature") {
        res.set_content(manifest("0.14.1", "/pkg/good", bad_signature), "application/json");
      } else if (m == "unsigned") {
        // An empty signature, so the package is offered unsigned.
        res.set_content(manifest("0.14.2", "/pkg/good", ""), "application/json");
      } else if (m == "not-program") {
        res.set_content(manifest("0.14.3", "/pkg/not-program", not_program_signature),
                        "application/json");
      } else if (m == "missing-package") {
        // /pkg/missing has no route, so its download gets the server's 404.
        res.set_content(manifest("0.14.4", "/pkg/missing", good_signature), "application/json");
      } else if (m == "garbage") {
        res.set_content("<html>maintenance</html>", "text/html");
      } else if (m == "slow") {
        // Two seconds is far longer than the 200 ms timeout the time-out row passes.
        std::this_thread::sleep_for(2s);
        res.status = 204;
      } else {
        // Any other mode, such as "error", answers 500.
        res.status = 500;
      }
    });
    server.Get("/pkg/good", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
    server.Get("/pkg/not-program", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(not_program, "application/octet-stream");
    });
    // Bound to loopback on a free port, which manifest and the updater's endpoints both need.
    port = server.bind_to_any_port("127.0.0.1");
    thread = mk::testing::listen_in_thread(server);
  }

  // The listener is stopped first so its thread's listen returns and the join can finish.
  ~UpdateServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// ------------------------------------------------------------------------------------------------
// The test application

struct Fixture {
  std::unique_ptr<testing::PrivateDesktop> desktop;
  std::unique_ptr<Application> app;
  std::unique_ptr<UpdateServer> server;
  std::unique_ptr<testing::UpdateSigner> signer;
  fsys::path updates_dir;
  fsys::path program;  // the installed program an install replaces, a tool beside it
  // The old program's bytes, compared later to show whether an install replaced it.
  std::string old_program;
};

Fixture* g = nullptr;

using testing::pump_until;

// Runs the script in the main window's page with a 60 second limit.
Result<json> eval(const std::string& script) {
  return testing::evaluate(*g->app, "main", script, 60s);
}

bool eval_until(const std::string& script) {
  return testing::eval_until(*g->app, "main", script, 60s);
}

// {"ok": value} or {"err": value}.
json page_invoke(const std::string& call) {
  // The try/catch turns a rejected invoke into {err: e}, so a refusal comes back as a value rather
  // than as a failed evaluation.
  auto r = eval("try { return {ok: await " + call + "}; } catch (e) { return {err: e}; }");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : json();
}

json invoke(const std::string& cmd, const json& args = json::object()) {
  // The arguments' JSON dump is also a valid JavaScript object literal, so it is pasted into the
  // call unchanged.
  return page_invoke("window.__MK__.invoke('" + cmd + "', " + args.dump() + ")");
}

std::string error_text(const json& answer) {
  // When err is not a string the whole answer is returned, so a search for an expected error fails
  // with the full answer visible.
  return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>()
                                                             : answer.dump();
}

// Every regular file below the updates folder that anyone may execute.
std::vector<fsys::path> executables_in(const fsys::path& dir) {
  // Iteration stops quietly on the first error, so a missing folder yields an empty list.
  std::vector<fsys::path> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Any one of the three execute bits counts.
    if ((it->status().permissions() & (fsys::perms::owner_exec | fsys::perms::group_exec |
                                       fsys::perms::others_exec)) != fsys::perms::none) {
      out.push_back(it->path());
    }
  }
  return out;
}

class PluginsEnvironment : public ::testing::Environment {
 public:
  // The update server starts before the application because the updater's endpoints need its port.
  void SetUp() override {
    g = new Fixture();
    auto desktop = testing::PrivateDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    g->desktop = std::move(desktop).value();
    setenv("MK_TEST_AUTOMATION", "1", 1);

    g->signer = std::make_unique<testing::UpdateSigner>(testing::UpdateSigner::generate());
    g->server = std::make_unique<UpdateServer>();
    g->server->start(*g->signer);

    ApplicationOptions o;
    o.info = {.name = "Mirekoda Test", .version = "0.13.0", .identifier = "ru.mirekoda.test"};
    o.data_dir = g->desktop->data_dir() / "ru.mirekoda.test";
    o.assets = std::make_shared<TestAssets>();
    // A 600 x 400 main window that does not take the focus, hosting the page that records drops
    // and progress events.
    WindowConfig main;
    main.label = "main";
    main.size = {600, 400};
    main.position = Point{300, 100};
    main.focus = false;
    o.windows = {main};
    o.capability_check = capability_check;
    // Every navigation is allowed.
    o.navigation_policy = [](Application&, Window&, const std::string&, NavigationKind) {
      return true;
    };
    auto app = Application::create(std::move(o));
    ASSERT_TRUE(app.ok()) << app.error().message();
    g->app = std::move(app).value();
    g->updates_dir = g->app->data_dir() / "updates";

    plugins::UpdaterOptions u;
    const std::string origin = "http://127.0.0.1:" + std::to_string(g->server->port);
    // The first endpoint refuses connections, so every check also falls through to the next.
    u.settings.endpoints = {"http://127.0.0.1:1/u/{{target}}/{{arch}}/{{current_version}}",
                            origin + "/u/{{target}}/{{arch}}/{{current_version}}"};
    u.settings.pubkey = g->signer->public_key_text();
    // Equal to info.version, so 0.13.0 is the version each offer is compared with.
    u.settings.current_version = "0.13.0";
    // Needed here because both endpoints are plain http on 127.0.0.1.
    u.settings.allow_loopback_http = true;
    // An installed program of its own, with a media tool beside it.
    const fsys::path install_dir = g->desktop->root() / "opt" / "mirekoda-recorder";
    fsys::create_directories(install_dir);
    g->program = install_dir / "mirekoda-recorder";
    g->old_program = read_text("/bin/false");
    // The program starts as a copy of /bin/false; after an install it must read as the package
    // instead.
    fsys::copy_file("/bin/false", g->program);
    fsys::copy_file("/bin/true", install_dir / "ffmpeg");
    u.program = g->program;
    auto updater = plugins::Updater::create(std::move(u));
    ASSERT_TRUE(updater.ok()) << updater.error().message();
    // Both plugins are added before start.
    g->app->add_plugin(std::move(updater).value());
    g->app->add_plugin(std::make_unique<plugins::FileDrop>());
    auto started = g->app->start(nullptr);
    ASSERT_TRUE(started.ok()) << started.error().message();
    // Waits until app.js has registered all five listeners, so no event of a case is missed.
    ASSERT_TRUE(eval_until("return window.ready === true"));
  }

  void TearDown() override {
    g->app.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g->server.reset();
    g->desktop.reset();
  }
};

// ------------------------------------------------------------------------------------------------
// The updater

TEST(UpdaterCheck, NoUpdateAndNothingNewer) {
  // None of these modes offers an update, so each check answers ok with null.
  for (const char* mode : {"none", "older", "same"}) {
    SCOPED_TRACE(mode);
    g->server->set_mode(mode);
    EXPECT_EQ(invoke("plugin:updater|check"), (json{{"ok", nullptr}}));
  }
  // The placeholders were filled with the platform and the running version.
  auto paths = g->server->paths();
  ASSERT_FALSE(paths.empty());
  // The last request shows the placeholders filled: target linux, arch x86_64 and the running
  // version.
  EXPECT_EQ(paths.back(), "/u/linux/x86_64/0.13.0");
}

TEST(UpdaterCheck, OffersANewerVersion) {
  g->server->set_mode("update");
  // The offer comes back in the page's field names: rid for later download and install calls, the
  // manifest's pub_date and notes as date and body, and the manifest itself as rawJson.
  auto answer = invoke("plugin:updater|check", {{"timeout", 30000}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json& update = answer["ok"];
  EXPECT_TRUE(update["rid"].is_number_integer());
  EXPECT_EQ(update["currentVersion"], "0.13.0");
  EXPECT_EQ(update["version"], "0.14.0");
  EXPECT_EQ(update["date"], "2025-03-14T09:26:53Z");
  EXPECT_EQ(update["body"], "Что нового");
  EXPECT_EQ(update["rawJson"]["version"], "0.14.0");
}

TEST(UpdaterCheck, FailuresAndTheNamedTarget) {
  g->server->set_mode("none");
  // A named target takes the platform's place in the path.
  EXPECT_EQ(invoke("plugin:updater|check", {{"target", "windows"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(g->server->paths().back(), "/u/windows/x86_64/0.13.0");

  struct Row {
    const char* name;
    const char* mode;
    json args;
    const char* error_contains;
  };
  // Each row's expected error is searched as a substring; the last two rows are refused for their
  // arguments, a target containing ../ and a string timeout.
  const Row rows[] = {
      {"server error", "error", json::object(), "HTTP 500"},
      {"not a manifest", "garbage", json::object(), "invalid update manifest"},
      {"time-out", "slow", {{"timeout", 200}}, "timed out"},
      {"target that would change the path",
       "none",
       {{"target", "../admin"}},
       "invalid args `target`"},
      {"timeout of the wrong type", "none", {{"timeout", "soon"}}, "invalid args `timeout`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g->server->set_mode(r.mode);
    auto answer = invoke("plugin:updater|check", r.args);
    EXPECT_NE(error_text(answer).find(r.error_contains), std::string::npos) << answer.dump();
  }
}

TEST(UpdaterInstall, RefusesPackagesThatDoNotVerifyAndMakesNothingExecutable) {
  struct Row {
    const char* mode;
    const char* error_contains;
  };
  const Row rows[] = {
      {"bad-signature", "signature verification failed: the signature does not match"},
      {"unsigned", "signature verification failed: the update package is not signed"},
      {"not-program", "not a program for this system"},
      {"missing-package", "HTTP 404"},
  };
  // For each row the check first offers the package, then the combined download and install must
  // fail with the row's error, leave no executable file in the updates folder and keep the old
  // program.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    g->server->set_mode(r.mode);
    auto offer = invoke("plugin:updater|check");
    ASSERT_TRUE(offer.contains("ok") && offer["ok"].is_object()) << offer.dump();
    auto answer = invoke("plugin:updater|download_and_install");
    EXPECT_NE(error_text(answer).find(r.error_contains), std::string::npos) << answer.dump();
    EXPECT_TRUE(executables_in(g->updates_dir).empty());
    EXPECT_EQ(read_text(g->program), g->old_program);
  }
  // A refused package is not kept at all.
  std::error_code ec;
  // A file starting with download- would be a kept download; none may be left after the refusals.
  for (const auto& entry : fsys::directory_iterator(g->updates_dir, ec)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("download-"))
        << entry.path() << " is left";
  }
  // No download: nothing to install.
  g->server->set_mode("update");
  ASSERT_TRUE(invoke("plugin:updater|check").contains("ok"));
  // A fresh offer that was never downloaded cannot be installed, and an unknown rid is not found.
  EXPECT_NE(error_text(invoke("plugin:updater|install")).find("has not been downloaded"),
            std::string::npos);
  EXPECT_NE(error_text(invoke("plugin:updater|download", {{"rid", 9999}})).find("not found"),
            std::string::npos);
}

TEST(UpdaterInstall, DownloadsWithProgressVerifiesAndReplacesTheInstalledProgram) {
  // Clears progress from earlier cases so only this download's events are counted.
  ASSERT_TRUE(eval("window.progress = []; return true;").ok());
  g->server->set_mode("update");
  auto offer = invoke("plugin:updater|check");
  ASSERT_TRUE(offer.contains("ok") && offer["ok"].is_object()) << offer.dump();
  const auto rid = offer["ok"]["rid"].get<std::int64_t>();

  // Download and install as two steps, as the page may also do.
  EXPECT_EQ(invoke("plugin:updater|download", {{"rid", rid}, {"timeout", 300000}}),
            (json{{"ok", nullptr}}));
  EXPECT_TRUE(executables_in(g->updates_dir).empty());  // verified, not yet a program
  // The install is a separate call with the same rid.
  EXPECT_EQ(invoke("plugin:updater|install", {{"rid", rid}}), (json{{"ok", nullptr}}));

  // Progress: Started with the length, pieces that add up to it, Finished last.
  ASSERT_TRUE(
      eval_until("return window.progress.length > 0 && "
                 "window.progress[window.progress.length - 1].event === 'Finished'"));
  auto progress = eval("return window.progress;");
  ASSERT_TRUE(progress.ok());
  const json& events = progress.value();
  const auto size = static_cast<std::int64_t>(g->server->package.size());
  // The first event must be Started and the last Finished; every event between them must be
  // Progress, and their chunkLength values must add up to the package size, /bin/true plus 700
  // KiB.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], size);
  std::int64_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<std::int64_t>();
  }
  EXPECT_EQ(sum, size);
  // More than three events means at least two Progress pieces.
  EXPECT_GT(events.size(), 3u);  // more than one piece
  for (const auto& e : events) EXPECT_EQ(e["rid"], rid);

  // The verified package replaced the installed program, at its path, beside its tools.
  EXPECT_EQ(read_text(g->program), g->server->package);
  struct stat st {};
  ASSERT_EQ(::stat(g->program.c_str(), &st), 0);
  // The new program sits at the old path with mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read_text(g->program.parent_path() / "ffmpeg"), read_text("/bin/true"));
  std::vector<std::string> beside;
  for (const auto& entry : fsys::directory_iterator(g->program.parent_path())) {
    beside.push_back(entry.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  // The folder holds exactly the program and its tool, so nothing else is left beside them.
  EXPECT_EQ(beside, (std::vector<std::string>{"ffmpeg", "mirekoda-recorder"}));
  // Nothing is kept in the updates folder.
  EXPECT_TRUE(executables_in(g->updates_dir).empty());
  // The updates folder ends empty.
  EXPECT_TRUE(fsys::is_empty(g->updates_dir));

  // The same offer cannot be installed twice from one download.
  EXPECT_NE(
      error_text(invoke("plugin:updater|install", {{"rid", rid}})).find("not been downloaded"),
      std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// The file drop: a real drag from a source window, moved with the X test extension.

// The root position of a point inside `widget`'s window.
testing::RootPoint root_of(GtkWidget* widget, int x, int y) {
  // gdk_window_get_origin gives the origin of the widget's window in root coordinates; adding the
  // offset gives where the pointer must go.
  int ox = 0;
  int oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
  return {ox + x, oy + y};
}

// Returns null when the evaluation fails.
json page_drops() {
  auto r = eval("return window.drops;");
  return r.ok() ? r.value() : json();
}

// Matches the event field of any recorded entry.
bool has_event(const json& drops, const char* name) {
  for (const auto& d : drops) {
    if (d["event"] == name) return true;
  }
  return false;
}

class FileDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without XTEST no pointer can be moved, so the case is skipped rather than failed.
    if (!source_.ok()) {
      GTEST_SKIP() << "the X server has no XTEST extension";
    }
    // Each case starts with an empty list in the page.
    ASSERT_TRUE(eval("window.drops = []; return true;").ok());
    Window* main = g->app->window("main");
    ASSERT_NE(main, nullptr);
    // The window is shown so its web view has a place on screen for root_of.
    main->show();
    view_ = GTK_WIDGET(main->web_view());
  }

  // Presses on the source, glides to `over` in the page, and releases there (or back at the
  // source when `release_outside`).
  void drag(Point over, bool release_outside) {
    // The page point becomes a root point; the source then presses, moves there and releases.
    ASSERT_TRUE(source_.drag(root_of(view_, over.x, over.y), release_outside));
    // A round trip through the page: events sent before it have arrived.
    ASSERT_TRUE(eval("return true").ok());
  }

  testing::DragSource source_;
  GtkWidget* view_ = nullptr;
};

TEST_F(FileDropTest, DroppedFilesReachThePageAsLocalPaths) {
  // One https address between two file addresses, one of them with a percent-encoded space.
  source_.show({"file:///tmp/My%20Call.mp3", "https://example.com/page", "file:///tmp/b.wav"});
  drag({200, 150}, false);
  // Waits until a drop event is recorded in the page.
  ASSERT_TRUE(pump_until([] { return has_event(page_drops(), plugins::kDragDropEvent); }))
      << page_drops().dump();
  const json drops = page_drops();
  ASSERT_GE(drops.size(), 2u);
  EXPECT_EQ(drops.front()["event"], plugins::kDragEnterEvent);
  // Only the file addresses come through, decoded to plain paths, with the https one left out.
  EXPECT_EQ(drops.front()["payload"]["paths"], (json{"/tmp/My Call.mp3", "/tmp/b.wav"}));
  EXPECT_TRUE(has_event(drops, plugins::kDragOverEvent));
  EXPECT_FALSE(has_event(drops, plugins::kDragLeaveEvent));  // GTK's leave before a drop is not one
  const json& drop = drops.back();
  EXPECT_EQ(drop["event"], plugins::kDragDropEvent);
  EXPECT_EQ(drop["payload"]["paths"], (json{"/tmp/My Call.mp3", "/tmp/b.wav"}));
  // The drop position is checked to within 2 pixels.
  EXPECT_NEAR(drop["payload"]["position"]["x"].get<int>(), 205, 2);
  EXPECT_NEAR(drop["payload"]["position"]["y"].get<int>(), 155, 2);
  // Dropped files may be read by later commands, never written.
  EXPECT_TRUE(granted_paths::is_granted("/tmp/My Call.mp3", granted_paths::Kind::Opened));
  EXPECT_TRUE(granted_paths::is_granted("/tmp/b.wav", granted_paths::Kind::Opened));
  EXPECT_FALSE(granted_paths::is_granted("/tmp/b.wav", granted_paths::Kind::Saved));
}

TEST_F(FileDropTest, FilesThatLeaveTheWindowAreNotDropped) {
  source_.show({"file:///tmp/a.mp3"});
  // Released back over the source, outside the page.
  drag({100, 100}, true);
  ASSERT_TRUE(pump_until([] { return has_event(page_drops(), plugins::kDragLeaveEvent); }))
      << page_drops().dump();
  const json drops = page_drops();
  EXPECT_EQ(drops.front()["event"], plugins::kDragEnterEvent);
  EXPECT_EQ(drops.back()["event"], plugins::kDragLeaveEvent);
  EXPECT_FALSE(has_event(drops, plugins::kDragDropEvent));
  // No drop, no grant.
  EXPECT_FALSE(granted_paths::is_granted("/tmp/a.mp3", granted_paths::Kind::Opened));
}

TEST_F(FileDropTest, DragsWithoutLocalFilesAreRefused) {
  // Neither is a local file: one is https and the other names a host.
  source_.show({"https://example.com/a.mp3", "file://server/share/b.mp3"});
  drag({200, 150}, false);
  // Not even an enter or leave event reaches the page.
  EXPECT_EQ(page_drops(), json::array());
}

}  // namespace
}  // namespace mk::shell

// gtest takes ownership of the environment and runs its SetUp before the first case.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::shell::PluginsEnvironment());
  return RUN_ALL_TESTS();
}

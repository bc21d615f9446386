// The tray icon against real hosts: a private Xvfb and session bus with a watcher and host of the
// test's own ("org.kde.StatusNotifierWatcher", on a connection of its own) and then a real X
// system tray (trayer). With no host the icon waits; a watcher that comes takes it, reads its
// properties and exported menu, clicks it (Activate) and its menu items; when the watcher goes the
// icon moves to the X system tray, where a real click reaches it too.
//
// The cases share the process's one tray icon and run in the order written.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/application.hpp"
#include "shell/window.hpp"
#include "support/dbus_session.hpp"
#include "support/main_loop.hpp"
#include "support/x_pointer.hpp"
#include "support/xvfb.hpp"
#include "tray/tray.hpp"

extern char** environ;

namespace mk::tray {
namespace {

using testing::pump_until;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A minimal watcher: records who registered which item, and says a host is there.
class Watcher {
 public:
  explicit Watcher(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Watcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  ~Watcher() { release(); }

  // Gives the name up and leaves the bus, as a desktop's panel does when it exits.
  void release() {
    if (bus_ == nullptr) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  bool owned() const { return owned_; }
  GDBusConnection* bus() const { return bus_; }
  // Each registration as {sender, the argument}.
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      self->items_.emplace_back(sender, service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items_) g_variant_builder_add(&b, "s", item.second.c_str());
    return g_variant_builder_end(&b);
  }

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

// A call from the watcher's connection, answered while the loop runs (the item lives on this
// thread's loop too, so a blocking call would wait for itself).
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* params) {
  struct Out {
    GVariant* reply = nullptr;
    std::string error;
    bool done = false;
  } out;
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
      30'000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) o->error = error->message;
        g_clear_error(&error);
        o->done = true;
      },
      &out);
  EXPECT_TRUE(pump_until([&] { return out.done; }));
  EXPECT_EQ(out.error, "");
  return out.reply;
}

// The value of one property of the item; null when it could not be read.
GVariant* item_property(GDBusConnection* bus, const std::string& dest, const std::string& path,
                        const char* name) {
  GVariant* reply = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> string_property(GDBusConnection* bus, const std::string& dest,
                                           const std::string& path, const char* name) {
  GVariant* value = item_property(bus, dest, path, name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return out;
}

struct MenuEntry {
  int id;
  std::string label;  // "" for a separator
  bool enabled;
};

// The exported menu's top level, as the panel would draw it.
std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const std::string& dest,
                                   const std::string& menu_path) {
  std::vector<MenuEntry> out;
  const gchar* none[] = {nullptr};
  GVariant* reply = call(bus, dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none));
  if (reply == nullptr) return out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grand = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
    MenuEntry e{id, "", true};
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled != FALSE;
    out.push_back(e);
    g_variant_unref(grand);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.label);
  return out;
}

// The page records the tray's events in the order they come.
class Page final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> serve(std::string_view) const override {
    return shell::Asset{.bytes = "<!doctype html><title>tray</title>", .mime_type = "text/html"};
  }
};

constexpr const char* kListen = R"(
window.trayEvents = [];
for (const name of ['tray://shown', 'tray://open-record-panel', 'window://hidden-to-tray']) {
  await window.__MK__.listen(name, e => window.trayEvents.push(e.event));
}
return true;
)";

// A real X system tray on the test's display.
class Trayer {
 public:
  Trayer() {
    std::vector<std::string> args = {"trayer",  "--edge",        "top",   "--align",
                                     "right",   "--height",      "32",    "--widthtype",
                                     "request", "--SetDockType", "false", "--SetPartialStrut",
                                     "false"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "trayer", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Trayer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Trayer(const Trayer&) = delete;
  Trayer& operator=(const Trayer&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

struct Fixture {
  std::unique_ptr<testing::PrivateDesktop> desktop;
  std::unique_ptr<shell::Application> app;
  std::mutex mu;
  menu::Inputs inputs;  // what the tray's source reads; guarded by mu
  std::unique_ptr<Watcher> watcher;
};
Fixture* g = nullptr;

Source fixture_source() {
  Source s;
  s.read = [] {
    std::lock_guard lock(g->mu);
    return g->inputs;
  };
  return s;
}

void set_inputs(menu::Inputs in) {
  std::lock_guard lock(g->mu);
  g->inputs = std::move(in);
}

nlohmann::json page_events() {
  auto r = testing::evaluate(*g->app, "main", "return window.trayEvents;");
  return r.ok() ? r.value() : nlohmann::json();
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Fixture();
    auto desktop = testing::PrivateDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    g->desktop = std::move(desktop).value();
    setenv("MK_TEST_AUTOMATION", "1", 1);
    shell::ApplicationOptions o;
    o.info = {.name = "Tray", .version = "0.13.0", .identifier = "ru.mirekoda.tray"};
    o.data_dir = g->desktop->data_dir() / "ru.mirekoda.tray";
    o.assets = std::make_shared<Page>();
    o.capability_check = [](const shell::CallOrigin&,
                            std::string_view key) -> std::optional<shell::CommandScope> {
      if (key == "plugin:event|listen") return shell::CommandScope{};
      return std::nullopt;
    };
    shell::WindowConfig main;
    main.label = "main";
    main.title = "main";
    main.size = {320, 240};
    main.focus = false;
    o.windows = {main};
    auto app = shell::Application::create(std::move(o));
    ASSERT_TRUE(app.ok()) << app.error().message();
    g->app = std::move(app).value();
    auto started = g->app->start([](shell::Application&, shell::RunEvent& e) {
      if (e.kind == shell::RunEventKind::ExitRequested) e.prevent_exit();
    });
    ASSERT_TRUE(started.ok()) << started.error().message();
    // The first document is about:blank; the page is there once the bridge is.
    ASSERT_TRUE(testing::eval_until(
        *g->app, "main",
        "return document.readyState === 'complete' && window.__MK__ !== undefined"));
    auto listening = testing::evaluate(*g->app, "main", kListen);
    ASSERT_TRUE(listening.ok()) << listening.error().message();
  }
  void TearDown() override {
    g->watcher.reset();
    g->app.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g->desktop.reset();
  }
};

TEST(Tray, WithNoHostTheIconWaits) {
  Status status = init(*g->app, fixture_source());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_FALSE(is_present());
  // A refresh finds nothing to show it on; closing into the tray minimizes.
  update(*g->app);
  shell::Window* main = g->app->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(hide_to_tray(*g->app, *main), HideResult::Minimized);
  main->show();
}

struct Item {
  std::string sender;
  std::string path;
};

Item registered_item() {
  const auto& [sender, service] = g->watcher->items().back();
  // The item names its object path, or its own bus name with the usual path.
  if (!service.empty() && service.front() == '/') return {sender, service};
  return {service, "/StatusNotifierItem"};
}

std::string owner_mode(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return "missing";
  return std::string(S_ISDIR(st.st_mode) ? "dir " : "not a dir ") +
         (st.st_uid == geteuid() ? "ours " : "theirs ") + std::to_string(st.st_mode & 0777);
}

TEST(Tray, AWatcherThatComesLaterTakesTheIcon) {
  g->watcher = std::make_unique<Watcher>(g->desktop->dbus().address());
  ASSERT_TRUE(pump_until([] { return g->watcher->owned(); }));
  ASSERT_TRUE(pump_until([] { return !g->watcher->items().empty(); }));
  EXPECT_TRUE(pump_until([] { return is_present(); }));
  Item item = registered_item();
  GDBusConnection* bus = g->watcher->bus();

  struct Row {
    const char* property;
    const char* value;
  };
  const Row rows[] = {
      {"Id", "ru.mirekoda.tray"},
      {"Category", "ApplicationStatus"},
      {"Status", "Active"},
      {"Title", "Mirekoda Recorder · Не авторизован"},
      {"IconName", "mirekoda-recorder-idle"},
      {"Menu", "/MenuBar"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.property);
    EXPECT_EQ(string_property(bus, item.sender, item.path, r.property), r.value);
  }
  // Not a menu: a host passes a plain click on as Activate.
  GVariant* is_menu = item_property(bus, item.sender, item.path, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  // The image by name, from a folder only this user can reach...
  std::optional<std::string> theme = string_property(bus, item.sender, item.path, "IconThemePath");
  ASSERT_TRUE(theme.has_value());
  EXPECT_EQ(std::filesystem::path(*theme).parent_path(), g->desktop->runtime_dir());
  EXPECT_EQ(owner_mode(*theme), "dir ours 448");  // 0700
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*theme) /
                                               "mirekoda-recorder-idle.png"));
  // ...and as pixels, ARGB in network order: clear corners, the blue disc in the middle.
  GVariant* pixmap = item_property(bus, item.sender, item.path, "IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmap, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
  ASSERT_EQ(size, 64u * 64u * 4u);
  EXPECT_EQ(argb[0], 0);  // the top left corner's alpha
  const std::size_t centre = (32 * 64 + 32) * 4;
  EXPECT_EQ(argb[centre], 255);
  EXPECT_GT(argb[centre + 3], argb[centre + 1]);  // more blue than red
  g_variant_unref(bytes);
  g_variant_unref(pixmap);

  std::optional<std::string> menu_path = string_property(bus, item.sender, item.path, "Menu");
  ASSERT_TRUE(menu_path.has_value());
  std::vector<MenuEntry> menu = menu_layout(bus, item.sender, *menu_path);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"• Не авторизован", "", "Открыть окно",
                                                    "Начать запись", "", "Выход"}));
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[3].enabled);
  EXPECT_TRUE(menu[5].enabled);
}

TEST(Tray, UpdateFromAnotherThreadReachesTheDesktop) {
  ASSERT_FALSE(g->watcher->items().empty());
  Item item = registered_item();
  GDBusConnection* bus = g->watcher->bus();
  std::optional<std::string> menu_path = string_property(bus, item.sender, item.path, "Menu");
  ASSERT_TRUE(menu_path.has_value());
  const std::vector<MenuEntry> before = menu_layout(bus, item.sender, *menu_path);
  set_inputs(menu::Inputs{.locale = "en", .authenticated = true, .recording_status = 1});
  std::thread([] { update(*g->app); }).join();
  ASSERT_TRUE(pump_until([&] {
    return string_property(bus, item.sender, item.path, "Title") == "Mirekoda Recorder · Recording";
  }));
  EXPECT_EQ(string_property(bus, item.sender, item.path, "IconName"),
            "mirekoda-recorder-recording");
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(pump_until([&] {
    menu = menu_layout(bus, item.sender, *menu_path);
    return menu.size() == 6 && menu[0].label == "• Recording";
  }));
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"• Recording", "", "Open window",
                                                    "Stop recording", "", "Quit"}));
  EXPECT_TRUE(menu[3].enabled);
  // The same shape keeps the same items, so a menu the panel has open stays valid.
  ASSERT_EQ(before.size(), menu.size());
  for (std::size_t i = 0; i < menu.size(); ++i) EXPECT_EQ(before[i].id, menu[i].id);
}

// Calls `method` of the item and waits for its answer; the handler has run by then.
void call_item(const char* method, GVariant* params) {
  Item item = registered_item();
  GVariant* reply =
      call(g->watcher->bus(), item.sender, item.path, "org.kde.StatusNotifierItem", method, params);
  if (reply != nullptr) g_variant_unref(reply);
}

TEST(Tray, AClickOnTheIconShowsTheMainWindowAndOpensTheRecordPanel) {
  shell::Window* main = g->app->window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(testing::evaluate(*g->app, "main", "window.trayEvents = []; return true;").ok());
  EXPECT_EQ(hide_to_tray(*g->app, *main), HideResult::Hidden);
  ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));

  // A middle click, a scroll and the old-style context menu leave the window where it is.
  set_inputs(menu::Inputs{.locale = "en", .authenticated = true});
  call_item("SecondaryActivate", g_variant_new("(ii)", 10, 10));
  call_item("Scroll", g_variant_new("(is)", 120, "vertical"));
  call_item("ContextMenu", g_variant_new("(ii)", 10, 10));
  EXPECT_FALSE(main->is_visible());

  // Signed out, a click only brings the window back.
  set_inputs(menu::Inputs{.locale = "en", .authenticated = false});
  call_item("Activate", g_variant_new("(ii)", 10, 10));
  EXPECT_TRUE(pump_until([&] { return main->is_visible(); }));
  EXPECT_EQ(hide_to_tray(*g->app, *main), HideResult::Hidden);

  // Signed in, it also opens the recording panel.
  set_inputs(menu::Inputs{.locale = "en", .authenticated = true});
  call_item("Activate", g_variant_new("(ii)", 10, 10));
  EXPECT_TRUE(pump_until([&] { return main->is_visible(); }));
  ASSERT_TRUE(testing::eval_until(*g->app, "main", "return window.trayEvents.length >= 5"));
  EXPECT_EQ(page_events(),
            (nlohmann::json{"window://hidden-to-tray", "tray://shown", "window://hidden-to-tray",
                            "tray://shown", "tray://open-record-panel"}));
}

TEST(Tray, AClickOnShowInThePanelBringsTheMainWindowBack) {
  ASSERT_FALSE(g->watcher->items().empty());
  Item item = registered_item();
  GDBusConnection* bus = g->watcher->bus();
  shell::Window* main = g->app->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(hide_to_tray(*g->app, *main), HideResult::Hidden);
  ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));

  std::optional<std::string> menu_path = string_property(bus, item.sender, item.path, "Menu");
  ASSERT_TRUE(menu_path.has_value());
  std::vector<MenuEntry> menu = menu_layout(bus, item.sender, *menu_path);
  ASSERT_EQ(menu.size(), 6u);
  ASSERT_EQ(menu[2].label, "Open window");
  GVariant* reply =
      call(bus, item.sender, *menu_path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", menu[2].id, "clicked", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);
  EXPECT_TRUE(pump_until([&] { return main->is_visible(); }));
}

TEST(Tray, TheIconGoesWithTheWatcherAndReturnsWithTheNextOne) {
  ASSERT_TRUE(is_present());
  g->watcher->release();
  EXPECT_TRUE(pump_until([] { return !is_present(); }));
  // A panel that restarts: the new watcher gets the item again.
  g->watcher = std::make_unique<Watcher>(g->desktop->dbus().address());
  ASSERT_TRUE(pump_until([] { return !g->watcher->items().empty(); }));
  EXPECT_TRUE(pump_until([] { return is_present(); }));
  EXPECT_EQ(
      string_property(g->watcher->bus(), registered_item().sender, registered_item().path, "Title"),
      "Mirekoda Recorder · Recording");
}

// The tray icon's window in the X system tray, while it is on the screen.
GtkWidget* x_tray_icon() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    // A plug of the XEmbed system tray; gtkx.h would bring Xlib's macros in.
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, g_type_from_name("GtkPlug")) && gtk_widget_get_mapped(w)) {
      found = w;
    }
  }
  g_list_free(windows);
  return found;
}

TEST(Tray, WithOnlyAnXSystemTrayTheIconMovesThere) {
  if (auto missing = testing::missing_programs({"trayer"})) GTEST_SKIP() << *missing;
  g->watcher->release();
  ASSERT_TRUE(pump_until([] { return !is_present(); }));
  Trayer trayer;
  ASSERT_TRUE(trayer.started());
  ASSERT_TRUE(pump_until([] { return is_present(); }));
  GtkWidget* icon = nullptr;
  ASSERT_TRUE(pump_until([&] { return (icon = x_tray_icon()) != nullptr; }));

  // A left click is the icon's click.
  shell::Window* main = g->app->window("main");
  ASSERT_TRUE(testing::evaluate(*g->app, "main", "window.trayEvents = []; return true;").ok());
  EXPECT_EQ(hide_to_tray(*g->app, *main), HideResult::Hidden);
  ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));
  ASSERT_TRUE(testing::click_widget(icon));
  EXPECT_TRUE(pump_until([&] { return main->is_visible(); }));
  ASSERT_TRUE(testing::eval_until(*g->app, "main", "return window.trayEvents.length >= 3"));
  EXPECT_EQ(page_events(), (nlohmann::json{"window://hidden-to-tray", "tray://shown",
                                           "tray://open-record-panel"}));

  // A right click opens the menu, whose items work as on the panel.
  EXPECT_EQ(hide_to_tray(*g->app, *main), HideResult::Hidden);
  ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));
  ASSERT_TRUE(testing::click_widget(icon, 3));
  GtkWidget* menu = nullptr;
  ASSERT_TRUE(pump_until([&] { return (menu = testing::shown_popup_menu()) != nullptr; }));
  GtkWidget* show = nullptr;
  std::vector<std::string> texts;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      texts.emplace_back("");
      continue;
    }
    texts.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    if (texts.back() == "Open window") show = item;
  }
  g_list_free(items);
  EXPECT_EQ(texts, (std::vector<std::string>{"• Recording", "", "Open window", "Stop recording", "",
                                             "Quit"}));
  ASSERT_NE(show, nullptr);
  ASSERT_TRUE(testing::click_widget(show));
  EXPECT_TRUE(pump_until([&] { return main->is_visible(); }));

  // A watcher that comes takes the icon back from the X system tray.
  g->watcher = std::make_unique<Watcher>(g->desktop->dbus().address());
  ASSERT_TRUE(pump_until([] { return !g->watcher->items().empty(); }));
  EXPECT_TRUE(pump_until([] { return x_tray_icon() == nullptr; }));
  EXPECT_TRUE(is_present());
}

}  // namespace
}  // namespace mk::tray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::tray::Environment());
  return RUN_ALL_TESTS();
}

// The tray icon against a real StatusNotifierItem host side: a private Xvfb and session bus, and
// a watcher ("org.kde.StatusNotifierWatcher") that the test itself owns on a connection of its
// own. Without the watcher there is no icon; with it the icon registers, shows the state through
// its properties and its exported menu, and a menu click reaches the tray's handler.
//
// The cases share the process's one tray icon and run in the order written.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/application.hpp"
#include "shell/window.hpp"
#include "support/main_loop.hpp"
#include "support/xvfb.hpp"
#include "tray/tray.hpp"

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

std::optional<std::string> string_property(GDBusConnection* bus, const std::string& dest,
                                           const std::string& path, const char* name) {
  GVariant* reply = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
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

class Page final : public shell::AssetProvider {
 public:
  std::optional<shell::Asset> serve(std::string_view) const override {
    return shell::Asset{.bytes = "<!doctype html><title>tray</title>", .mime_type = "text/html"};
  }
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

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Fixture();
    auto desktop = testing::PrivateDesktop::start();
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    g->desktop = std::move(desktop).value();
    shell::ApplicationOptions o;
    o.info = {.name = "Tray", .version = "0.13.0", .identifier = "ru.mirekoda.tray"};
    o.data_dir = g->desktop->data_dir() / "ru.mirekoda.tray";
    o.assets = std::make_shared<Page>();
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
  }
  void TearDown() override {
    g->watcher.reset();
    g->app.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g->desktop.reset();
  }
};

TEST(Tray, NoWatcherNoIcon) {
  Status status = init(*g->app, fixture_source());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("no StatusNotifierWatcher on the session bus"),
            std::string::npos)
      << status.error().message();
  EXPECT_FALSE(is_present());
  // Without an icon a refresh does nothing, and closing into the tray minimizes.
  update(*g->app);
  shell::Window* main = g->app->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(hide_to_tray(*g->app, *main), HideResult::Minimized);
}

struct Item {
  std::string sender;
  std::string path;
};

Item registered_item() {
  const auto& [sender, service] = g->watcher->items().front();
  // The item names its object path, or its own bus name with the usual path.
  if (!service.empty() && service.front() == '/') return {sender, service};
  return {service, "/StatusNotifierItem"};
}

TEST(Tray, RegistersWithTheWatcherAndShowsTheStartUpLook) {
  g->watcher = std::make_unique<Watcher>(g->desktop->dbus().address());
  ASSERT_TRUE(pump_until([] { return g->watcher->owned(); }));

  Status status = init(*g->app, fixture_source());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(is_present());
  ASSERT_TRUE(pump_until([] { return !g->watcher->items().empty(); }));
  Item item = registered_item();
  GDBusConnection* bus = g->watcher->bus();

  EXPECT_EQ(string_property(bus, item.sender, item.path, "Id"), "main");
  EXPECT_EQ(string_property(bus, item.sender, item.path, "Status"), "Active");
  EXPECT_EQ(string_property(bus, item.sender, item.path, "Title"),
            "Mirekoda Recorder · Не авторизован");

  // The image is a file in a private folder under XDG_RUNTIME_DIR.
  std::optional<std::string> icon = string_property(bus, item.sender, item.path, "IconName");
  ASSERT_TRUE(icon.has_value());
  std::filesystem::path file(*icon);
  EXPECT_EQ(file.filename(), "mirekoda-recorder-idle.png");
  EXPECT_EQ(file.parent_path().parent_path(), g->desktop->runtime_dir());
  struct stat st {};
  ASSERT_EQ(lstat(file.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(std::filesystem::is_regular_file(file));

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
  {
    std::lock_guard lock(g->mu);
    g->inputs = menu::Inputs{.locale = "en", .authenticated = true, .recording_status = 1};
  }
  std::thread([] { update(*g->app); }).join();
  ASSERT_TRUE(pump_until([&] {
    return string_property(bus, item.sender, item.path, "Title") == "Mirekoda Recorder · Recording";
  }));
  std::optional<std::string> icon = string_property(bus, item.sender, item.path, "IconName");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(std::filesystem::path(*icon).filename(), "mirekoda-recorder-recording.png");
  std::optional<std::string> menu_path = string_property(bus, item.sender, item.path, "Menu");
  ASSERT_TRUE(menu_path.has_value());
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(pump_until([&] {
    menu = menu_layout(bus, item.sender, *menu_path);
    return menu.size() == 6 && menu[0].label == "• Recording";
  }));
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"• Recording", "", "Open window",
                                                    "Stop recording", "", "Quit"}));
  EXPECT_TRUE(menu[3].enabled);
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

TEST(Tray, TheIconGoesWhenTheWatcherLeaves) {
  ASSERT_TRUE(is_present());
  g->watcher->release();
  EXPECT_TRUE(pump_until([] { return !is_present(); }));
}

}  // namespace
}  // namespace mk::tray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mk::tray::Environment());
  return RUN_ALL_TESTS();
}

/*
 * Publishes the tray icon over D-Bus directly: a StatusNotifierItem object on the caller's session
 * connection, plus a menu exported by libdbusmenu at /MenuBar. Property reads are answered on
 * demand by `on_get` from the stored `Look`, so a change only updates `Look` and emits the
 * matching New* signal for the host to read again. The item owns a bus name of its own and watches
 * the watcher's name; `register_item` runs from both callbacks and registers only when the name is
 * held and a watcher is present, again each time a watcher appears. `create` and the setters
 * assert the main thread.
 */
#include "tray/status_notifier.hpp"

#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "shell/main_thread.hpp"

namespace mk::tray {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemIdKey = "mk-tray-item-id";
constexpr gint kBusCallTimeoutMs = 5000;

// Introspection data for the exported object: read-only properties, the click and scroll methods
// and the change signals; `create` registers its only interface, interfaces[0].
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Several items in one process (tests) each need a name of their own.
std::atomic<int> g_item_count{0};

// The pixels as the protocol wants them: ARGB32 in network byte order.
GVariant* pixmap_variant(Icon icon) {
  auto rgba = icon_rgba(icon);
  std::vector<std::uint8_t> argb(rgba.size());
  // Each pixel's bytes move from R, G, B, A to A, R, G, B: for example 10, 20, 30, 255 becomes
  // 255, 10, 20, 30.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // A list with a single entry of 64 x 64 pixels.
  g_variant_builder_add_value(
      &list, g_variant_new("(ii@ay)", kIconSize, kIconSize,
                           g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                     sizeof(std::uint8_t))));
  return g_variant_builder_end(&list);
}

// An empty a(iiay) list, used for the overlay, attention and tooltip images, which this item never
// has.
GVariant* no_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The connection stays the caller's: no reference is taken or dropped here. A missing owner
// returns false without a log line; an unanswered call logs a warning and also returns false.
bool watcher_on_bus(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    MK_LOG_WARN(kLog, "tray: the session bus did not answer: {}",
                error != nullptr ? error->message : "unknown");
    g_clear_error(&error);
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  return has_owner != FALSE;
}

struct StatusNotifierItem::Impl {
  GDBusConnection* bus = nullptr;  // our reference
  Look look;
  Handlers handlers;
  std::string name;
  // GDBus ids of the object registration, the name ownership and the name watch; 0 means not set
  // up, which the destructor checks.
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  // Both must be true before `register_item` calls the watcher.
  bool name_owned = false;
  bool watcher = false;
  // Cancelled on destruction, so that no reply reaches a freed item.
  GCancellable* cancel = g_cancellable_new();
  // The menu exporter and its root item; the visible entries are the root's children.
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;

  ~Impl() {
    // Cancelling first makes a pending registration reply arrive as cancelled, so
    // `on_register_reply` returns before it touches this Impl.
    g_cancellable_cancel(cancel);
    // Name callbacks, then method and property calls, are cut off before the state they use is
    // freed.
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (owner_id != 0) g_bus_unown_name(owner_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (root != nullptr) {
      for (GList* l = dbusmenu_menuitem_get_children(root); l != nullptr; l = l->next) {
        // Item signals carry `this` as data and the items may outlive the root, so their handlers
        // are detached first.
        g_signal_handlers_disconnect_by_data(l->data, this);
      }
      g_object_unref(root);
    }
    if (server != nullptr) g_object_unref(server);
    g_object_unref(cancel);
    // The connection goes last, since the unregistering above still uses it.
    if (bus != nullptr) g_object_unref(bus);
  }

  void emit(const char* signal, GVariant* params = nullptr) {
    // A null destination broadcasts the signal from the item's object path.
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, params, nullptr);
  }

  void register_item() {
    // Called from both on_name_acquired and on_watcher_appeared; whichever of the two comes second
    // sends the request.
    if (!name_owned || !watcher) return;
    // The request carries the item's own bus name; for pid 4242 the first item's name ends in
    // "-4242-1".
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, cancel,
                           &Impl::on_register_reply, this);
  }

  static void on_register_reply(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    // Checked before `data` is touched: a cancelled call means the Impl may already be freed.
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the item is gone
    }
    auto* self = static_cast<Impl*>(data);
    if (error != nullptr) {
      MK_LOG_WARN(kLog, "tray: the status notifier watcher refused the icon: {}", error->message);
      g_error_free(error);
      // A refusal and a success both reach on_registered, with false and true.
      if (self->handlers.on_registered) self->handlers.on_registered(false);
      return;
    }
    if (self->handlers.on_registered) self->handlers.on_registered(true);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->name_owned = true;
    self->register_item();
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The warning is only for a name once held; a name that another owner keeps at start also
    // lands here, with name_owned still false.
    if (self->name_owned) MK_LOG_WARN(kLog, "tray: lost the bus name {}", name);
    self->name_owned = false;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A watcher that appears again gets the item registered anew through `register_item`.
    self->watcher = true;
    if (self->handlers.on_watcher) self->handlers.on_watcher(true);
    self->register_item();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool was = std::exchange(self->watcher, false);
    if (!was) return;  // the first answer when no watcher was ever there
    // Losing the watcher ends the registration too, so on_registered(false) comes before
    // on_watcher(false).
    if (self->handlers.on_registered) self->handlers.on_registered(false);
    if (self->handlers.on_watcher) self->handlers.on_watcher(false);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Every method gets an empty reply at once, before any handler runs, so the caller never waits
    // on the application.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A middle click (SecondaryActivate), a scroll or a request for the old-style context menu
    // does nothing: the host shows the exported menu itself.
    if (g_strcmp0(method, "Activate") == 0 && self->handlers.on_activate) {
      self->handlers.on_activate();
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view p = property;
    const Look& look = self->look;
    // Each read builds a new value from `look`; Category and Status are fixed and WindowId is 0.
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(look.id.c_str());
    if (p == "Title") return g_variant_new_string(look.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // IconThemePath and IconName give the folder and the file stem of the written PNG files;
    // IconPixmap carries the same image as pixels.
    if (p == "IconThemePath") return g_variant_new_string(look.icon_dir.c_str());
    if (p == "IconName") return g_variant_new_string(icon_file_stem(look.icon).c_str());
    if (p == "IconPixmap") return pixmap_variant(look.icon);
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmap();
    if (p == "ToolTip") {
      // Tooltip struct: no icon name, no pixmap, the tooltip text as title and an empty body.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), look.tooltip.c_str(), "");
    }
    // False marks the item as one that takes Activate, which `on_method` forwards to on_activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // Any other name is refused with UnknownProperty and a null value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // `fill` gives separators no id, so they never reach on_menu.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr && self->handlers.on_menu) self->handlers.on_menu(id);
  }

  void fill(DbusmenuMenuitem* item, const menu::Item& entry) {
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      g_object_set_data(G_OBJECT(item), kItemIdKey, nullptr);
      return;
    }
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   menu::literal_text(entry.text, '_').c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                        entry.enabled ? TRUE : FALSE);
    // The item owns its copy of the id and frees it with g_free; setting it again on reuse frees
    // the old copy.
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
  }

  void set_menu(const menu::Menu& model) {
    GList* children = dbusmenu_menuitem_get_children(root);
    // The shape is the item count and where the separators sit; menu::build always yields 6 items
    // with separators second and fifth, so after the first build its updates take the reuse path.
    bool same_shape = g_list_length(children) == model.size();
    std::size_t i = 0;
    for (GList* l = children; same_shape && l != nullptr; l = l->next, ++i) {
      const char* type =
          dbusmenu_menuitem_property_get(DBUSMENU_MENUITEM(l->data), DBUSMENU_MENUITEM_PROP_TYPE);
      const bool separator = g_strcmp0(type, DBUSMENU_CLIENT_TYPES_SEPARATOR) == 0;
      same_shape = separator == model[i].separator;
    }
    // `fill` never resets an item's type, which is why reuse needs every separator to stay a
    // separator.
    if (same_shape) {
      // Kept in place: the item ids that a host holds stay valid.
      i = 0;
      for (GList* l = children; l != nullptr; l = l->next, ++i) {
        fill(DBUSMENU_MENUITEM(l->data), model[i]);
      }
      return;
    }
    // The child list is fetched anew on each pass because deleting a child changes it; handlers
    // are detached first, so a removed item kept elsewhere cannot call into this Impl.
    while (GList* first = dbusmenu_menuitem_get_children(root)) {
      auto* item = DBUSMENU_MENUITEM(first->data);
      g_signal_handlers_disconnect_by_data(item, this);
      dbusmenu_menuitem_child_delete(root, item);
    }
    for (const menu::Item& entry : model) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      fill(item, entry);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&Impl::on_item_activated), this);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);  // the root holds it
    }
  }
};

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* bus,
                                                                       Look look,
                                                                       Handlers handlers) {
  MK_ASSERT_MAIN_THREAD();
  auto impl = std::make_unique<Impl>();
  // The item takes its own reference to the caller's connection; the destructor drops it.
  impl->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  impl->look = std::move(look);
  impl->handlers = std::move(handlers);
  // The name joins the pid and a counter that starts at 1, since fetch_add returns the count
  // before the increment.
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
               std::to_string(g_item_count.fetch_add(1) + 1);

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return AppError::internal("the status notifier interface does not parse: " + why);
  }
  // Static, so the table lasts the whole program, beyond any registration that points at it; there
  // is no set-property handler, matching the read-only properties.
  static const GDBusInterfaceVTable vtable{&Impl::on_method, &Impl::on_get, nullptr, {}};
  // impl.get() is the user data of every callback; the Impl keeps this address when the unique_ptr
  // moves into the StatusNotifierItem below.
  impl->object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable,
                                                      impl.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  // A failing return here destroys impl, whose destructor undoes whatever ids are already set.
  if (impl->object_id == 0) {
    std::string why = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return AppError::internal("cannot export the status notifier item: " + why);
  }

  // The exporter finds the same shared session connection on its own.
  impl->server = dbusmenu_server_new(kMenuPath);
  impl->root = dbusmenu_menuitem_new();
  // The root has no children yet, so the shape differs and the first menu is built from new items
  // before the server gets its root.
  impl->set_menu(impl->look.menu);
  dbusmenu_server_set_root(impl->server, impl->root);

  // Name acquisition and the watcher's appearance are reported later through the main loop, so
  // registration happens after `create` returns.
  impl->owner_id = g_bus_own_name_on_connection(
      bus, impl->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &Impl::on_name_acquired,
      &Impl::on_name_lost, impl.get(), nullptr);
  impl->watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Impl::on_watcher_appeared,
                                                  &Impl::on_watcher_vanished, impl.get(), nullptr);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

void StatusNotifierItem::set_menu(const menu::Menu& menu) {
  MK_ASSERT_MAIN_THREAD();
  impl_->look.menu = menu;
  impl_->set_menu(menu);
}

void StatusNotifierItem::set_icon(Icon icon) {
  MK_ASSERT_MAIN_THREAD();
  // An unchanged icon sends no signal; otherwise NewIcon makes the host read IconName and
  // IconPixmap again.
  if (impl_->look.icon == icon) return;
  impl_->look.icon = icon;
  impl_->emit("NewIcon");
}

void StatusNotifierItem::set_tooltip(const std::string& text) {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->look.tooltip == text) return;
  impl_->look.tooltip = text;
  // Title and ToolTip both read look.tooltip, so both change signals go out.
  impl_->emit("NewTitle");
  impl_->emit("NewToolTip");
}

// The unique name built in `create`; it is held on the bus only once on_name_acquired has run.
const std::string& StatusNotifierItem::bus_name() const { return impl_->name; }

}  // namespace mk::tray

/*
 * Shows the tray icon through the AppIndicator library, opened with dlopen at run time so the
 * program still starts where the library is absent. `Indicator::create` runs a fixed chain:
 * resolve the library calls (`load_api`), confirm that a StatusNotifierWatcher owns its name on
 * the session bus, prepare the private icon folder and write all three PNG files, then create the
 * indicator with the path of the chosen file, attach menu and title, and make it active. `Impl`
 * owns the library object and the callbacks; GTK and GObject signals reach it through its own
 * address as user data.
 */
#include "tray/indicator.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/fs.hpp"

namespace mk::tray {
namespace {

// Tried in this order; the first library that loads and exports the four required calls is used.
constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIdKey = "mk-tray-item-id";
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr gint kBusCallTimeoutMs = 5000;

// The few entry points of the AppIndicator library that the tray uses.
struct Api {
  using New = GObject* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(GObject*, int status);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetIconFull = void (*)(GObject*, const char* icon_name, const char* description);
  using SetTitle = void (*)(GObject*, const char* title);

  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTitle set_title = nullptr;  // older libraries lack it
};

template <class Fn>
Fn symbol(void* handle, const char* name) {
  // Yields null when the symbol is absent; `load_api` checks this for every call except
  // `set_title`.
  return reinterpret_cast<Fn>(dlsym(handle, name));  // NOLINT: dlsym's only form
}

// Loaded once and kept for the life of the process: the library's objects outlive any unload.
Result<Api> load_api() {
  // The result, success or failure, is computed on the first call and cached, so a missing library
  // is not searched for again in the same process; no handle is ever closed.
  static const Result<Api> api = []() -> Result<Api> {
    std::string tried;
    for (const char* name : kLibraries) {
      // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than at
      // a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
      void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = dlerror();
        // `tried` gathers one reason per library, joined by "; ", so the final error names every
        // attempt.
        tried += (tried.empty() ? "" : "; ") + std::string(why != nullptr ? why : name);
        continue;
      }
      Api a;
      a.make = symbol<Api::New>(handle, "app_indicator_new");
      a.set_status = symbol<Api::SetStatus>(handle, "app_indicator_set_status");
      a.set_menu = symbol<Api::SetMenu>(handle, "app_indicator_set_menu");
      a.set_icon_full = symbol<Api::SetIconFull>(handle, "app_indicator_set_icon_full");
      a.set_title = symbol<Api::SetTitle>(handle, "app_indicator_set_title");
      // `set_title` is left out of this check: `set_tooltip` simply skips it when it is null.
      if (a.make == nullptr || a.set_status == nullptr || a.set_menu == nullptr ||
          a.set_icon_full == nullptr) {
        tried += (tried.empty() ? "" : "; ") + std::string(name) + " lacks the indicator calls";
        continue;
      }
      return a;
    }
    return AppError::internal("no AppIndicator library (" + tried + ")");
  }();
  return api;
}

Status watcher_on_bus() {
  GError* error = nullptr;
  // g_bus_get_sync hands back a reference to the shared session connection, released right after
  // the single call below.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return AppError::internal("no session bus: " + why);
  }
  // NameHasOwner asks the bus daemon whether any process holds the watcher's name; the call waits
  // at most kBusCallTimeoutMs (5 s) and the reply must have type (b).
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return AppError::internal("the session bus did not answer: " + why);
  }
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  // `create` stops with this error before any folder or file is made.
  if (!has_owner) return AppError::internal("no StatusNotifierWatcher on the session bus");
  return {};
}

std::filesystem::path icon_file(const std::filesystem::path& dir, Icon icon) {
  // The same name as `icon_file_stem(icon)` plus ".png"; for Icon::Paused it ends in
  // "-paused.png".
  return dir / ("mirekoda-recorder-" + std::string(icon_name(icon)) + ".png");
}

Status write_icon(const std::filesystem::path& dir, Icon icon) {
  auto pixels = icon_rgba(icon);
  // Encodes one static image to PNG in memory; the pixbuf only borrows the pixels, so releasing it
  // frees nothing.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(const_cast<guchar*>(pixels.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                               kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
    return AppError::internal("cannot encode the tray icon: " + why);
  }
  Status written = fs::write_file_atomic(icon_file(dir, icon), std::string_view(png, size));
  // The buffer is freed on both outcomes before the write's status is returned.
  g_free(png);
  return written;
}

}  // namespace

Result<std::filesystem::path> private_icon_dir(const std::string& runtime_dir) {
  if (!runtime_dir.empty() && runtime_dir.front() == '/') {
    std::filesystem::path dir = std::filesystem::path(runtime_dir) / "mirekoda-recorder-tray";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return AppError::internal("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    // An existing entry is used only when it is our own folder that nobody else can reach.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
      return AppError::internal("cannot inspect " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      return AppError::internal(dir.string() + " is not a private folder of this user");
    }
    return dir;
  }
  const char* tmp = g_get_tmp_dir();
  std::string pattern =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/mirekoda-recorder-tray-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return AppError::internal("cannot create a folder for the tray icons: " +
                              std::string(std::strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

// Its address is the user data of every signal it connects, and it keeps that address when the
// unique_ptr moves into `Indicator`, so callbacks stay valid for the Indicator's life.
struct Indicator::Impl {
  Api api;
  GObject* indicator = nullptr;
  // The id of the connection-changed handler, kept so the destructor can detach it; 0 means none.
  gulong connection_handler = 0;
  std::filesystem::path dir;
  MenuHandler on_menu;
  ConnectionHandler on_connection;

  ~Impl() {
    if (indicator != nullptr) {
      // The handler is detached before the reference is dropped, so an object that the library
      // keeps alive cannot call into a freed Impl.
      if (connection_handler != 0) g_signal_handler_disconnect(indicator, connection_handler);
      g_object_unref(indicator);
    }
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    // With no handler set, an activated item does nothing.
    if (id != nullptr && self->on_menu) self->on_menu(id);
  }

  static void on_connection_changed(GObject*, gboolean connected, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->on_connection) self->on_connection(connected != FALSE);
  }

  GtkMenu* make_menu(const menu::Menu& model) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const menu::Item& entry : model) {
      GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.separator) {
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        // Each item owns its copy of the id (g_strdup, freed by g_free with the item), so the
        // model may change after this call.
        g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
        // `this` is the callback's data, so the Impl must outlive every menu built here.
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
    }
    // GTK widgets start hidden; without this the items would not appear on screen.
    gtk_widget_show_all(gtk_menu);
    return GTK_MENU(gtk_menu);
  }
};

Result<std::unique_ptr<Indicator>> Indicator::create(const std::string& id, Icon icon,
                                                     const menu::Menu& menu,
                                                     const std::string& tooltip,
                                                     MenuHandler on_menu,
                                                     ConnectionHandler on_connection) {
  // Each step returns its own error, so a failure names the missing library, the absent watcher,
  // the folder or the file write.
  MK_TRY(Api api, load_api());
  MK_TRY_STATUS(watcher_on_bus());
  // An unset XDG_RUNTIME_DIR becomes an empty string, which sends `private_icon_dir` to mkdtemp.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  MK_TRY(std::filesystem::path dir, private_icon_dir(runtime != nullptr ? runtime : ""));
  // All three files are written up front, so `set_icon` later only names a file that already
  // exists.
  for (Icon each : {Icon::Idle, Icon::Recording, Icon::Paused}) {
    MK_TRY_STATUS(write_icon(dir, each));
  }

  auto impl = std::make_unique<Impl>();
  impl->api = api;
  impl->dir = dir;
  impl->on_menu = std::move(on_menu);
  impl->on_connection = std::move(on_connection);
  // The library receives the full path of the PNG file as its icon name, not a theme name.
  impl->indicator = api.make(id.c_str(), icon_file(dir, icon).c_str(), kCategoryApplicationStatus);
  // On this return impl is destroyed without an indicator, and the icon files stay in the folder.
  if (impl->indicator == nullptr) return AppError::internal("the AppIndicator was not created");
  impl->connection_handler = g_signal_connect(impl->indicator, "connection-changed",
                                              G_CALLBACK(Impl::on_connection_changed), impl.get());
  // `dir` was copied into impl->dir above and is moved into the Indicator only now.
  std::unique_ptr<Indicator> out(new Indicator(std::move(impl), std::move(dir)));
  out->set_menu(menu);
  out->set_tooltip(tooltip);
  // The icon is made active last, once its menu and title are set.
  out->impl_->api.set_status(out->impl_->indicator, kStatusActive);
  return out;
}

Indicator::Indicator(std::unique_ptr<Impl> impl, std::filesystem::path icon_dir)
    : impl_(std::move(impl)), icon_dir_(std::move(icon_dir)) {}

Indicator::~Indicator() = default;

void Indicator::set_menu(const menu::Menu& menu) {
  // The indicator sinks the new menu and drops the old one.
  impl_->api.set_menu(impl_->indicator, impl_->make_menu(menu));
}

void Indicator::set_icon(Icon icon) {
  // The file path again serves as icon name, and the short image name ("recording") as the
  // description.
  impl_->api.set_icon_full(impl_->indicator, icon_file(icon_dir_, icon).c_str(),
                           std::string(icon_name(icon)).c_str());
}

void Indicator::set_tooltip(const std::string& text) {
  // With a library that lacks app_indicator_set_title, the text is not shown at all.
  if (impl_->api.set_title != nullptr) impl_->api.set_title(impl_->indicator, text.c_str());
}

}  // namespace mk::tray

/*
 * Joins two optional backends into one tray icon: a StatusNotifierItem on the session bus and an X
 * system tray icon. Both are created when possible, and every setter forwards to whichever exists.
 * The backends' callbacks update flags in `Impl`, and after each change `follow` shows the X icon
 * only while no watcher has taken or is about to answer for the item, then calls `on_presence`
 * once per change of the combined presence. The callbacks hold a raw `Impl` pointer, which stays
 * valid because `Impl` owns both backends.
 */
#include "tray/tray_icon.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <utility>

#include "core/logging.hpp"
#include "shell/main_thread.hpp"
#include "tray/status_notifier.hpp"
#include "tray/x_tray.hpp"

namespace mk::tray {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::tray";

}  // namespace

struct TrayIcon::Impl {
  Handlers handlers;
  std::unique_ptr<StatusNotifierItem> item;
  std::unique_ptr<XTrayIcon> x_icon;
  bool registered = false;    // a watcher took the item
  bool item_pending = false;  // a watcher is there and its answer is awaited
  bool embedded = false;      // the system tray took the X icon
  bool x_pending = false;     // a system tray was there when the X icon showed
  bool reported = false;      // what `on_presence` last said

  // A pending watcher counts as present, so the X icon stays hidden while registration is awaited;
  // the X icon counts only while visible and either embedded or expected to be embedded by a
  // system tray that was seen.
  bool present() const {
    return registered || item_pending || (x_icon && x_icon->visible() && (embedded || x_pending));
  }

  // The X icon shows only while no watcher has (or is about to have) the item.
  void follow() {
    if (x_icon) {
      const bool show = !registered && !item_pending;
      if (show && !x_icon->visible()) {
        x_icon->set_visible(true);
        embedded = x_icon->embedded();
        // A system tray that has not embedded yet is counted as present until `on_embedded`
        // answers; with no system tray at all, a shown X icon does not count.
        x_pending = !embedded && x_system_tray_present();
      } else if (!show && x_icon->visible()) {
        x_icon->set_visible(false);
        embedded = false;
        x_pending = false;
      }
    }
    const bool now = present();
    // Only a change is reported; `reported` holds the last value sent.
    if (now == reported) return;
    reported = now;
    if (handlers.on_presence) handlers.on_presence(now);
  }
};

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::string& id, Icon icon,
                                                   const menu::Menu& menu,
                                                   const std::string& tooltip, Handlers handlers) {
  MK_ASSERT_MAIN_THREAD();
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  // `Impl` is on the heap, so this pointer stays valid after `impl` moves into the `TrayIcon`.
  Impl* self = impl.get();

  impl->x_icon = XTrayIcon::create(icon, menu, tooltip,
                                   XTrayIcon::Handlers{
                                       .on_menu = impl->handlers.on_menu,
                                       .on_activate = impl->handlers.on_activate,
                                       .on_embedded =
                                           [self](bool embedded) {
                                             self->embedded = embedded;
                                             // Any answer from the system tray, yes or no, ends
                                             // the wait.
                                             self->x_pending = false;
                                             self->follow();
                                           },
                                   });

  // Collects why the bus item is missing, for the error returned when the X icon is missing too.
  std::string no_bus;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    no_bus = error != nullptr ? error->message : "unknown";
    g_clear_error(&error);
  } else {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // An unset runtime directory is passed as an empty path. Failing to prepare the files only
    // logs, and the item is still created with an empty icon folder.
    Result<std::filesystem::path> dir = private_icon_dir(runtime != nullptr ? runtime : "");
    std::filesystem::path icon_dir;
    if (!dir) {
      MK_LOG_WARN(kLog, "tray: no folder for the icon files: {}", dir.error().message());
    } else if (Status written = write_icon_files(*dir); !written) {
      MK_LOG_WARN(kLog, "tray: icon files not written: {}", written.error().message());
    } else {
      icon_dir = *dir;
    }
    auto item = StatusNotifierItem::create(
        bus,
        StatusNotifierItem::Look{
            .id = id, .icon = icon, .menu = menu, .tooltip = tooltip, .icon_dir = icon_dir},
        StatusNotifierItem::Handlers{
            .on_menu = impl->handlers.on_menu,
            .on_activate = impl->handlers.on_activate,
            .on_watcher =
                [self](bool present) {
                  MK_LOG_INFO(kLog, "tray: status notifier watcher {}",
                              present ? "appeared" : "went away");
                  self->item_pending = present;
                  // A watcher that appears means an answer is awaited; one that leaves takes the
                  // registration with it, so the X icon can return.
                  if (!present) self->registered = false;
                  self->follow();
                },
            .on_registered =
                [self](bool registered) {
                  self->registered = registered;
                  // A refusal clears both flags, which brings the X icon back through `follow`.
                  self->item_pending = false;
                  self->follow();
                },
        });
    if (!item) {
      no_bus = item.error().message();
    } else {
      impl->item = std::move(item).value();
      // Assumes a registration is coming when a watcher owns its name now, so `follow` below keeps
      // the X icon hidden.
      impl->item_pending = watcher_on_bus(bus);
    }
    // Drops the reference that `g_bus_get_sync` returned.
    g_object_unref(bus);
  }

  // Creation fails only when neither backend exists.
  if (!impl->item && !impl->x_icon) {
    return AppError::internal("no status notifier item (" + no_bus + ") and no X display");
  }
  impl->follow();
  impl->reported = impl->present();
  // Not present yet is not an error: later watcher or system tray callbacks can still make the
  // icon present.
  if (!impl->reported) {
    MK_LOG_WARN(kLog,
                "tray: no status notifier watcher and no system tray yet; the icon shows once "
                "the desktop offers one");
  }
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

void TrayIcon::set_menu(const menu::Menu& menu) {
  MK_ASSERT_MAIN_THREAD();
  // Both backends get every change, so the hidden X icon is already current when it is shown.
  if (impl_->item) impl_->item->set_menu(menu);
  if (impl_->x_icon) impl_->x_icon->set_menu(menu);
}

void TrayIcon::set_icon(Icon icon) {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->item) impl_->item->set_icon(icon);
  if (impl_->x_icon) impl_->x_icon->set_icon(icon);
}

void TrayIcon::set_tooltip(const std::string& text) {
  MK_ASSERT_MAIN_THREAD();
  if (impl_->item) impl_->item->set_tooltip(text);
  if (impl_->x_icon) impl_->x_icon->set_tooltip(text);
}

bool TrayIcon::present() const { return impl_->present(); }

}  // namespace mk::tray

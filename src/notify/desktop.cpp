#include "notify/desktop.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace mk::notify {
namespace {

std::mutex g_mu;  // libnotify keeps its bus proxy in unguarded globals

gboolean unref_notification(gpointer notification) {
  g_object_unref(notification);
  return G_SOURCE_REMOVE;
}

}  // namespace

Status show_desktop_notification(const std::string& app_name, const std::string& title,
                                 const std::string& body) {
  std::lock_guard lock(g_mu);
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    return AppError::internal("libnotify could not be initialised");
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (n == nullptr) return AppError::internal("libnotify made no notification");
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error) != FALSE;
  // The notification listens to the service's signals, which the main loop delivers; let it go
  // there too rather than racing a delivery from this thread.
  g_idle_add(unref_notification, n);
  if (shown) return {};
  std::string why = error != nullptr ? error->message : "the notification service refused it";
  g_clear_error(&error);
  return AppError::internal(std::move(why));
}

}  // namespace mk::notify

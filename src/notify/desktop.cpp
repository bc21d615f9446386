#include "notify/desktop.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace mk::notify {
namespace {

std::mutex g_mu;  // libnotify keeps its bus proxy in unguarded globals

// A service that reads markup in bodies would take a "<" or "&" of a recording's title as markup:
// the body is plain text, so it goes escaped to such a service and unchanged to the others.
std::string body_for_service(const std::string& body) {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  if (!markup) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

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
  const std::string text = body_for_service(body);
  NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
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

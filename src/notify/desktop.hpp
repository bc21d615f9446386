// notify/desktop.hpp: hands notifications to the desktop's notification service
// (org.freedesktop.Notifications on the session bus) through libnotify.
#pragma once

#include <string>

#include "core/error.hpp"

namespace mk::notify {

// Shows one notification with `title` and `body`, every other option left at its default. The
// first call names the application `app_name` to libnotify. An error when there is no session bus
// or no notification service, or the service refused it. Blocks on D-Bus until the service
// answers, so call it off the main thread. Any thread; calls are serialised.
Status show_desktop_notification(const std::string& app_name, const std::string& title,
                                 const std::string& body);

}  // namespace mk::notify

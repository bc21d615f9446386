/*
 * Hands addresses and files to the desktop through GIO, after checking page requests against the
 * address rule, the command scope and the granted paths. Each launch or bus call gets a heap Job
 * holding the caller's callback and target. Its pointer rides as the call's user data, and the
 * completion callback takes it back into a unique_ptr, which frees it. Revealing first asks the
 * session bus file manager to show the item and falls back to launching the parent folder's URI
 * through the same launch path.
 */
#include "shell/plugins/opener.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/address.hpp"
#include "core/granted_paths.hpp"
#include "core/logging.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::plugins {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";

struct Job {
  Opener::Done done;
  std::string target;
};

// The callback is optional; a GError becomes an internal AppError carrying the GLib message.
void finish(Job& job, GError* error) {
  if (!job.done) return;
  if (error) {
    job.done(AppError::internal(error->message));
  } else {
    job.done(ok_status());
  }
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  GError* raw = nullptr;
  g_app_info_launch_default_for_uri_finish(result, &raw);
  GErrorPtr error(raw);
  finish(*job, error.get());
}

GAppLaunchContext* launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

// The Job passes to on_launched through the user-data pointer; the local context reference from
// launch_context is released once the call has started.
void launch(std::string uri, Opener::Done done) {
  auto* job = new Job{std::move(done), uri};
  GAppLaunchContext* context = launch_context();
  g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, on_launched, job);
  if (context) g_object_unref(context);
}

// Any bus error, such as no file manager service or the 5000 ms timeout, leads to the folder
// fallback; the bus error reaches the callback only when the folder has no URI.
void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  GError* raw = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  GErrorPtr error(raw);
  if (answer) {
    g_variant_unref(answer);
    finish(*job, nullptr);
    return;
  }
  // No file manager service: open the folder instead.
  MK_LOG_DEBUG(kLog, "opener: no file manager service ({}), opening the folder", error->message);
  GCharPtr folder(g_path_get_dirname(job->target.c_str()));
  GCharPtr uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
  if (!uri) {
    finish(*job, error.get());
    return;
  }
  // Only the callback moves into a new Job; this Job is freed on return.
  launch(uri.get(), std::move(job->done));
}

}  // namespace

bool Opener::url_matches(std::string_view pattern, std::string_view url) {
  // Iterative wildcard match: "*" takes any run, everything else is literal.
  std::size_t p = 0;
  std::size_t u = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      u = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // A non-star pattern character left over means the url ended early: "a*b" against "ax" gives
  // false.
  return p == pattern.size();
}

// Deny entries are tried first, so a url matching both lists is refused; entries that are not
// objects with a string "url" match nothing, and no allow match means no.
bool Opener::scope_allows(const CommandScope& scope, std::string_view url) {
  const std::string normalized = address::lower_scheme(url);
  auto matches = [&](const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("url");
    return it != value.end() && it->is_string() && url_matches(it->get<std::string>(), normalized);
  };
  for (const auto& deny : scope.deny) {
    if (matches(deny)) return false;
  }
  for (const auto& allow : scope.allow) {
    if (matches(allow)) return true;
  }
  return false;
}

void Opener::open_url(std::string url, Done done) {
  MK_ASSERT_MAIN_THREAD();
  if (!address::openable(url)) {
    // The address is not logged: it may hold an e-mail address or a token.
    MK_LOG_WARN(kLog, "opener: refused an address that the desktop must not be handed");
    if (done) done(AppError::internal("the address may not be opened"));
    return;
  }
  launch(std::move(url), std::move(done));
}

bool Opener::revealable(Application& app, const std::filesystem::path& path) const {
  if (granted_paths::is_granted_any(path)) return true;
  return options_.made_by_program &&
         options_.made_by_program(app, granted_paths::normal_form(path));
}

// The Job stays in a unique_ptr until the bus call is issued, so the fallback returns free it; a
// path with no file URI skips the bus and opens its folder.
void Opener::reveal(std::filesystem::path path, Done done) {
  MK_ASSERT_MAIN_THREAD();
  auto job = std::make_unique<Job>(Job{std::move(done), path.string()});
  GCharPtr uri(g_filename_to_uri(job->target.c_str(), nullptr, nullptr));
  // The session bus is a process-wide singleton, normally connected already.
  GDBusConnection* bus = uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  if (!bus) {
    GCharPtr folder(g_path_get_dirname(job->target.c_str()));
    GCharPtr folder_uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
    if (!folder_uri) {
      if (job->done) job->done(AppError::internal("the path cannot be shown"));
      return;
    }
    launch(folder_uri.get(), std::move(job->done));
    return;
  }
  const char* uris[] = {uri.get(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_shown, job.release());
  g_object_unref(bus);
}

// Returns false only for unknown commands; every known one is answered by a rejection or from the
// completion callback, which holds a copy of the reply.
bool Opener::handle(PluginCall& call) {
  if (call.command == "open_url") {
    auto it = call.args.is_object() ? call.args.find("url") : call.args.end();
    if (it == call.args.end() || !it->is_string()) {
      call.reply.reject("invalid args `url` for command `open_url`: expected a string");
      return true;
    }
    std::string url = it->get<std::string>();
    if (!address::openable(url) || !scope_allows(call.scope, url)) {
      call.reply.reject(fmt::format("Not allowed to open url {}", url));
      return true;
    }
    open_url(url, [reply = call.reply](Status s) {
      if (s) {
        reply.resolve(nullptr);
      } else {
        reply.reject(s.error().message());
      }
    });
    return true;
  }
  if (call.command == "reveal_item_in_dir") {
    // A "path" string wins over "paths"; non-string entries in "paths" are dropped, and nothing
    // usable left means refusal.
    std::vector<std::string> paths;
    if (call.args.is_object() && call.args.contains("path") && call.args["path"].is_string()) {
      paths.push_back(call.args["path"].get<std::string>());
    } else if (call.args.is_object() && call.args.contains("paths") &&
               call.args["paths"].is_array()) {
      for (const auto& p : call.args["paths"]) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
    if (paths.empty()) {
      call.reply.reject("invalid args `path` for command `reveal_item_in_dir`: expected a path");
      return true;
    }
    // Whether a path may be shown is decided first, alike for a file that exists and one that
    // does not, so the answer tells the page nothing about files it may not see.
    for (const auto& p : paths) {
      // Relative paths skip the permission test here and are refused as not found below.
      if (std::filesystem::path(p).is_absolute() && !revealable(call.app, p)) {
        call.reply.reject(fmt::format("Not allowed to reveal path {}", p));
        return true;
      }
    }
    for (const auto& p : paths) {
      std::error_code ec;
      // A stat error counts as not found.
      if (!std::filesystem::path(p).is_absolute() || !std::filesystem::exists(p, ec)) {
        call.reply.reject(fmt::format("path not found: {}", p));
        return true;
      }
    }
    // All paths are checked, but only the first is shown.
    reveal(paths.front(), [reply = call.reply](Status s) {
      if (s) {
        reply.resolve(nullptr);
      } else {
        reply.reject(s.error().message());
      }
    });
    return true;
  }
  return false;
}

}  // namespace mk::shell::plugins

/*
 * Lets files dragged in from other programs reach a page as events, while a page's own HTML drags
 * still go to the web view. For each web view, a View hooks the drag signals ahead of WebKit and
 * holds the drag it took. It requests the URI list and feeds motion, data, leave and drop into a
 * DropTracker, whose phase decides which events the page gets. Since a drop can come before the
 * list, the drop may be finished only once the data arrives.
 */
#include "shell/plugins/file_drop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/granted_paths.hpp"
#include "core/logging.hpp"
#include "shell/application.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"

namespace mk::shell::plugins {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";

}  // namespace

// ------------------------------------------------------------------------------------------------
// Paths

namespace file_drop {

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> local_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const std::string& uri : uris) {
    char* host = nullptr;
    GError* raw = nullptr;
    // Decodes the percent escapes and refuses anything but "file:" (and escaped "/" or NUL).
    GCharPtr path(g_filename_from_uri(uri.c_str(), &host, &raw));
    GErrorPtr error(raw);
    GCharPtr host_owner(host);
    if (!path) continue;
    // A file on another machine is not a local path.
    if (host && *host && g_ascii_strcasecmp(host, "localhost") != 0) continue;
    out.emplace_back(path.get());
  }
  return out;
}

std::vector<PageEvent> DropTracker::motion(Point p) {
  last_ = p;
  // Idle moves to Waiting on the first motion. A motion reports a position only once files are
  // known.
  if (phase_ == Phase::Idle) phase_ = Phase::Waiting;
  if (phase_ != Phase::Files) return {};
  return {{kDragOverEvent, {{"position", position_json(p)}}}};
}

std::vector<PageEvent> DropTracker::data(std::vector<std::string> paths) {
  // Data counts only while the tracker waits for it. A drag with no local files becomes NoFiles
  // and sends nothing. When the drop came first, the files go out as the drop itself instead of an
  // enter, and the tracker resets.
  if (phase_ != Phase::Waiting) return {};
  std::vector<PageEvent> out;
  if (paths.empty()) {
    phase_ = Phase::NoFiles;
  } else {
    paths_ = std::move(paths);
    phase_ = Phase::Files;
    if (!drop_pending_) {
      out.push_back({kDragEnterEvent, {{"paths", paths_}, {"position", position_json(last_)}}});
    } else {
      out.push_back({kDragDropEvent, {{"paths", paths_}, {"position", position_json(last_)}}});
    }
  }
  if (drop_pending_) reset();
  return out;
}

std::vector<PageEvent> DropTracker::leave() {
  std::vector<PageEvent> out;
  // A leave is reported only for a drag the page was told about.
  if (phase_ == Phase::Files) out.push_back({kDragLeaveEvent, nullptr});
  reset();
  return out;
}

std::vector<PageEvent> DropTracker::drop(Point p) {
  last_ = p;
  // A drop before the list arrived sends nothing yet, and data() later sends the drop. In any
  // other phase, the drop ends the drag.
  if (phase_ == Phase::Waiting) {
    drop_pending_ = true;
    return {};
  }
  std::vector<PageEvent> out;
  if (phase_ == Phase::Files) {
    out.push_back({kDragDropEvent, {{"paths", paths_}, {"position", position_json(p)}}});
  }
  reset();
  return out;
}

void DropTracker::reset() {
  phase_ = Phase::Idle;
  paths_.clear();
  drop_pending_ = false;
}

}  // namespace file_drop

// ------------------------------------------------------------------------------------------------
// The web view's drag destination

struct FileDrop::View {
  Application* app = nullptr;
  std::string label;
  GObjectPtr<WebKitWebView> view;
  GdkDragContext* context = nullptr;  // our reference: the drag being handled, if any
  file_drop::DropTracker tracker;
  // The id of the idle source for a pending leave; 0 when none is pending.
  guint leave_source = 0;
  // The drop's time, kept for gtk_drag_finish when the data handler finishes the drop.
  guint32 drop_time = 0;

  ~View() {
    end();
    // Disconnecting every handler that carries this View keeps the signals from reaching it after
    // it is freed.
    if (view) g_signal_handlers_disconnect_by_data(view.get(), this);
  }

  void send(const std::vector<file_drop::PageEvent>& events) {
    for (const auto& e : events) {
      // Only a drop hands the files over; a drag that merely passes over grants nothing.
      if (e.name == kDragDropEvent) grant_dropped(e.payload);
      app->emit_to(label, e.name, e.payload);
    }
  }

  static void grant_dropped(const nlohmann::json& payload) {
    auto it = payload.find("paths");
    if (it == payload.end() || !it->is_array()) return;
    for (const auto& path : *it) {
      if (path.is_string())
        granted_paths::grant(path.get<std::string>(), granted_paths::Kind::Opened);
    }
  }

  void end() {
    if (leave_source) g_source_remove(std::exchange(leave_source, 0));
    if (context) g_object_unref(std::exchange(context, nullptr));
  }

  // The drag left: sent once the current event is handled, since GTK reports a leave right
  // before every drop too.
  static gboolean deferred_leave(gpointer data) {
    auto* v = static_cast<View*>(data);
    // Cleared first: returning G_SOURCE_REMOVE removes this source, so end() must not remove it
    // again.
    v->leave_source = 0;
    v->send(v->tracker.leave());
    v->end();
    return G_SOURCE_REMOVE;
  }
};

namespace {

using View = FileDrop::View;

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

// A drag that began in one of our own pages is the page's own HTML drag and drop.
bool from_own_page(GdkDragContext* context) {
  GtkWidget* source = gtk_drag_get_source_widget(context);
  return source && WEBKIT_IS_WEB_VIEW(source);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                   gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->context != context) {
    // Returning FALSE leaves drags from our own pages, and drags without a URI list, to the web
    // view.
    if (from_own_page(context) || !offers_uri_list(context)) return FALSE;  // the web view's
    if (v->context) {
      // A new drag while the old one is still held: the old one left.
      if (v->leave_source) g_source_remove(std::exchange(v->leave_source, 0));
      v->send(v->tracker.leave());
      v->end();
    }
    v->context = GDK_DRAG_CONTEXT(g_object_ref(context));
    // Each drag gets a fresh tracker; its first motion moves it to Waiting before the data is
    // requested.
    v->tracker = {};
    v->send(v->tracker.motion({x, y}));
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else {
    // Back over the view before the leave went out: the drag goes on.
    if (v->leave_source) g_source_remove(std::exchange(v->leave_source, 0));
    v->send(v->tracker.motion({x, y}));
  }
  // Copy is offered only while the tracker accepts; an action of 0 refuses the drop. Returning
  // TRUE keeps this motion from the web view.
  gdk_drag_status(context, v->tracker.accepting() ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                      GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->context != context) return;
  // Our own request: the web view never saw this drag and must not see its data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  // A negative length means the data could not be fetched. Such a drag is treated like one with no
  // local files.
  if (selection && gtk_selection_data_get_length(selection) >= 0) {
    GStrv list = gtk_selection_data_get_uris(selection);
    for (GStrv u = list; u && *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  std::vector<std::string> paths = file_drop::local_paths(uris);
  // Read before data(), which resets the tracker when a drop was pending.
  const bool pending = v->tracker.drop_pending();
  const bool has_files = !paths.empty();
  MK_LOG_DEBUG(kLog, "file drop: {} of {} dragged items are local files ({})", paths.size(),
               uris.size(), v->label);
  v->send(v->tracker.data(std::move(paths)));
  if (pending) {
    // A drop that was waiting for this data is finished now, with the drop's own time. It succeeds
    // only when there were local files.
    gtk_drag_finish(context, has_files, FALSE, v->drop_time);
    v->end();
  }
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // Scheduled only once, however many leaves arrive; a motion or drop before the idle runs cancels
  // it.
  if (!v->leave_source) v->leave_source = g_idle_add(View::deferred_leave, v);
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->context != context) return FALSE;
  if (v->leave_source) g_source_remove(std::exchange(v->leave_source, 0));
  // Read before drop(), which resets the phase.
  const bool had_files = v->tracker.phase() == file_drop::DropTracker::Phase::Files;
  v->send(v->tracker.drop({x, y}));
  if (v->tracker.drop_pending()) {
    v->drop_time = time;  // finished when the data arrives
    return TRUE;
  }
  gtk_drag_finish(context, had_files, FALSE, time);
  v->end();
  return TRUE;
}

}  // namespace

FileDrop::FileDrop() = default;
FileDrop::~FileDrop() = default;

void FileDrop::on_window_created(Application& app, Window& window) {
  MK_ASSERT_MAIN_THREAD();
  WebKitWebView* web_view = window.web_view();
  // A window without a web view gets no drop handling.
  if (!web_view) return;
  auto v = std::make_unique<View>();
  v->app = &app;
  v->label = window.label();
  v->view = GObjectPtr<WebKitWebView>::ref(web_view);
  // Connected before the web view's own handlers, which run after these.
  g_signal_connect(web_view, "drag-motion", G_CALLBACK(on_motion), v.get());
  g_signal_connect(web_view, "drag-data-received", G_CALLBACK(on_data_received), v.get());
  g_signal_connect(web_view, "drag-leave", G_CALLBACK(on_leave), v.get());
  g_signal_connect(web_view, "drag-drop", G_CALLBACK(on_drop), v.get());
  // A second window with the same label replaces the earlier View, which disconnects itself.
  views_[window.label()] = std::move(v);
}

void FileDrop::on_window_event(Application&, Window& window, const WindowEvent& event) {
  MK_ASSERT_MAIN_THREAD();
  if (event.kind != WindowEventKind::Destroyed) return;
  // Erasing frees the View, which ends any drag it holds and disconnects its handlers.
  if (auto it = views_.find(window.label()); it != views_.end()) views_.erase(it);
}

}  // namespace mk::shell::plugins

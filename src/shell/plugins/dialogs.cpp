/*
 * Runs GTK's file chooser and message dialogs, and answers each one once the user closes it. A
 * file dialog's state lives in a heap FileJob, whose ownership passes to the response handler. For
 * a save whose name gains an extension and then names an existing file, ownership moves on to a
 * ReplaceJob and a confirmation dialog, and a refusal reopens the chooser. Page arguments are read
 * leniently from JSON into the option structs before any dialog opens.
 */
#include "shell/plugins/dialogs.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/granted_paths.hpp"
#include "shell/application.hpp"
#include "shell/gobject.hpp"
#include "shell/main_thread.hpp"

namespace mk::shell::plugins {
namespace {

using nlohmann::json;

// "mp3" -> "*.[mM][pP]3": GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
  // Each letter becomes a bracket pair, and glob characters are bracketed so they match literally:
  // "a*" gives "*.[aA][*]"; digits and dots pass through unchanged.
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The one extension a name gets from `filter`: its only extension when that is a plain one
// ("mp3", "tar.gz"); empty otherwise. Nothing the page sends may add a separator or a "..".
std::string sole_extension(const FileFilter& filter) {
  // Several extensions give no single one to add. The length, character and dot checks let only a
  // plain suffix reach the saved name; "../x" or "mp3/" are refused.
  if (filter.extensions.size() != 1) return {};
  const std::string& ext = filter.extensions.front();
  if (ext.empty() || ext.size() > 16 || ext.front() == '.' || ext.back() == '.' ||
      ext.find("..") != std::string::npos) {
    return {};
  }
  for (char c : ext) {
    if (!g_ascii_isalnum(c) && c != '.') return {};
  }
  return ext;
}

// True when the file name of `path` ends with "." and `ext`, in any letter case.
bool has_extension(const std::string& path, const std::string& ext) {
  GCharPtr base(g_path_get_basename(path.c_str()));
  const std::string name(base.get());
  const std::string suffix = "." + ext;
  // "take.MP3" matches "mp3"; "take" and a bare "mp3" do not, being shorter than ".mp3" or lacking
  // it.
  return name.size() >= suffix.size() &&
         g_ascii_strcasecmp(name.c_str() + (name.size() - suffix.size()), suffix.c_str()) == 0;
}

// Everything a file dialog needs from its start to its answer; it is heap-allocated and owned by
// whichever response handler is waiting.
struct FileJob {
  FileJob(GtkWindow* parent_window, FileDialogOptions o, bool is_save,
          std::function<void(std::vector<std::string>)> answer)
      : parent(parent_window), options(std::move(o)), save(is_save), done(std::move(answer)) {
    // The window may go while the dialog is open: the pointer then becomes null.
    if (parent) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
  }
  // A window already gone has cleared the pointer itself, so the weak pointer is removed only
  // while the pointer is still set.
  ~FileJob() {
    if (parent) {
      g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
    }
  }
  FileJob(const FileJob&) = delete;
  FileJob& operator=(const FileJob&) = delete;

  GtkFileChooserNative* native = nullptr;
  GtkWindow* parent = nullptr;  // not owned; the dialog is modal for it
  FileDialogOptions options;    // to ask again when the user keeps a file
  bool save = false;
  std::vector<GtkFileFilter*> filters;  // owned by the chooser, in the order of options.filters
  std::function<void(std::vector<std::string>)> done;
};

void run_file_dialog(GtkWindow* parent, const FileDialogOptions& o, bool save,
                     std::function<void(std::vector<std::string>)> done);

// Hands the chosen paths to the caller; what the user picked here is what later commands may
// write (save), read (open) or keep recordings in (a folder).
void answer(FileJob& job, std::vector<std::string> paths) {
  // A save grants Saved whatever the directory flag says. An empty list (cancelled) grants nothing
  // but still runs the callback.
  const granted_paths::Kind kind = job.save                ? granted_paths::Kind::Saved
                                   : job.options.directory ? granted_paths::Kind::Folder
                                                           : granted_paths::Kind::Opened;
  for (const auto& path : paths) granted_paths::grant(path, kind);
  job.done(std::move(paths));
}

// The extension a saved name gets: that of the filter the user had chosen, else that of the only
// filter offered; empty when the filter has several.
std::string extension_to_add(const FileJob& job) {
  // Chooser filters are matched by index against the options. If the chosen one is none of them,
  // the single-filter fallback applies. Example: with Audio {mp3} and Video {mp4, mkv} offered,
  // choosing Video gives "" and choosing Audio gives "mp3".
  GtkFileFilter* chosen = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(job.native));
  for (std::size_t i = 0; i < job.filters.size() && i < job.options.filters.size(); ++i) {
    if (job.filters[i] == chosen) return sole_extension(job.options.filters[i]);
  }
  return job.options.filters.size() == 1 ? sole_extension(job.options.filters.front())
                                         : std::string();
}

void on_replace_response(GtkDialog* dialog, gint response, gpointer data);

struct ReplaceJob {
  std::unique_ptr<FileJob> job;
  std::string typed;  // the name as the user typed it
  std::string named;  // with the extension: the file that exists
};

// The chooser confirmed the name the user typed; the name with its extension is another file,
// and it exists: asked in the chooser's own words before it is replaced.
void confirm_replace(std::unique_ptr<FileJob> job, std::string typed, std::string named) {
  GCharPtr base(g_filename_display_basename(named.c_str()));
  GCharPtr folder(g_path_get_dirname(named.c_str()));
  GCharPtr folder_name(g_filename_display_basename(folder.get()));
  // The message and button texts are looked up in GTK's own translation domain, so they read like
  // the chooser's overwrite question in the user's language.
  GtkWidget* dialog = gtk_message_dialog_new(
      job->parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
      g_dgettext("gtk30",
                 "A file named \u201c%s\u201d already exists.  Do you want to replace it?"),
      base.get());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      g_dgettext("gtk30",
                 "The file already exists in \u201c%s\u201d.  Replacing it will overwrite its "
                 "contents."),
      folder_name.get());
  gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", "_Replace"), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The FileJob moves into this heap object, which on_replace_response takes over and frees.
  auto* replace = new ReplaceJob{std::move(job), std::move(typed), std::move(named)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_replace_response), replace);
  gtk_widget_show(dialog);
}

void on_replace_response(GtkDialog* dialog, gint response, gpointer data) {
  // Taking the ReplaceJob back here means it and its FileJob are freed on every path out.
  std::unique_ptr<ReplaceJob> replace(static_cast<ReplaceJob*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    answer(*replace->job, {replace->named});
    return;
  }
  // Kept: the chooser comes back with the name the user typed, as its own question would.
  FileDialogOptions again = replace->job->options;
  again.default_path = replace->typed;
  // The callback moves to the new dialog. If the window closed meanwhile, parent is null and the
  // chooser opens without a parent.
  run_file_dialog(replace->job->parent, again, true, std::move(replace->job->done));
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owns the FileJob from here: it is either freed on return or handed on to confirm_replace.
  std::unique_ptr<FileJob> job(static_cast<FileJob*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and each name belong to the caller: GCharPtr frees every name and g_slist_free
    // frees the list. A cancel or close leaves paths empty.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      GCharPtr name(static_cast<char*>(f->data));
      paths.emplace_back(name.get());
    }
    g_slist_free(files);
  }
  // A saved name gets the extension of its filter here, so that the path granted and answered is
  // the file that will be written; a file already there under that name is asked about first.
  std::string typed;
  std::string named;
  if (job->save && paths.size() == 1) {
    const std::string ext = extension_to_add(*job);
    if (!ext.empty() && !has_extension(paths.front(), ext)) {
      // Example: "/rec/take" typed with the mp3 filter becomes "/rec/take.mp3", while
      // "/rec/take.MP3" is kept as it is.
      typed = paths.front();
      named = typed + "." + ext;
      paths.front() = named;
    }
  }
  // The chooser is released before any further dialog opens, including a new chooser after a
  // refused replace.
  g_object_unref(std::exchange(job->native, nullptr));
  if (!named.empty()) {
    struct stat st {};
    // lstat counts any entry of that name as existing, a dangling symbolic link included.
    if (::lstat(named.c_str(), &st) == 0) {
      confirm_replace(std::move(job), std::move(typed), std::move(named));
      return;
    }
  }
  answer(*job, std::move(paths));
}

void run_file_dialog(GtkWindow* parent, const FileDialogOptions& o, bool save,
                     std::function<void(std::vector<std::string>)> done) {
  MK_ASSERT_MAIN_THREAD();
  // Save wins over directory, so a save with directory set still picks a file.
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      o.title.empty() ? nullptr : o.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  // GTK's own question covers only the name as typed; a name with an added extension is checked in
  // on_file_response.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  auto job = std::make_unique<FileJob>(parent, o, save, std::move(done));
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    job->filters.push_back(filter);
  }
  // A default that is an existing folder opens there. Otherwise a save splits it: "/rec/take.mp3"
  // opens /rec (when that exists) with "take.mp3" filled in, and an open selects the file.
  if (!o.default_path.empty()) {
    if (g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
    } else if (save) {
      GCharPtr folder(g_path_get_dirname(o.default_path.c_str()));
      GCharPtr base(g_path_get_basename(o.default_path.c_str()));
      if (g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, folder.get());
      }
      gtk_file_chooser_set_current_name(chooser, base.get());
    } else {
      gtk_file_chooser_set_filename(chooser, o.default_path.c_str());
    }
  }
  // native is stored only once the chooser is fully set up. release hands the FileJob to
  // on_file_response, which runs once when the dialog answers.
  job->native = native;
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), job.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

FileDialogOptions file_options(const json& args) {
  FileDialogOptions o;
  const json* options = &args;
  // Both {options: {...}} and the options object itself are accepted; any other non-object gives
  // the defaults.
  if (args.is_object() && args.contains("options") && args["options"].is_object()) {
    options = &args["options"];
  }
  if (!options->is_object()) return o;
  o.title = options->value("title", "");
  o.multiple = options->value("multiple", false);
  o.directory = options->value("directory", false);
  o.default_path = options->value("defaultPath", "");
  if (auto it = options->find("filters"); it != options->end() && it->is_array()) {
    for (const auto& f : *it) {
      // Filters that are not objects and extensions that are not strings are skipped; a filter
      // left with no extensions is still offered.
      if (!f.is_object()) continue;
      FileFilter filter{.name = f.value("name", "")};
      if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
        for (const auto& e : *ex) {
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

MessageDialogOptions message_options(const json& args) {
  MessageDialogOptions o;
  if (!args.is_object()) return o;
  o.message = args.value("message", "");
  o.title = args.value("title", "");
  o.kind = args.value("kind", "info");
  // okButtonLabel wins over okLabel, as cancelButtonLabel does over cancelLabel.
  o.ok_label = args.value("okButtonLabel", args.value("okLabel", std::string("OK")));
  if (auto c = args.find("cancelButtonLabel"); c != args.end() && c->is_string()) {
    o.cancel_label = c->get<std::string>();
  } else if (auto c2 = args.find("cancelLabel"); c2 != args.end() && c2->is_string()) {
    o.cancel_label = c2->get<std::string>();
  }
  // The button set is read after the labels. "YesNo" replaces any given labels, while "OkCancel"
  // keeps a given cancel label and otherwise adds "Cancel". In an object, yes wins over ok and no
  // over cancel, being read later. Any other string, "Ok" included, leaves the labels as they are.
  if (auto b = args.find("buttons"); b != args.end()) {
    if (b->is_string()) {
      std::string set = b->get<std::string>();
      if (set == "OkCancel") {
        o.cancel_label = o.cancel_label.value_or("Cancel");
      } else if (set == "YesNo") {
        o.ok_label = "Yes";
        o.cancel_label = "No";
      }
    } else if (b->is_object()) {
      if (b->contains("ok")) o.ok_label = b->value("ok", o.ok_label);
      if (b->contains("yes")) o.ok_label = b->value("yes", o.ok_label);
      if (b->contains("cancel")) o.cancel_label = b->value("cancel", std::string("Cancel"));
      if (b->contains("no")) o.cancel_label = b->value("no", std::string("No"));
    }
  }
  return o;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back the callback allocated in Dialogs::message and frees it after its one call.
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(response == GTK_RESPONSE_OK);
}

}  // namespace

void Dialogs::open_file(Window* parent, const FileDialogOptions& options,
                        std::function<void(std::vector<std::string>)> done) {
  run_file_dialog(parent ? parent->gtk_window() : nullptr, options, false, std::move(done));
}

void Dialogs::save_file(Window* parent, const FileDialogOptions& options,
                        std::function<void(std::optional<std::string>)> done) {
  run_file_dialog(parent ? parent->gtk_window() : nullptr, options, true,
                  [done = std::move(done)](std::vector<std::string> p) {
                    done(p.empty() ? std::nullopt : std::optional<std::string>(p.front()));
                  });
}

void Dialogs::message(Window* parent, const MessageDialogOptions& o,
                      std::function<void(bool)> done) {
  MK_ASSERT_MAIN_THREAD();
  GtkMessageType type = o.kind == "warning" ? GTK_MESSAGE_WARNING
                        : o.kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
  // An info dialog with two buttons shows the question icon; an unknown kind is shown as info.
  if (o.cancel_label && o.kind == "info") type = GTK_MESSAGE_QUESTION;
  // The message goes through "%s", so a "%" in it is shown as written.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent ? parent->gtk_window() : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", o.message.c_str());
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
  if (o.cancel_label) {
    // The cancel button is added first so it sits before OK. Enter answers OK, and closing the
    // window answers false.
    gtk_dialog_add_button(GTK_DIALOG(dialog), o.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), o.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new std::function<void(bool)>(std::move(done)));
  gtk_widget_show(dialog);
}

bool Dialogs::handle(PluginCall& call) {
  // When parent is null, the dialog opens without a parent window.
  Window* parent = call.app.window(call.origin.window_label);
  if (call.command == "open") {
    FileDialogOptions o = file_options(call.args);
    bool multiple = o.multiple;
    // The reply is copied into the callback, so the call returns now and is answered when the user
    // closes the dialog. multiple alone decides between a list and one path, even when one file
    // was picked.
    open_file(parent, o, [reply = call.reply, multiple](std::vector<std::string> paths) {
      if (paths.empty()) {
        reply.resolve(nullptr);
      } else if (multiple) {
        reply.resolve(paths);
      } else {
        reply.resolve(paths.front());
      }
    });
  } else if (call.command == "save") {
    save_file(parent, file_options(call.args), [reply = call.reply](std::optional<std::string> p) {
      reply.resolve(p ? json(*p) : json(nullptr));
    });
  } else if (call.command == "message") {
    message(parent, message_options(call.args),
            [reply = call.reply](bool ok) { reply.resolve(ok); });
  } else {
    return false;
  }
  return true;
}

}  // namespace mk::shell::plugins

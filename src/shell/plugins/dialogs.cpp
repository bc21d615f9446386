#include "shell/plugins/dialogs.hpp"

#include <gtk/gtk.h>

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

struct FileJob {
  GtkFileChooserNative* native = nullptr;
  bool save = false;
  std::function<void(std::vector<std::string>)> done;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileJob> job(static_cast<FileJob*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      GCharPtr name(static_cast<char*>(f->data));
      paths.emplace_back(name.get());
    }
    g_slist_free(files);
  }
  // What the user picked here is what later commands may write (save) or read (open).
  for (const auto& path : paths) {
    granted_paths::grant(path,
                         job->save ? granted_paths::Kind::Saved : granted_paths::Kind::Opened);
  }
  g_object_unref(job->native);
  job->done(std::move(paths));
}

void run_file_dialog(Window* parent, const FileDialogOptions& o, bool save,
                     std::function<void(std::vector<std::string>)> done) {
  MK_ASSERT_MAIN_THREAD();
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      o.title.empty() ? nullptr : o.title.c_str(), parent ? parent->gtk_window() : nullptr, action,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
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
  auto* job = new FileJob{native, save, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

FileDialogOptions file_options(const json& args) {
  FileDialogOptions o;
  const json* options = &args;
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
  o.ok_label = args.value("okButtonLabel", args.value("okLabel", std::string("OK")));
  if (auto c = args.find("cancelButtonLabel"); c != args.end() && c->is_string()) {
    o.cancel_label = c->get<std::string>();
  } else if (auto c2 = args.find("cancelLabel"); c2 != args.end() && c2->is_string()) {
    o.cancel_label = c2->get<std::string>();
  }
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
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(response == GTK_RESPONSE_OK);
}

}  // namespace

void Dialogs::open_file(Window* parent, const FileDialogOptions& options,
                        std::function<void(std::vector<std::string>)> done) {
  run_file_dialog(parent, options, false, std::move(done));
}

void Dialogs::save_file(Window* parent, const FileDialogOptions& options,
                        std::function<void(std::optional<std::string>)> done) {
  run_file_dialog(parent, options, true, [done = std::move(done)](std::vector<std::string> p) {
    done(p.empty() ? std::nullopt : std::optional<std::string>(p.front()));
  });
}

void Dialogs::message(Window* parent, const MessageDialogOptions& o,
                      std::function<void(bool)> done) {
  MK_ASSERT_MAIN_THREAD();
  GtkMessageType type = o.kind == "warning" ? GTK_MESSAGE_WARNING
                        : o.kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
  if (o.cancel_label && o.kind == "info") type = GTK_MESSAGE_QUESTION;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent ? parent->gtk_window() : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", o.message.c_str());
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
  if (o.cancel_label) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), o.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), o.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new std::function<void(bool)>(std::move(done)));
  gtk_widget_show(dialog);
}

bool Dialogs::handle(PluginCall& call) {
  Window* parent = call.app.window(call.origin.window_label);
  if (call.command == "open") {
    FileDialogOptions o = file_options(call.args);
    bool multiple = o.multiple;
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

// shell/plugins/dialogs.hpp: file open and save dialogs and a two-button message dialog.
//
// Page commands ("plugin:dialog|..."), each answered when the user closes the dialog:
//   open {options: {title, multiple, directory, defaultPath, filters: [{name, extensions}]}}
//        -> null (cancelled), a path, or a list of paths when `multiple`
//   save {options: {title, defaultPath, filters}} -> null or a path. A name without the
//        extension of its filter (the one chosen, else the only one offered) when that filter has
//        exactly one gets it before the answer; when a file of that name exists, the user is
//        asked, in the chooser's own words, whether to replace it (no: the chooser again).
//   message {message, title, kind: "info"|"warning"|"error", okButtonLabel,
//            cancelButtonLabel, buttons: "Ok"|"OkCancel"|"YesNo"|{ok, cancel}|{yes, no}}
//        -> true for OK/Yes, false otherwise; two buttons when a cancel label or a two-button
//           set is given, else one
// Dialogs are modal for the calling window. The same dialogs are offered to native code. Every
// answer is registered in `granted_paths`: a saved path as Saved, an opened file as Opened, a
// folder as Folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.hpp"

namespace mk::shell::plugins {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched in any letter case
};

struct FileDialogOptions {
  std::string title;
  bool multiple = false;   // open only
  bool directory = false;  // open only: choose folders
  std::string default_path;
  std::vector<FileFilter> filters;
};

struct MessageDialogOptions {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning", "error"
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // a second button when set
};

class Dialogs final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(PluginCall& call) override;

  // Main thread. `done` runs on the main thread with the chosen paths (empty: cancelled).
  static void open_file(Window* parent, const FileDialogOptions& options,
                        std::function<void(std::vector<std::string>)> done);
  static void save_file(Window* parent, const FileDialogOptions& options,
                        std::function<void(std::optional<std::string>)> done);
  // Main thread. `done` gets true when the OK button was pressed.
  static void message(Window* parent, const MessageDialogOptions& options,
                      std::function<void(bool)> done);
};

}  // namespace mk::shell::plugins

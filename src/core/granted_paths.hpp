// core/granted_paths.hpp: the paths the user picked in this session — through the program's own
// save dialog, its open dialog or a drop on a window — so that commands which write or read a
// path sent by the page act only on what the user chose.
//
//   granted_paths::grant(chosen, granted_paths::Kind::Saved);       // the save dialog's answer
//   if (!granted_paths::is_granted(dest, granted_paths::Kind::Saved)) refuse...
//
// Paths are compared after making them absolute (against the working folder) and lexically
// normal, so "/a/./b" and "/a/x/../b" are "/a/b"; links are not resolved. The registry lives for
// the process and is safe from any thread.
#pragma once

#include <filesystem>

namespace mk::granted_paths {

enum class Kind {
  Saved,   // returned by the save dialog: may be written
  Opened,  // returned by the open dialog or dropped on a window: may be read
};

// Records that the user chose `path` for `kind`. An empty path is ignored.
void grant(const std::filesystem::path& path, Kind kind);

// True when `path` was granted for `kind` in this process.
bool is_granted(const std::filesystem::path& path, Kind kind);

// Forgets every grant (tests; sign-out may use it).
void clear();

// The form in which paths are compared: absolute and lexically normal ("/a/b/" stays apart from
// "/a/b": a folder is not the file). Empty for an empty path.
std::filesystem::path normal_form(const std::filesystem::path& path);

}  // namespace mk::granted_paths

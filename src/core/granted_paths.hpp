// core/granted_paths.hpp: the paths the user picked in this session — through the program's own
// save dialog, its open dialog, its folder dialog or a drop on a window — so that commands which
// write, read or keep recordings in a path sent by the page act only on what the user chose.
//
//   granted_paths::grant(chosen, granted_paths::Kind::Saved);       // the save dialog's answer
//   if (!granted_paths::is_granted(dest, granted_paths::Kind::Saved)) refuse...
//
// Paths are compared after making them absolute (against the working folder) and lexically
// normal, so "/a/./b" and "/a/x/../b" are "/a/b"; links are not resolved. The registry lives for
// the process and is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mk::granted_paths {

enum class Kind {
  Saved,   // returned by the save dialog: may be written
  Opened,  // returned by the open dialog or dropped on a window: may be read
  Folder,  // returned by the folder dialog: may hold what the program writes ("/a/b/" is "/a/b")
};

// Records that the user chose `path` for `kind`. An empty path is ignored.
void grant(const std::filesystem::path& path, Kind kind);

// True when `path` was granted for `kind` in this process.
bool is_granted(const std::filesystem::path& path, Kind kind);

// True when `path` was granted for any kind in this process.
bool is_granted_any(const std::filesystem::path& path);

// The granted path of `kind` that the page names with `text`: the text itself when it is granted,
// else the granted path whose bytes are not valid UTF-8 and whose lossy text (each invalid
// sequence as U+FFFD, as the page was shown it) equals the text; the latest such grant wins. None
// when nothing granted matches. So a file with a non-UTF-8 name that the user picked still reaches
// the tools with its real bytes.
std::optional<std::filesystem::path> resolve(std::string_view text, Kind kind);

// Forgets every grant (tests; sign-out may use it).
void clear();

// The form in which paths are compared: absolute and lexically normal ("/a/b/" stays apart from
// "/a/b": a folder is not the file). Empty for an empty path.
std::filesystem::path normal_form(const std::filesystem::path& path);

}  // namespace mk::granted_paths

// core/fs.hpp: the file-system helpers every area shares: the one atomic write of a file and the
// one check of a path component built from an outside value (an id, a title, a user name).
//
//   MK_TRY_STATUS(fs::write_file_atomic(dir / "meta.json", bytes));
//   MK_TRY(auto folder, fs::join_component(user_dir, draft_id));   // refuses "..", "a/b", ""
//
// Everything here blocks on the disk: call it from the pool, never the main thread. Nothing locks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"

namespace mk::fs {

// UniqueFd: an open file descriptor (or -1), closed when it goes unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// AtomicWriteOptions: how `write_file_atomic` names, protects and syncs its temporary file.
struct AtomicWriteOptions {
  // Permission bits of the new file (before the umask). The default keeps the content private.
  mode_t mode = 0600;
  // The temporary file's name beside the target for the given attempt (0, 1, ...). Each attempt
  // must give a new name: a name that exists already is never reused, the next attempt is asked.
  // Empty: "<target name>.<random>.tmp".
  std::function<std::string(unsigned attempt)> temp_name;
  // fsync the file before the rename and the folder after it (survives power loss).
  bool sync = true;
  // The bits the file gets once it is complete, before it is synced and renamed (an executable
  // is made executable only whole). None: it keeps `mode`.
  std::optional<mode_t> final_mode;
  // Tests only: runs once the file is complete and synced, just before the rename.
  std::function<void()> before_rename;
};

// write_file_atomic: replaces `target` with `bytes` so that a reader (or a crash at any moment)
// sees either the old complete file or the new one.
//
// Creates a temporary file of its own beside the target (O_CREAT | O_EXCL | O_NOFOLLOW, so two
// writers never share one and a planted link is never written through), writes, fsyncs, renames
// it over the target and fsyncs the folder. On failure the temporary file is removed and the
// target is untouched. Fails with "IO error: {}". The folder must exist.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// copy_file_atomic: replaces `target` with a copy of the file `source`, streamed (any size, little
// memory), the same way as `write_file_atomic`: a temporary file of its own beside the target,
// created 0600 and given the usual bits of a new file (0666 less the umask) once complete,
// fsynced and renamed over the target. A symbolic link at the target is replaced, never
// followed. On failure the target is untouched. Fails with "IO error: {}".
Status copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target);

// read_file: the whole content of `file` into `out`; the system's error on failure.
std::error_code read_file(const std::filesystem::path& file, std::string& out);

// read_to_end: the bytes of the open file `fd` from `offset` to its end as it is now, into `out`
// (read with pread: the descriptor's position stays); the system's error on failure.
std::error_code read_to_end(int fd, std::uint64_t offset, std::string& out);

// write_all: all of `bytes` to `fd`, resuming after interruptions and short writes; "IO error: {}"
// with the system's text on failure.
Status write_all(int fd, std::string_view bytes);

// sync_folder: fsyncs the folder so that a rename or a new file in it survives power loss. A
// folder that cannot be opened or synced is left as it is.
void sync_folder(const std::filesystem::path& dir);

// is_safe_path_component: true when `name` is one plain path component: not empty, not "." or
// "..", no "/" and no NUL byte, at most 255 bytes (the file-name limit of Linux file systems).
bool is_safe_path_component(std::string_view name);

// join_component: `base` / `name` when `name` passes `is_safe_path_component`, else the Internal
// error "Unsafe path component: {}" (the name in quoted debug form).
Result<std::filesystem::path> join_component(const std::filesystem::path& base,
                                             std::string_view name);

// rename_no_replace: moves `from` to `to` unless `to` exists (then `errc::file_exists`); never
// overwrites. Falls back to link + unlink on file systems without RENAME_NOREPLACE (files only).
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// same_path: two paths are equal when their components are, so "a//b" and "a/b/" equal "a/b".
// A "." in the middle is no component; ".." is compared as written. No file-system access.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// create_dirs: creates `dir` with its missing parents, the parents with the bits 0777 and `dir`
// itself with `mode` (both narrowed by the umask). An existing folder is no error. On failure the
// error of the system call that failed ("File exists" when a plain file stands in the way).
std::error_code create_dirs(const std::filesystem::path& dir, unsigned mode = 0777);

// own_executable: the path of the running program (from /proc/self/exe). A program replaced on
// disk while it runs (an installed update) still gives its path, which now holds the new one.
Result<std::filesystem::path> own_executable();

// create_private_dirs: as `create_dirs`, but every folder it makes, parents included, is the
// user's alone (0700). Folders that exist keep their bits.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// is_data_file: true when `path` (links followed) is a regular file on a file system that stores
// data. False for a device, a pipe, a socket or a folder, for a file of /proc, /sys and their kin
// (their "regular" files are made up as they are read), and for a path that cannot be read.
bool is_data_file(const std::filesystem::path& path);

// The text of a path for a JSON file or a record: bytes that are not UTF-8 become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& p);

}  // namespace mk::fs

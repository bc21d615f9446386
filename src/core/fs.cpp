/*
 * Gives the rest of the program atomic file replacement, read and write loops that resume after
 * EINTR, checks and comparisons of path names, folder creation and a few /proc lookups.
 * `write_file_atomic` and `copy_file_atomic` differ only in the fill callback they hand to
 * `write_through_temp`, which owns the temporary file from its exclusive creation to its rename.
 * The functions share no state beyond each thread's own random generator for temporary names.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace mk::fs {
namespace {

// Only name collisions (EEXIST) use up attempts; any other open error ends the loop at once.
constexpr unsigned kMaxTempAttempts = 64;
constexpr std::size_t kNameMaxBytes = 255;
// One heap buffer for the whole copy, reused by every read, so a file of any size costs this much
// memory.
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string random_suffix() {
  // sizeof counts the closing NUL, so the 62 letters and digits sit at indices 0 to 61, the range
  // `pick` draws from.
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Seeded once per thread, so threads never share or lock a generator.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out(8, 'x');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

}  // namespace

namespace {

// The bits a plain new file gets: 0666 narrowed by the process's umask. Read from /proc, since
// umask(2) cannot be asked without changing it for every thread.
mode_t usual_file_mode() {
  // Used when /proc cannot be read or has no Umask line.
  mode_t mask = 022;
  std::string status;
  if (!read_file("/proc/self/status", status)) {
    if (auto at = status.find("Umask:"); at != std::string::npos) {
      // Skips the 6 bytes of "Umask:", then strtoul passes the blank and reads octal:
      // "Umask:\t0027" gives 027, so the result is 0640.
      mask = static_cast<mode_t>(std::strtoul(status.c_str() + at + 6, nullptr, 8)) & 0777;
    }
  }
  return 0666 & ~mask;
}

// Creates a fresh temporary file beside `target`, lets `fill` write it, optionally changes its
// bits to `final_mode`, syncs it and renames it over the target. A link at the target is
// replaced by the rename, never written through.
Status write_through_temp(const std::filesystem::path& target, const AtomicWriteOptions& options,
                          const std::function<Status(int fd)>& fill) {
  const std::optional<mode_t> final_mode = options.final_mode;
  const std::filesystem::path dir = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty()) return AppError::io("target has no file name");

  std::filesystem::path temp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    const std::string temp_name =
        options.temp_name ? options.temp_name(attempt) : name + "." + random_suffix() + ".tmp";
    temp = dir / temp_name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    // Stops on success and on any error but EEXIST; after 64 collisions fd is still -1 and errno
    // is EEXIST.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return AppError::io(errno_text(errno));

  UniqueFd file(fd);
  // From here every failure closes and removes the temporary file, so the target stays untouched.
  auto fail = [&](AppError error) -> Status {
    ::close(file.release());
    ::unlink(temp.c_str());
    return error;
  };
  if (auto st = fill(file.get()); !st.ok()) return fail(std::move(st).error());
  // Set on the open descriptor after filling, so the file only gets wider bits once its content is
  // complete.
  if (final_mode && ::fchmod(file.get(), *final_mode) != 0) {
    return fail(AppError::io(errno_text(errno)));
  }
  if (options.sync && ::fsync(file.get()) != 0) return fail(AppError::io(errno_text(errno)));
  // A failing close is reported too; the temporary file is removed instead of being renamed over
  // the target.
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return AppError::io(errno_text(err));
  }
  if (options.before_rename) options.before_rename();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return AppError::io(errno_text(err));
  }
  // A target given as a bare name has an empty parent, which means the current folder.
  if (options.sync) sync_folder(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  return write_through_temp(target, options, [bytes](int fd) { return write_all(fd, bytes); });
}

Status copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return AppError::io(errno_text(errno));
  UniqueFd input(in);
  // Private while it is being written; the usual bits once it is complete.
  return write_through_temp(
      target, AtomicWriteOptions{.final_mode = usual_file_mode()}, [&](int out) {
        // Filled by the callback, which runs once, so the buffer lives only for the copy.
        std::vector<char> buf(kCopyBufferBytes);
        for (;;) {
          const ssize_t n = ::read(input.get(), buf.data(), buf.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return Status(AppError::io(errno_text(errno)));
          }
          // End of the source: the copy is complete and the caller goes on to chmod, fsync and
          // rename.
          if (n == 0) return Status();
          if (auto st = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
              !st.ok()) {
            return st;
          }
        }
      });
}

std::error_code read_file(const std::filesystem::path& file, std::string& out) {
  // Cleared first, so after a failure `out` holds only what was read before the error.
  out.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  UniqueFd guard(fd);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::error_code read_to_end(int fd, std::uint64_t offset, std::string& out) {
  out.clear();
  char buf[64 * 1024];
  // pread takes the offset explicitly, so `pos` is advanced by hand after each read and the
  // descriptor's own position is never moved.
  auto pos = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io(errno_text(errno));
    }
    // A short write leaves the rest in `bytes` for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is already visible; a folder that cannot be synced only weakens power-loss safety.
  (void)::fsync(fd);
  ::close(fd);
}

bool is_safe_path_component(std::string_view name) {
  // "." and ".." would name the base itself or its parent rather than a new entry.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kNameMaxBytes) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> join_component(const std::filesystem::path& base,
                                             std::string_view name) {
  if (!is_safe_path_component(name)) {
    return AppError::internal(fmt::format("Unsafe path component: {}", debug_quote(name)));
  }
  return base / std::filesystem::path(std::string(name));
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // Refuses an existing `to` atomically, with EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE; other errors, EEXIST
  // included, are final.
  if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
  // No RENAME_NOREPLACE here: link() refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  // Both names now point to the file; if the old one cannot be removed, the new one is taken away
  // again, leaving things as they were.
  if (::unlink(from.c_str()) != 0) {
    const int unlink_err = errno;
    ::unlink(to.c_str());
    return {unlink_err, std::generic_category()};
  }
  return {};
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Empty components (from doubled or trailing separators) are always skipped, "." only after the
  // first, so "a/./b" equals "a/b" but "./a" does not equal "a".
  auto next = [](std::filesystem::path::const_iterator it,
                 std::filesystem::path::const_iterator end, bool first) {
    while (it != end && (it->empty() || (!first && *it == "."))) ++it;
    return it;
  };
  auto ia = a.begin(), ib = b.begin();
  bool first = true;
  for (;;) {
    ia = next(ia, a.end(), first);
    ib = next(ib, b.end(), first);
    first = false;
    // Equal only when both run out together: "a/b" against "a/b/c" is false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    // Byte comparison of components: case and encoding differences count.
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

namespace {

std::error_code make_dirs(const std::filesystem::path& dir, unsigned mode, unsigned parents_mode) {
  if (dir.empty()) return {};
  auto is_dir = [&] {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // The common case, a parent that exists, costs one system call.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const std::filesystem::path parent = dir.parent_path();
    // The root is its own parent; stop there instead of recursing forever.
    if (parent == dir) return {err, std::system_category()};
    // Parents get `parents_mode`, and only the parents this call creates; existing ones keep their
    // bits.
    if (std::error_code ec = make_dirs(parent, parents_mode, parents_mode); ec) return ec;
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    err = errno;
  }
  // Another process may have made it meanwhile; anything else in its place keeps the error.
  if (is_dir()) return {};
  return {err, std::system_category()};
}

}  // namespace

std::error_code create_dirs(const std::filesystem::path& dir, unsigned mode) {
  // Missing parents get 0777, narrowed by the umask in mkdir.
  return make_dirs(dir, mode, 0777);
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  return make_dirs(dir, 0700, 0700);
}

bool is_data_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as that file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct statfs where {};
  if (::statfs(path.c_str(), &where) != 0) return false;
  // The kernel's own file systems: what they hold is state, not a user's file.
  constexpr decltype(where.f_type) kPseudo[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,    DEBUGFS_MAGIC,      TRACEFS_MAGIC,       SECURITYFS_MAGIC,
      SELINUX_MAGIC,    SMACK_MAGIC,    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,
      EFIVARFS_MAGIC,   PSTOREFS_MAGIC, BINFMTFS_MAGIC};
  // True only when the file system type is not one of the listed kernel file systems.
  return std::find(std::begin(kPseudo), std::end(kPseudo), where.f_type) == std::end(kPseudo);
}

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return AppError::io(ec);
  // The kernel marks a program whose file was replaced; the path itself holds the new file.
  constexpr std::string_view kReplaced = " (deleted)";
  const std::string& text = exe.native();
  // Only stripped when no file with that literal name exists, so a real name ending in "
  // (deleted)" is kept.
  if (text.ends_with(kReplaced) && !std::filesystem::exists(exe, ec)) {
    return std::filesystem::path(text.substr(0, text.size() - kReplaced.size()));
  }
  return exe;
}

std::string path_text_lossy(const std::filesystem::path& p) {
  return utf8::decode_lossy(p.native());
}

}  // namespace mk::fs

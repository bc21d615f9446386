/*
 * Turns the login-start setting into one desktop entry file. enable builds the entry text from the
 * options and the executable's path and writes it, disable deletes the file, and is_enabled checks
 * that it exists. The Name and every Exec argument pass the same validation and escapes, so an
 * unsuitable text makes enable fail instead of writing a broken entry.
 */
#include "shell/plugins/autostart.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/logging.hpp"

namespace mk::shell::plugins {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::shell";
// Characters that make the Exec syntax quote an argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// True for text that is not valid UTF-8 or that holds an ASCII control byte or DEL; tab and
// newline count as control bytes here.
bool has_control_or_invalid(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The desktop-entry string escape: a backslash is written as two.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::filesystem::path default_autostart_dir() {
  // An unset or empty XDG_CONFIG_HOME falls back to the home folder; when HOME is unset too, the
  // path is relative to the working directory.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    return std::filesystem::path(config) / "autostart";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".config" / "autostart";
}

}  // namespace

Autostart::Autostart(AutostartOptions options) : options_(std::move(options)) {
  if (options_.autostart_dir.empty()) options_.autostart_dir = default_autostart_dir();
}

std::filesystem::path Autostart::entry_path() const {
  return options_.autostart_dir / (options_.app_id + ".desktop");
}

Result<std::string> Autostart::exec_argument(std::string_view arg, bool always_quote) {
  if (has_control_or_invalid(arg)) {
    return AppError::internal(
        fmt::format("autostart: cannot write {} in a desktop entry", debug_quote(arg)));
  }
  // An empty argument is quoted, giving "", so it still stands as one argument; "--hidden" stays
  // bare. A "%" is doubled whether quoted or not, since a single "%" starts an Exec field code:
  // "50%" gives "50%%".
  bool quote = always_quote || arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  // Applied after quoting, so the quoting escapes are doubled as well: a"b with always_quote
  // becomes "a\"b" and then "a\\"b".
  return escape_string_value(out);
}

Result<std::string> Autostart::desktop_entry(const AutostartOptions& options,
                                             const std::filesystem::path& executable) {
  if (has_control_or_invalid(options.app_name)) {
    return AppError::internal("autostart: the application name cannot go in a desktop entry");
  }
  MK_TRY(std::string exec, exec_argument(executable.string(), /*always_quote=*/true));
  for (const auto& arg : options.args) {
    MK_TRY(std::string quoted, exec_argument(arg, /*always_quote=*/false));
    exec += ' ';
    exec += quoted;
  }
  std::string name = escape_string_value(options.app_name);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={} startup script\n"
      "Exec={}\n"
      "StartupNotify=false\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name, name, exec);
}

Status Autostart::enable() {
  std::filesystem::path exe = options_.executable;
  if (exe.empty()) {
    // With no configured executable, the running program's own path is used.
    MK_TRY(exe, fs::own_executable());
  }
  MK_TRY(std::string entry, desktop_entry(options_, exe));
  std::error_code ec;
  std::filesystem::create_directories(options_.autostart_dir, ec);
  if (ec) return AppError::io(ec);
  // The atomic write means a reader never sees half an entry, and an existing entry is replaced
  // whole.
  MK_TRY_STATUS(fs::write_file_atomic(entry_path(), entry, {.mode = 0644, .sync = false}));
  MK_LOG_INFO(kLog, "autostart: enabled ({})", entry_path().string());
  return ok_status();
}

Status Autostart::disable() {
  std::error_code ec;
  // remove reports no error when the file is absent, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return AppError::io(ec);
  MK_LOG_INFO(kLog, "autostart: disabled");
  return ok_status();
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  // Any error from the check, such as an unreadable folder, reads as not enabled.
  return std::filesystem::is_regular_file(entry_path(), ec);
}

bool Autostart::handle(PluginCall& call) {
  if (call.command == "is_enabled") {
    call.reply.resolve(is_enabled());
    return true;
  }
  if (call.command != "enable" && call.command != "disable") return false;
  // enable and disable resolve null or reject with the error's message; any other command returns
  // false, so the shell treats it as unknown.
  Status done = call.command == "enable" ? enable() : disable();
  if (done) {
    call.reply.resolve(nullptr);
  } else {
    call.reply.reject(done.error().message());
  }
  return true;
}

}  // namespace mk::shell::plugins

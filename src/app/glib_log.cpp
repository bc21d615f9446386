/*
 * Routes GLib's structured log records into the program's logger. `install` registers `write` as
 * the process's GLib writer. For each record, `write` picks out the domain and message fields,
 * maps the level flags through `level_of`, and logs only when the logger's filter admits that
 * level for the target.
 */
#include "app/glib_log.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/logging.hpp"

namespace mk::app::glib_log {
namespace {

// Checks run from most to least severe, so flags holding several level bits take the highest one;
// flags with no known level bit fall through to Debug.
logging::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return logging::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return logging::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return logging::Level::Info;
  return logging::Level::Debug;
}

// A negative length means the value ends at a NUL. Otherwise length is the byte count, so the view
// is cut there and need not end at a NUL.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = field_text(fields[i]);
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    }
  }
  // An empty domain field and a missing one both give the target kNoDomainTarget.
  const std::string target(domain.empty() ? kNoDomainTarget : domain);
  const logging::Level level = level_of(flags);
  if (logging::enabled(level, target)) {
    // Trailing line ends are trimmed from the view only, so "failed\r\n" is logged as "failed".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.remove_suffix(1);
    }
    logging::log(level, target, message);
  }
  // GLib aborts after a fatal record: the line must be on disk first.
  if (flags & G_LOG_FLAG_FATAL) logging::flush(1000);
  // The record is reported as handled even when the filter dropped it.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register the writer a single time; GLib allows
  // setting the writer only once per process.
  std::call_once(once, [] { g_log_set_writer_func(write, nullptr, nullptr); });
}

}  // namespace mk::app::glib_log

// Library records (GLib's log, which GTK, WebKit and libsoup use) reach the program's log file
// under the program's filter. A program of its own: the logger and GLib's writer are process-wide.
#include "app/glib_log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

namespace mk::app {
namespace {

TEST(GlibLog, LibraryRecordsPassTheFilterIntoTheLogFile) {
  testing::TempDir tmp;
  logging::init(tmp / "logs");
  glib_log::install();
  glib_log::install();  // a second call changes nothing

  g_log("Gtk", G_LOG_LEVEL_WARNING, "a library warning %d", 7);
  g_log("libsoup", G_LOG_LEVEL_CRITICAL, "a library critical");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a library message");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "a library debug line");
  g_log_structured("GLib-GObject", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %s", "warning");
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain\n");
  logging::flush();

  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "logs")) {
    text += testing::read_text(entry.path());
  }
  struct Row {
    const char* line;  // as the file holds it after the time
    bool written;
  };
  const Row rows[] = {
      {" WARN Gtk: a library warning 7\n", true},
      {"ERROR libsoup: a library critical\n", true},
      {" WARN GLib-GObject: structured warning\n", true},
      {" WARN glib: no domain\n", true},
      // A library's records below WARN stay out under the default filter.
      {"a library message", false},
      {"a library debug line", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(text.find(r.line) != std::string::npos, r.written) << text;
  }
}

}  // namespace
}  // namespace mk::app

#include "app/app.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/crash.hpp"
#include "core/logging.hpp"

namespace mk::app {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder";
constexpr std::string_view kAppId = "ru.mirekoda.recorder";

// $XDG_DATA_HOME/ru.mirekoda.recorder, else ~/.local/share/ru.mirekoda.recorder.
std::filesystem::path data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / kAppId;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".local" / "share" / kAppId;
}

}  // namespace

int run(int argc, char** argv) {
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hidden") hidden = true;
  }
  auto dir = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir / "logs", ec);
  logging::init(dir / "logs");
  crash::install_panic_hook(dir);
  MK_LOG_INFO(kLog, "Mirekoda Recorder {} started (hidden={})", MK_APP_VERSION, hidden);
  // The desktop shell is not built yet: the program logs its start and exits cleanly.
  MK_LOG_INFO(kLog, "no desktop shell in this build — exiting");
  logging::flush();
  return 0;
}

}  // namespace mk::app

// Placeholder until the crash report lands.
#include "core/crash.hpp"

#include <cstdio>
#include <cstdlib>

namespace mk::crash {
void install_panic_hook(std::filesystem::path) {}
void panic(std::string message, std::source_location where) {
  std::fprintf(stderr, "panic at %s:%u: %s\n", where.file_name(), unsigned(where.line()),
               message.c_str());
  std::abort();
}
std::optional<std::string> take_report(const std::filesystem::path&) { return std::nullopt; }
}  // namespace mk::crash

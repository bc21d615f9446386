// Placeholder: stderr only, until the real logger lands.
#include "core/logging.hpp"

#include <cstdio>

namespace mk::logging {
void init(const std::filesystem::path&) {}
bool enabled(Level level, std::string_view) { return level >= Level::Info; }
void log(Level, std::string_view target, std::string_view message, std::initializer_list<Field>) {
  std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(message.size()),
               message.data());
}
void flush(int) {}
void set_test_sink(TestSink) {}
}  // namespace mk::logging

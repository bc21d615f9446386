// Included before every source of the fuzz build. libstdc++ 12 offers std::source_location only
// to compilers with __builtin_source_location (clang 15 on); with clang 14 the units that name it
// get this stand-in, which reports no place. Inert with a newer clang.
#pragma once

#if !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr uint_least32_t line() const noexcept { return 0; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
};
}  // namespace std
#endif

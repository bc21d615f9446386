// tests/fuzz/fuzz_check.hpp: what the fuzz targets share: a broken promise stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mk::fuzz {

// libFuzzer keeps the input of an abort as a crash, like a sanitizer's finding.
inline void check(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: broken: %s\n", promise);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace mk::fuzz

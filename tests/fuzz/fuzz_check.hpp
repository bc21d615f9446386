// tests/fuzz/fuzz_check.hpp: what the fuzz targets share: a broken promise stops the run.
#pragma once

#include <algorithm>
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

// Calls `piece` with the parts of `text` between bytes 0xFF (which never stand in UTF-8), as the
// reads of a stream would deliver them; false from `piece` stops.
template <class Piece>
void for_each_piece(std::string_view text, Piece&& piece) {
  while (!text.empty()) {
    const std::size_t cut = std::min(text.find('\xff'), text.size());
    if (!piece(text.substr(0, cut))) return;
    text.remove_prefix(cut < text.size() ? cut + 1 : cut);
  }
}

}  // namespace mk::fuzz

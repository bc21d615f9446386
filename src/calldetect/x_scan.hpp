// calldetect/x_scan.hpp: the X side of `window_titles`, with the pace of its requests as a knob
// so the benchmark can weigh them. Blocks on the X server; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "calldetect/titles.hpp"

namespace mk::calldetect {

enum class ScanPace : std::uint8_t {
  // Every property request of the window list is sent before the first reply is read (one round
  // trip per step instead of one per window); each reply still carries its own error.
  Pipelined,
  // One request and its reply at a time.
  OneByOne,
};

// `window_titles` at the given pace: the same windows, titles and order either way.
WindowScan scan_client_windows(std::optional<std::uint32_t> pid, std::optional<BrowserKind> browser,
                               ScanPace pace);

}  // namespace mk::calldetect

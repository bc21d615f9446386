// api/server_clock.hpp: the server-minus-local time offset, one cell per process.
//
// The backend client owns it and measures the offset from the "Date" header of its responses; the
// recording cooldown shares the same object and reads it. Both cells are read and written without a
// lock; nothing relies on an ordering between them.
#pragma once

#include <atomic>
#include <cstdint>

namespace mk::api {

struct ServerClock {
  // Where the offset came from. 0 means that no source has set it yet.
  static constexpr std::uint8_t kSourceNone = 0;
  static constexpr std::uint8_t kSourceCooldownFile = 1;  // restored at start-up
  static constexpr std::uint8_t kSourceMeasured = 2;      // from a backend response

  std::atomic<std::int64_t> offset_ms{0};  // server time minus local wall-clock time
  std::atomic<std::uint8_t> source{kSourceNone};

  // Moves `source` from `expected` to `desired` in one atomic step; true when it did, false when
  // the source was something else (and is left as it was).
  bool exchange_source(std::uint8_t expected, std::uint8_t desired) {
    return source.compare_exchange_strong(expected, desired);
  }
};

}  // namespace mk::api

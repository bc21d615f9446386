// audio/dsp/align_table.hpp: the interpolation table of the echo reference's fractional delay.
//
// 513 phases (p = 0 .. 512, fraction p / 512 of a sample) of a 32-tap Hann-windowed sinc, each
// row normalised to sum 1. To interpolate x at position `pos`: k = floor(pos),
// p = row_for(pos - k), value = sum over i of row[p][i] * x[k - 15 + i] (tap 15 + p/512 falls on
// `pos`). Built once on first use (thread-safe), read-only and shared afterwards.
#pragma once

#include <array>
#include <cstddef>

namespace mk::audio::dsp::align::table {

inline constexpr std::size_t kPhases = 513;
inline constexpr std::size_t kTaps = 32;
// The tap that lies on the integer part of the position.
inline constexpr std::size_t kCentreTap = 15;

using Row = std::array<float, kTaps>;
using Table = std::array<Row, kPhases>;

// The shared table.
const Table& get();

// The row for a fraction in [0, 1]: round(frac * 512), halves away from zero.
std::size_t row_for(double frac) noexcept;

}  // namespace mk::audio::dsp::align::table

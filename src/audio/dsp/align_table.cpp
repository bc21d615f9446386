/*
 * Builds, on the first call of get, a table with one row per fraction p/512 of a sample; each row
 * is a 32-tap windowed sinc scaled to sum 1. row_for rounds a fraction to its nearest row.
 */
#include "audio/dsp/align_table.hpp"

#include <cmath>
#include <numbers>

namespace mk::audio::dsp::align::table {
namespace {

constexpr double kPhaseSteps = 512.0;
constexpr double kWindowHalfWidthTaps = 16.0;
constexpr double kSincZero = 1e-12;  // below this |t| the sinc is taken as 1

Table build() {
  Table table{};
  for (std::size_t p = 0; p < kPhases; ++p) {
    const double frac = static_cast<double>(p) / kPhaseSteps;
    std::array<double, kTaps> h{};
    double sum = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
      // Distance of tap i from the point being interpolated. At p = 256 (frac 0.5), tap 15 gets t
      // = -0.5 and tap 16 gets t = 0.5; at frac 0, tap 31 sits at t = 16, where the window is
      // zero.
      const double t = static_cast<double>(i) - static_cast<double>(kCentreTap) - frac;
      const double x = std::numbers::pi * t;
      const double sinc = std::abs(t) < kSincZero ? 1.0 : std::sin(x) / x;
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / kWindowHalfWidthTaps);
      h[i] = window * sinc;
      sum += h[i];
    }
    // Dividing by the row's own sum gives every row a DC gain of exactly 1.
    for (std::size_t i = 0; i < kTaps; ++i) table[p][i] = static_cast<float>(h[i] / sum);
  }
  return table;
}

}  // namespace

const Table& get() {
  static const Table table = build();  // thread-safe one-time initialisation
  return table;
}

std::size_t row_for(double frac) noexcept {
  const double row = std::round(frac * kPhaseSteps);  // halves away from zero
  // The comparison is false for negative, zero and NaN fractions, so all of them map to row 0.
  if (!(row > 0.0)) return 0;
  if (row > kPhaseSteps) return kPhases - 1;
  return static_cast<std::size_t>(row);
}

}  // namespace mk::audio::dsp::align::table

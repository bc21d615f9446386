#include "audio/dsp/highpass.hpp"

#include <cmath>

namespace mk::audio::dsp::highpass {
namespace {

// Direct form I coefficients for 48000 Hz: y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2.
// Section 1 alone carries the overall gain; the others only place transmission zeros.
struct Coefficients {
  double b0, b1, b2, a1, a2;
};
constexpr std::array<Coefficients, 3> kSections = {{
    {0.9213790163564168, -1.8427552370064049, 0.9213790163564168, -1.960450006107897,
     0.9611862979079667},
    {1.0, -1.9999789078432082, 1.0, -1.9923834169149972, 0.9926001112941157},
    {1.0, -1.999963252032581, 1.0, -1.9983570340145236, 0.9984928491805198},
}};

}  // namespace

void HighPass::process(std::span<float> block) noexcept {
  for (float& sample : block) {
    double v = sample;
    for (std::size_t i = 0; i < kSections.size(); ++i) {
      const Coefficients& c = kSections[i];
      Section& s = sections_[i];
      const double y = c.b0 * v + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
      s.x2 = s.x1;
      s.x1 = v;
      s.y2 = s.y1;
      s.y1 = y;
      v = y;
    }
    if (!std::isfinite(v)) {
      sections_ = {};
      sample = 0.0f;
    } else {
      sample = static_cast<float>(v);
    }
  }
}

}  // namespace mk::audio::dsp::highpass

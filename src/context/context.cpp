/*
 * Assembles the application context from the shared configuration, the process-wide capability
 * table, the handed-over embedded assets and a window icon painted pixel by pixel.
 * default_window_icon fills a 32 x 32 RGBA buffer in row order, shading each row between kTopRgb
 * and kBottomRgb and fading alpha at the disc's rim.
 */
#include "context/context.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace mk::context {
namespace {

constexpr int kIconSizePx = 32;
constexpr double kDiscRadiusPx = 15.0;
// The gradient's ends, top to bottom (RGB).
constexpr double kTopRgb[3] = {110, 170, 255};
constexpr double kBottomRgb[3] = {22, 82, 196};

}  // namespace

Icon default_window_icon() {
  Icon icon{.width = kIconSizePx, .height = kIconSizePx, .rgba = {}};
  icon.rgba.resize(static_cast<std::size_t>(kIconSizePx * kIconSizePx * 4));
  const double centre = kIconSizePx / 2.0;
  for (int y = 0; y < kIconSizePx; ++y) {
    // Rows are sampled at their centres, so the top row uses t = 0.5 / 32 and is already slightly
    // darker than kTopRgb.
    const double t = (y + 0.5) / kIconSizePx;
    for (int x = 0; x < kIconSizePx; ++x) {
      const double dist = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      // One pixel of soft edge: coverage falls from 1 to 0 across the circle's outline.
      const double coverage = std::clamp(kDiscRadiusPx + 0.5 - dist, 0.0, 1.0);
      std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * kIconSizePx + x) * 4)];
      for (int c = 0; c < 3; ++c) {
        px[c] =
            static_cast<std::uint8_t>(std::lround(kTopRgb[c] + (kBottomRgb[c] - kTopRgb[c]) * t));
      }
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255.0));
      // Fully transparent pixels are stored as zero in all four bytes.
      if (px[3] == 0) px[0] = px[1] = px[2] = 0;
    }
  }
  return icon;
}

// The context points at config() and capability_table() and takes ownership of the assets only.
AppContext build_context(EmbeddedAssets assets) {
  const Config& cfg = config();
  return AppContext{
      .config = &cfg,
      .package = PackageInfo{.name = cfg.product_name,
                             .version = cfg.version,
                             .authors = {},
                             .description = {},
                             .package_name = cfg.package_name},
      .default_window_icon = default_window_icon(),
      .assets = std::make_unique<const EmbeddedAssets>(std::move(assets)),
      .capabilities = &capability_table(),
  };
}

}  // namespace mk::context

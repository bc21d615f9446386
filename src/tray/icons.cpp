#include "tray/icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace mk::tray {
namespace {

using Image = std::array<std::uint8_t, kIconBytes>;

struct Rgb {
  double r, g, b;
};

constexpr Rgb kTop{0x0B, 0xA7, 0xEF};
constexpr Rgb kBottom{0x29, 0x61, 0xF6};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};
constexpr Rgb kRed{0xEF, 0x44, 0x44};
constexpr Rgb kAmber{0xF5, 0x9E, 0x0B};

// The badge: centred 16 px in from the right and bottom edges.
constexpr double kBadgeCentre = kIconSize - 16.0;
constexpr double kRingRadius = 16.0;
constexpr double kDotRadius = 11.0;
constexpr int kSamples = 4;  // per axis, for smooth edges

// The share of pixel (x, y) inside the circle around (cx, cy).
double coverage(int x, int y, double cx, double cy, double radius) {
  int inside = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      double px = x + (sx + 0.5) / kSamples - cx;
      double py = y + (sy + 0.5) / kSamples - cy;
      if (px * px + py * py <= radius * radius) ++inside;
    }
  }
  return static_cast<double>(inside) / (kSamples * kSamples);
}

// Straight (not premultiplied) "over" of a colour with coverage `a` onto the pixel at `p`.
void paint(std::uint8_t* p, Rgb c, double a) {
  if (a <= 0) return;
  double dst_a = p[3] / 255.0;
  double out_a = a + dst_a * (1 - a);
  auto mix = [&](double src, std::uint8_t dst) {
    double v = (src * a + dst * dst_a * (1 - a)) / out_a;
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  p[0] = mix(c.r, p[0]);
  p[1] = mix(c.g, p[1]);
  p[2] = mix(c.b, p[2]);
  p[3] = static_cast<std::uint8_t>(std::clamp(std::lround(out_a * 255), 0L, 255L));
}

Image draw(const Rgb* dot) {
  Image img{};
  constexpr double half = kIconSize / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    double t = (y + 0.5) / kIconSize;
    Rgb shade{kTop.r + (kBottom.r - kTop.r) * t, kTop.g + (kBottom.g - kTop.g) * t,
              kTop.b + (kBottom.b - kTop.b) * t};
    for (int x = 0; x < kIconSize; ++x) {
      std::uint8_t* p = &img[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      paint(p, shade, coverage(x, y, half, half, half));
      if (dot != nullptr) {
        paint(p, kWhite, coverage(x, y, kBadgeCentre, kBadgeCentre, kRingRadius));
        paint(p, *dot, coverage(x, y, kBadgeCentre, kBadgeCentre, kDotRadius));
      }
    }
  }
  return img;
}

}  // namespace

Icon icon_for_status(std::uint8_t status) {
  switch (status) {
    case 1:
      return Icon::Recording;
    case 2:
      return Icon::Paused;
    default:
      return Icon::Idle;
  }
}

std::span<const std::uint8_t, kIconBytes> icon_rgba(Icon icon) {
  static const Image idle = draw(nullptr);
  static const Image recording = draw(&kRed);
  static const Image paused = draw(&kAmber);
  switch (icon) {
    case Icon::Recording:
      return recording;
    case Icon::Paused:
      return paused;
    default:
      return idle;
  }
}

std::string_view icon_name(Icon icon) {
  switch (icon) {
    case Icon::Recording:
      return "recording";
    case Icon::Paused:
      return "paused";
    default:
      return "idle";
  }
}

}  // namespace mk::tray

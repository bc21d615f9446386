/*
 * Draws the three tray images in memory and stores them as PNG files. `draw` paints each pixel of
 * a 64 x 64 RGBA image by layering colours with `paint`, each weighted by the share of the pixel
 * that `coverage` finds inside a circle: a shaded disc, then for the non-idle images a white ring
 * under a coloured dot near the lower right corner. `icon_rgba` builds each image once and hands
 * out views of it, which `write_icon_files` encodes through gdk-pixbuf into the folder from
 * `private_icon_dir`.
 */
#include "tray/icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/fs.hpp"

namespace mk::tray {
namespace {

using Image = std::array<std::uint8_t, kIconBytes>;

// Channels are 0–255 values kept as doubles, so the blends and the row gradient need no casts.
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
// The ring reaches 16 px from the badge centre, out to the right and bottom edges themselves; the
// dot of radius 11 is painted over it, which leaves a white band 5 px wide.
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
  // A zero coverage leaves the pixel as it is, and it also keeps out_a, the divisor in `mix`,
  // above zero.
  if (a <= 0) return;
  double dst_a = p[3] / 255.0;
  // Worked case: a transparent pixel (dst_a 0) painted with a = 0.5 gives out_a 0.5, each channel
  // exactly the source colour, and alpha lround(127.5) = 128.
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
    // t runs from the centre of the first row (0.5 / 64) to that of the last (63.5 / 64), shading
    // from kTop at the top to kBottom at the bottom.
    double t = (y + 0.5) / kIconSize;
    Rgb shade{kTop.r + (kBottom.r - kTop.r) * t, kTop.g + (kBottom.g - kTop.g) * t,
              kTop.b + (kBottom.b - kTop.b) * t};
    for (int x = 0; x < kIconSize; ++x) {
      std::uint8_t* p = &img[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      paint(p, shade, coverage(x, y, half, half, half));
      if (dot != nullptr) {
        // The ring must go first: painted after the dot, the larger white circle would hide it.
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
  // Function-local statics: each image is drawn on the first call only, and the language
  // guarantees that this runs once even when several threads make that first call. The returned
  // spans point into this storage for the rest of the program.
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

std::string icon_file_stem(Icon icon) {
  return "mirekoda-recorder-" + std::string(icon_name(icon));
}

Result<std::filesystem::path> private_icon_dir(const std::string& runtime_dir) {
  if (!runtime_dir.empty() && runtime_dir.front() == '/') {
    std::filesystem::path dir = std::filesystem::path(runtime_dir) / "mirekoda-recorder-tray";
    // EEXIST is accepted because a folder from an earlier run may be reused; the lstat check below
    // decides whether it is.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return AppError::internal("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    // An existing entry is used only when it is our own folder that nobody else can reach.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this name fails the S_ISDIR test instead
    // of being used.
    if (lstat(dir.c_str(), &st) != 0) {
      return AppError::internal("cannot inspect " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      return AppError::internal(dir.string() + " is not a private folder of this user");
    }
    return dir;
  }
  const char* tmp = g_get_tmp_dir();
  std::string pattern =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/mirekoda-recorder-tray-XXXXXX";
  // mkdtemp replaces the six X's of `pattern` in place and creates the folder with mode 0700, so
  // `pattern` then names the new folder.
  if (mkdtemp(pattern.data()) == nullptr) {
    return AppError::internal("cannot create a folder for the tray icons: " +
                              std::string(std::strerror(errno)));
  }
  return std::filesystem::path(pattern);
}

Status write_icon_files(const std::filesystem::path& dir) {
  for (Icon icon : {Icon::Idle, Icon::Recording, Icon::Paused}) {
    auto pixels = icon_rgba(icon);
    // The pixbuf wraps the static pixels and has no destroy function, so releasing it frees
    // nothing; the const_cast only meets the call's signature. The row stride is 64 * 4 = 256
    // bytes, with alpha.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(const_cast<guchar*>(pixels.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                 kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string why = error != nullptr ? error->message : "unknown";
      g_clear_error(&error);
      return AppError::internal("cannot encode the tray icon: " + why);
    }
    Status written =
        fs::write_file_atomic(dir / (icon_file_stem(icon) + ".png"), std::string_view(png, size));
    // The PNG buffer is freed before the write's status is checked, so an early return on failure
    // does not leak it.
    g_free(png);
    MK_TRY_STATUS(written);
  }
  return {};
}

}  // namespace mk::tray

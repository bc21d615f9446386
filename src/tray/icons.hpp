// tray/icons.hpp: the three tray images, drawn in code: 64 x 64 pixels of 8-bit RGBA, rows top
// to bottom (16384 bytes each). Built once on first use; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mk::tray {

inline constexpr int kIconSize = 64;
inline constexpr std::size_t kIconBytes = std::size_t{kIconSize} * kIconSize * 4;

enum class Icon : std::uint8_t {
  Idle = 0,   // a blue disc
  Recording,  // the disc with a red badge in the lower right
  Paused,     // the disc with an amber badge
};

// 1 recording, 2 paused, anything else idle.
Icon icon_for_status(std::uint8_t status);

std::span<const std::uint8_t, kIconBytes> icon_rgba(Icon icon);

// The image's name without extension, as the icon files are called ("idle").
std::string_view icon_name(Icon icon);

}  // namespace mk::tray

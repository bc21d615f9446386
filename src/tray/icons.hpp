// tray/icons.hpp: the three tray images, drawn in code: 64 x 64 pixels of 8-bit RGBA, rows top
// to bottom (16384 bytes each). Built once on first use; any thread.
//
// For a desktop that takes icons by name, `write_icon_files` also stores them as PNG files in a
// folder of their own (`private_icon_dir`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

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

// The icon's name in an icon theme folder ("mirekoda-recorder-idle"), its file that name + ".png".
std::string icon_file_stem(Icon icon);

// A folder only this user can read, for the icon files: "<XDG_RUNTIME_DIR>/mirekoda-recorder-tray"
// (made 0700; an existing one is used only when it is a real folder of ours with no access for
// others), or a fresh 0700 folder from mkdtemp in the temporary folder when `runtime_dir` is
// empty or not absolute.
Result<std::filesystem::path> private_icon_dir(const std::string& runtime_dir);

// Writes the three images as PNG files into `dir`, each replaced whole.
Status write_icon_files(const std::filesystem::path& dir);

}  // namespace mk::tray

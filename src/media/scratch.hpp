// media/scratch.hpp: the scratch folder "upload_extract" of the application data folder, where
// extracted sound waits for its upload, one bucket (a folder named by a fresh UUID) per
// extraction; and the one rule that removes a file from it.
//
//   media::scratch::remove_extracted(path, media::scratch::scratch_dir(state.data_dir));
//
// The whole folder is removed at every start of the program (app/setup.cpp).
#pragma once

#include <filesystem>

namespace mk::media::scratch {

// data_dir / "upload_extract".
std::filesystem::path scratch_dir(const std::filesystem::path& data_dir);

// True when `path` names a file inside `scratch` (directly or in a bucket): both absolute, no "."
// or ".." component, and the real folder holding the file lies inside the real scratch folder.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& scratch);

// When `path` lies inside `scratch`: unlinks the file (never following a link), then removes the
// folder holding it with rmdir when that is not the scratch folder itself and is now empty. Every
// failure is ignored; anything outside the scratch folder is left alone.
void remove_extracted(const std::filesystem::path& path, const std::filesystem::path& scratch);

}  // namespace mk::media::scratch

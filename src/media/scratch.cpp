// The scratch folder and its one removal rule.
#include "media/scratch.hpp"

namespace mk::media::scratch {

std::filesystem::path scratch_dir(const std::filesystem::path& data_dir) {
  return data_dir / "upload_extract";
}

bool is_inside(const std::filesystem::path&, const std::filesystem::path&) { return false; }

void remove_extracted(const std::filesystem::path&, const std::filesystem::path&) {}

}  // namespace mk::media::scratch

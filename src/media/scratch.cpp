// The scratch folder and its one removal rule. The page names the file to remove, so the rule
// decides by where the file's folder really is (links resolved), and removes with unlink and rmdir
// alone: a link is removed itself, never followed, and a folder that is not empty stays.
#include "media/scratch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace mk::media::scratch {
namespace {

namespace fs = std::filesystem;

// The real path of an existing folder (every link resolved); none when it cannot be resolved.
std::optional<fs::path> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

bool has_dot_component(const fs::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const fs::path& c) { return c == "." || c == ".."; });
}

// `inner` is `outer` or lies below it, compared component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The real folders of a file that the rule may remove: its parent and the scratch folder.
struct Place {
  fs::path parent;
  fs::path scratch;
};

std::optional<Place> place_of(const fs::path& path, const fs::path& scratch) {
  if (!path.is_absolute() || !scratch.is_absolute()) return std::nullopt;
  if (has_dot_component(path) || !path.has_filename()) return std::nullopt;
  auto real_scratch = real_path(scratch);
  auto real_parent = real_path(path.parent_path());
  if (!real_scratch || !real_parent || !within(*real_parent, *real_scratch)) return std::nullopt;
  return Place{.parent = std::move(*real_parent), .scratch = std::move(*real_scratch)};
}

}  // namespace

std::filesystem::path scratch_dir(const std::filesystem::path& data_dir) {
  return data_dir / "upload_extract";
}

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  return place_of(path, scratch).has_value();
}

void remove_extracted(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  const auto place = place_of(path, scratch);
  if (!place) return;
  // The file is unlinked inside the folder that was checked, not through the path again.
  const int dir = ::open(place->parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  ::unlinkat(dir, path.filename().c_str(), 0);
  ::close(dir);
  // rmdir removes only an empty folder and never follows a link.
  if (place->parent != place->scratch) ::rmdir(place->parent.c_str());
}

}  // namespace mk::media::scratch

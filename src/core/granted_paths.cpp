#include "core/granted_paths.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

namespace mk::granted_paths {
namespace {

struct Registry {
  std::mutex mu;
  std::set<std::pair<Kind, std::string>> granted;  // guarded by mu
  // Grants whose bytes are not valid UTF-8, oldest first, for `resolve`.
  std::vector<std::pair<Kind, std::string>> raw;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may ask during exit
  return *r;
}

// The form under which a grant of `kind` is kept: a folder is the same folder with or without a
// separator at its end.
std::filesystem::path key_for(const std::filesystem::path& path, Kind kind) {
  std::filesystem::path key = normal_form(path);
  if (kind == Kind::Folder && !key.empty() && !key.has_filename() && key.has_relative_path()) {
    key = key.parent_path();
  }
  return key;
}

}  // namespace

std::filesystem::path normal_form(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal();
}

void grant(const std::filesystem::path& path, Kind kind) {
  std::filesystem::path key = key_for(path, kind);
  if (key.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.granted.emplace(kind, key.native()).second && !utf8::is_valid(key.native())) {
    r.raw.emplace_back(kind, key.native());
  }
}

bool is_granted(const std::filesystem::path& path, Kind kind) {
  std::filesystem::path key = key_for(path, kind);
  if (key.empty()) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.granted.count({kind, key.native()}) > 0;
}

bool is_granted_any(const std::filesystem::path& path) {
  return is_granted(path, Kind::Saved) || is_granted(path, Kind::Opened) ||
         is_granted(path, Kind::Folder);
}

std::optional<std::filesystem::path> resolve(std::string_view text, Kind kind) {
  const std::filesystem::path key = key_for(std::filesystem::path(std::string(text)), kind);
  if (key.empty()) return std::nullopt;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.granted.count({kind, key.native()}) > 0) return key;
  for (auto it = r.raw.rbegin(); it != r.raw.rend(); ++it) {
    if (it->first == kind && utf8::decode_lossy(it->second) == key.native()) {
      return std::filesystem::path(it->second);
    }
  }
  return std::nullopt;
}

void clear() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.granted.clear();
  r.raw.clear();
}

}  // namespace mk::granted_paths

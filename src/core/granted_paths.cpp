#include "core/granted_paths.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace mk::granted_paths {
namespace {

struct Registry {
  std::mutex mu;
  std::set<std::pair<Kind, std::string>> granted;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may ask during exit
  return *r;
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
  std::filesystem::path key = normal_form(path);
  if (key.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.granted.emplace(kind, key.native());
}

bool is_granted(const std::filesystem::path& path, Kind kind) {
  std::filesystem::path key = normal_form(path);
  if (key.empty()) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.granted.count({kind, key.native()}) > 0;
}

void clear() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.granted.clear();
}

}  // namespace mk::granted_paths

#include "mcp/client_registry.hpp"

#include <utility>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "storage/drafts.hpp"

namespace mk::mcp {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::mcp::clients";

std::vector<nlohmann::json> read_records(const std::filesystem::path& path) {
  std::string text;
  if (fs::read_file(path, text)) return {};  // missing or unreadable: no clients yet
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    MK_LOG_WARN(kLog, "MCP clients file {} is not valid, starting empty", path.string());
    return {};
  }
  std::vector<nlohmann::json> records;
  for (auto& item : doc) {
    if (item.is_object()) records.push_back(std::move(item));
  }
  return records;
}

}  // namespace

ClientRegistry::ClientRegistry(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

void ClientRegistry::switch_user(std::int64_t user_id) {
  auto path = data_dir_ / ("mcp_clients." + storage::drafts::user_dir_name(user_id) + ".json");
  auto records = read_records(path);
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  records_ = std::move(records);
}

void ClientRegistry::unload() {
  std::vector<nlohmann::json> old;
  std::lock_guard lock(mu_);
  path_.reset();
  old.swap(records_);
}

std::optional<std::filesystem::path> ClientRegistry::file_path() const {
  std::lock_guard lock(mu_);
  return path_;
}

std::vector<nlohmann::json> ClientRegistry::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

}  // namespace mk::mcp

/*
 * Keeps the signed-in user's list of MCP clients, loaded from that user's JSON file in the data
 * folder. `switch_user` reads the file outside the lock and then swaps path and records in under
 * it. `unload` clears both, and the two getters return copies taken under the lock.
 */
#include "mcp/client_registry.hpp"

#include <utility>

#include "core/fs.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "storage/drafts.hpp"

namespace mk::mcp {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::mcp::auth";

std::vector<ClientRecord> read_clients(const std::filesystem::path& path) {
  std::string text;
  // A nonzero result from `read_file` means the file could not be read; a missing file on first
  // use lands here.
  if (fs::read_file(path, text)) return {};  // missing or unreadable: no clients yet
  if (!utf8::is_valid(text)) return {};      // not text: as unreadable
  auto file = json::read_value<RegistryFile>(text);
  if (!file.ok()) {
    MK_LOG_WARN(kLog, "{} invalid, starting empty: {}", path.string(), file.error().text());
    return {};
  }
  return std::move(file).value().clients;
}

}  // namespace

ClientRegistry::ClientRegistry(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

void ClientRegistry::switch_user(std::int64_t user_id) {
  auto path = data_dir_ / ("mcp_clients." + storage::drafts::user_dir_name(user_id) + ".json");
  auto records = read_clients(path);
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  records_ = std::move(records);
}

void ClientRegistry::unload() {
  // `old` is declared before the lock guard, so it is destroyed after the lock is released. The
  // old records are therefore freed outside the lock.
  std::vector<ClientRecord> old;
  std::lock_guard lock(mu_);
  path_.reset();
  old.swap(records_);
}

std::optional<std::filesystem::path> ClientRegistry::file_path() const {
  std::lock_guard lock(mu_);
  return path_;
}

std::vector<ClientRecord> ClientRegistry::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

}  // namespace mk::mcp

#include "mcp/auth.hpp"

namespace mk::mcp::auth {

ClientRegistry::ClientRegistry(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

void ClientRegistry::switch_user(std::int64_t) {}
void ClientRegistry::unload() {
  std::lock_guard lock(mu_);
  path_.reset();
  records_.clear();
}
std::optional<std::string> ClientRegistry::authenticate(std::string_view) const { return {}; }
std::vector<McpClientInfo> ClientRegistry::list() const { return {}; }
bool ClientRegistry::touch(std::string_view, std::uint64_t) { return false; }
Result<McpClientCreated> ClientRegistry::create(std::string_view, std::string_view) {
  return AppError::unauthorized();
}
Result<bool> ClientRegistry::revoke(std::string_view) { return false; }
std::optional<std::filesystem::path> ClientRegistry::file_path() const {
  std::lock_guard lock(mu_);
  return path_;
}
Status ClientRegistry::persist_locked() { return {}; }

Result<std::string> generate_token() { return std::string("mkr_"); }
std::string hash_token(std::string_view) { return {}; }
std::string normalize_kind(std::string_view) { return "other"; }

}  // namespace mk::mcp::auth

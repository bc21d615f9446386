// mcp/client_registry.hpp: the MCP clients the signed-in user has connected, one file per user.
//
// The registry follows the sign-in: `switch_user` points it at `mcp_clients.{H}.json` in the
// application data folder (H: the user's 16-digit folder name) and loads that file's records;
// `unload` forgets file and records at sign-out. While no user is switched in there is no file
// and no record.
//
// Thread-safe: one lock guards the path and the records; the file is read outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace mk::mcp {

class ClientRegistry {
 public:
  explicit ClientRegistry(std::filesystem::path data_dir);

  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Points the registry at the user's file and loads its records: a missing or unreadable file
  // gives none; a file that is not a JSON list of objects gives none and a warning. Blocks on the
  // disk; never fails.
  void switch_user(std::int64_t user_id);
  // Forgets the file and every record. Never fails.
  void unload();

  std::optional<std::filesystem::path> file_path() const;
  std::vector<nlohmann::json> records() const;

 private:
  const std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;  // guarded by mu_
  std::vector<nlohmann::json> records_;        // guarded by mu_
};

}  // namespace mk::mcp

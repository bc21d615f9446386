// mcp/client_registry.hpp: the MCP clients the signed-in user has connected, one file per user.
//
// The registry follows the sign-in: `switch_user` points it at `mcp_clients.{H}.json` in the
// application data folder (H: the user's 16-digit folder name) and loads that file's records;
// `unload` forgets file and records at sign-out. While no user is switched in there is no file
// and no record.
//
// The file: {"clients": [{"id", "name", "kind", "token_sha256", "created_at", "last_seen_at"}]},
// written with two-space indentation, "last_seen_at" null when the client was never seen.
//
// Thread-safe: one lock guards the path and the records; the file is read outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mk::mcp {

// One stored client; only the SHA-256 of its token is kept.
struct ClientRecord {
  std::string id;
  std::string name;
  std::string kind;
  std::string token_sha256;
  std::uint64_t created_at = 0;               // unix seconds
  std::optional<std::uint64_t> last_seen_at;  // unix seconds; none until first used

  friend bool operator==(const ClientRecord&, const ClientRecord&) = default;
};
MK_OBJECT_RECORD(ClientRecord, MK_FIELD(id), MK_FIELD(name), MK_FIELD(kind), MK_FIELD(token_sha256),
                 MK_FIELD(created_at), MK_FIELD(last_seen_at))

// The root of the file; a file without "clients" has none.
struct RegistryFile {
  std::vector<ClientRecord> clients;
};
MK_OBJECT_RECORD(RegistryFile, MK_DEFAULT(clients))

class ClientRegistry {
 public:
  explicit ClientRegistry(std::filesystem::path data_dir);

  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Points the registry at the user's file and loads its records: a missing or unreadable file
  // (or one that is not UTF-8) gives none; a file that is not a RegistryFile gives none and a
  // warning with the reader's message. Blocks on the disk; never fails.
  void switch_user(std::int64_t user_id);
  // Forgets the file and every record. Never fails.
  void unload();

  std::optional<std::filesystem::path> file_path() const;
  std::vector<ClientRecord> records() const;

 private:
  const std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;  // guarded by mu_
  std::vector<ClientRecord> records_;          // guarded by mu_
};

}  // namespace mk::mcp

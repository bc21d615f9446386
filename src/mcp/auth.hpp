// mcp/auth.hpp: the local MCP clients of the signed-in user and their access tokens.
//
// A client is one AI assistant with a name, a kind and a token of its own ("mkr_" + 43 characters
// of URL-safe Base64). Only the token's SHA-256 is stored, in `mcp_clients.{H}.json` in the
// application data folder (H: the user's 16-digit folder name); the plain token leaves the
// program once, in the reply of the page command that created the client.
//
// The sign-in points the registry at a user (`switch_user`) and forgets it (`unload`). The file
// is written 0600 through a temporary file and a rename, with the lock held so that writes never
// interleave. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mk::mcp {

// A client as the page sees it: the record without its hash.
struct McpClientInfo {
  std::string id;
  std::string name;
  std::string kind;
  std::uint64_t created_at = 0;               // unix seconds
  std::optional<std::uint64_t> last_seen_at;  // unix seconds; null until first used

  friend bool operator==(const McpClientInfo&, const McpClientInfo&) = default;
};
MK_RECORD(McpClientInfo, MK_FIELD(id), MK_FIELD(name), MK_FIELD(kind), MK_FIELD(created_at),
          MK_FIELD(last_seen_at))

// The reply of `mcp_client_create`: the only place a plain token leaves the program.
struct McpClientCreated {
  McpClientInfo client;
  std::string token;
};
MK_RECORD(McpClientCreated, MK_FIELD(client), MK_FIELD(token))

}  // namespace mk::mcp

namespace mk::mcp::auth {

// One stored client.
struct ClientRecord {
  std::string id;  // "c_" + 32 lowercase hex digits
  std::string name;
  std::string kind;
  std::string token_sha256;  // 64 lowercase hex digits
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen_at;

  friend bool operator==(const ClientRecord&, const ClientRecord&) = default;
};
MK_RECORD(ClientRecord, MK_FIELD(id), MK_FIELD(name), MK_FIELD(kind), MK_FIELD(token_sha256),
          MK_FIELD(created_at), MK_FIELD(last_seen_at))

// The root of the file; a file without "clients" has none.
struct RegistryFile {
  std::vector<ClientRecord> clients;
};
MK_RECORD(RegistryFile, MK_DEFAULT(clients))

class ClientRegistry {
 public:
  explicit ClientRegistry(std::filesystem::path data_dir);

  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Points the registry at the user's file and loads it: unreadable gives no clients silently,
  // unparsable gives none with a warning. Nothing is written.
  void switch_user(std::int64_t user_id);
  // Forgets the file and every client. Nothing is written.
  void unload();

  // The id of the client whose token this is, or none. Compares every stored hash in constant
  // time and never stops early.
  std::optional<std::string> authenticate(std::string_view token) const;
  // The client of an Authorization header value: visible ASCII and tabs only, "Bearer " exactly
  // (one space, not trimmed), then a token that `authenticate` knows.
  std::optional<std::string> authenticate_header(std::string_view authorization) const;
  std::vector<McpClientInfo> list() const;
  // Notes a use at `now_unix`: true when "last_seen_at" moved (at most once per 10 s a client,
  // never backwards); the file is written then.
  bool touch(std::string_view client_id, std::uint64_t now_unix);
  // A new client and its plain token. The name is trimmed of Unicode white space and cut to 60
  // characters. "mcp.name_required" for a blank name; Unauthorized while nobody is signed in;
  // Internal when the random source or the write fails (the client is then not kept).
  Result<McpClientCreated> create(std::string_view name, std::string_view kind);
  // True when a client was removed (the file is written then). On a failed write the client
  // stays removed in memory and the error is returned.
  Result<bool> revoke(std::string_view client_id);

  // The current user's file and the stored records, for tests.
  std::optional<std::filesystem::path> file_path() const;
  std::vector<ClientRecord> records() const;

 private:
  Status persist_locked();  // mu_ held

  const std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> path_;  // guarded by mu_
  std::vector<ClientRecord> records_;          // guarded by mu_
};

// "mkr_" + URL-safe Base64 (no padding) of 32 random bytes; Internal when the system's random
// source fails.
Result<std::string> generate_token();
// SHA-256 of the whole token, 64 lowercase hex digits.
std::string hash_token(std::string_view token);
// The kind as stored: one of the known kinds exactly, else "other".
std::string normalize_kind(std::string_view kind);

}  // namespace mk::mcp::auth

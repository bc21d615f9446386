// The backend test server's state of the cloud MCP access: each user's connected apps and personal
// access tokens, and the summary of what the user's workspaces allow.
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using ordered = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Each user may hold at most this many tokens. Creating one more answers 400 with
// pat_limit_exceeded; no older token is dropped to make room.
constexpr std::size_t kTokenLimit = 10;
// Lifetime used when the create body omits expires_in_days or sets it to null.
constexpr std::uint32_t kDefaultDays = 365;
// Largest accepted lifetime. With the floor of 1, any value outside 1..1825 answers 422.
constexpr std::int64_t kMaxDays = 1825;
// Leading characters of the plain token kept as its prefix: the four of "mkc_" plus the first four
// hex digits. This lets a listing tell tokens apart without holding the secret.
constexpr std::size_t kPrefixChars = 8;

// Formats a time point in UTC to whole seconds with a trailing Z. gmtime_r fills a local struct,
// so concurrent handlers share no static buffer.
std::string iso_at(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The formatted text is 20 characters plus the terminator, which fits in 32.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "mkc_" and 32 random hex digits.
std::string new_plain_token() {
  // One generator per thread, seeded once, so no lock is needed around it. Each of the 32 draws
  // picks one of 16 digits.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out = "mkc_";
  for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[digit(gen)];
  return out;
}

// An empty string also counts as blank, because find_first_not_of then finds nothing. A name of
// only whitespace is therefore refused.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Shared answer when a revoke names an id the user does not hold.
std::pair<int, std::string> not_found() { return {404, key_body("item_not_found")}; }

}  // namespace

// Created on first use. Every member is read and written only while mu_ is held.
struct FakeBackend::McpState {
  // Each as its list shows it, oldest first; a token's plain text is never kept.
  struct User {
    // Stored as the seeding call gave them, with id, scopes and created_at filled in when missing.
    std::vector<ordered> connections;
    // List records as the token list returns them, without the plain token.
    std::vector<ordered> tokens;
  };

  // When false, the summary route answers a bare 404 and reads no workspaces.
  bool available = true;
  // Keyed by user id. operator[] creates an entry on first access, so an unknown user reads as
  // empty lists.
  std::map<std::int64_t, User> users;
  // One counter feeds both connection ids and token ids, so ids it hands out never collide across
  // the two lists.
  std::int64_t next_id = 1;

  static std::string list(const std::vector<ordered>& items) {
    ordered out = ordered::array();
    for (const auto& item : items) out.push_back(item);
    return out.dump();
  }
};

// Caller must hold mu_. The state is built lazily, so a backend that never touches these routes
// keeps none.
FakeBackend::McpState& FakeBackend::mcp_locked() const {
  if (!mcp_) mcp_ = std::make_shared<McpState>();
  return *mcp_;
}

// --- Seeding and observations -------------------------------------------------------------------

std::int64_t FakeBackend::add_mcp_connection(std::int64_t user_id,
                                             const std::string& connection_json) {
  // Parsed before the lock is taken. Malformed JSON throws out of the call and leaves the state
  // unchanged.
  ordered connection = ordered::parse(connection_json);
  std::lock_guard lock(mu_);
  auto& st = mcp_locked();
  // A caller-given id is kept as is and does not advance next_id.
  if (!connection.contains("id")) connection["id"] = st.next_id++;
  if (!connection.contains("scopes")) connection["scopes"] = ordered::array({"mcp"});
  if (!connection.contains("created_at")) {
    // clock_offset_ shifts the backend's notion of now, so timestamps follow a moved test clock.
    connection["created_at"] = iso_at(Clock::now() + clock_offset_);
  }
  // A non-integer caller id is stored unchanged but reported to the caller as 0.
  const auto id = connection["id"].is_number_integer() ? connection["id"].get<std::int64_t>() : 0;
  st.users[user_id].connections.push_back(std::move(connection));
  return id;
}

std::string FakeBackend::add_mcp_token(std::int64_t user_id, const std::string& name,
                                       std::uint32_t days) {
  // Goes through the route handler, so validation and the token limit apply. The reply is the
  // creation body on success or the error body otherwise.
  const auto [status, reply] =
      mcp_token_create(user_id, ordered{{"expires_in_days", days}, {"name", name}}.dump());
  return reply;
}

void FakeBackend::set_cloud_mcp_available(bool available) {
  std::lock_guard lock(mu_);
  mcp_locked().available = available;
}

// For an unknown user this adds an empty entry and returns "[]".
std::string FakeBackend::mcp_connections_of(std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  return McpState::list(mcp_locked().users[user_id].connections);
}

std::string FakeBackend::mcp_tokens_of(std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  return McpState::list(mcp_locked().users[user_id].tokens);
}

// --- Route answers ------------------------------------------------------------------------------

std::pair<int, std::string> FakeBackend::mcp_summary(std::int64_t user_id) {
  {
    // Scoped so mu_ is released before organizations_of, which locks it again; std::mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    if (!mcp_locked().available) return {404, R"({"detail":"Not Found"})"};
  }
  // The workspaces as the user's list shows them (it takes the lock itself).
  const auto [status, text] = organizations_of(user_id);
  // Parsed without exceptions. An unparsable body is not an array, so the workspace list stays
  // empty.
  const ordered listed = ordered::parse(text, nullptr, false);
  std::lock_guard lock(mu_);
  ordered workspaces = ordered::array();
  if (status == 200 && listed.is_array()) {
    for (const auto& w : listed) {
      const std::string guid = w.value("guid", std::string());
      // An empty result means the workspace allows MCP. Otherwise its text is sent as reason.
      const auto refusal = mcp_refusal_locked(guid, user_id);
      workspaces.push_back(ordered{{"id", guid},
                                   {"name", w.value("name", std::string())},
                                   {"is_personal", w.value("type", std::string()) == "personal"},
                                   {"mcp_available", !refusal.has_value()},
                                   {"reason", refusal ? ordered(*refusal) : ordered(nullptr)}});
    }
  }
  const auto& user = mcp_locked().users[user_id];
  return {200, ordered{{"server_url", url() + "/mcp"},
                       {"docs_url", url() + "/docs/mcp"},
                       {"workspaces", std::move(workspaces)},
                       {"connections_count", user.connections.size()},
                       {"tokens_count", user.tokens.size()}}
                   .dump()};
}

std::pair<int, std::string> FakeBackend::mcp_connection_revoke(std::int64_t user_id,
                                                               std::int64_t grant_id) {
  std::lock_guard lock(mu_);
  auto& connections = mcp_locked().users[user_id].connections;
  // Entries without an integer id never match.
  const auto erased = std::erase_if(connections, [grant_id](const ordered& c) {
    return c.contains("id") && c["id"].is_number_integer() &&
           c["id"].get<std::int64_t>() == grant_id;
  });
  if (erased == 0) return not_found();
  return {204, ""};
}

std::pair<int, std::string> FakeBackend::mcp_token_create(std::int64_t user_id,
                                                          const std::string& body) {
  const ordered parsed = ordered::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
    // A body that is not an object, or whose name is missing or not a string, answers 422.
    return {422, key_body("invalid_input_data")};
  }
  const std::string name = parsed["name"].get<std::string>();
  std::int64_t days = kDefaultDays;
  // An explicit null is treated like an absent key and keeps the 365-day default.
  if (const auto it = parsed.find("expires_in_days"); it != parsed.end() && !it->is_null()) {
    if (!it->is_number_integer()) return {422, key_body("invalid_input_data")};
    days = it->get<std::int64_t>();
  }
  // For example, days 0 or 1826 answer 422, while 1825 is accepted.
  if (blank(name) || days < 1 || days > kMaxDays) return {422, key_body("invalid_input_data")};

  std::lock_guard lock(mu_);
  auto& st = mcp_locked();
  auto& tokens = st.users[user_id].tokens;
  // Checked before next_id advances, so a refused create uses up no id.
  if (tokens.size() >= kTokenLimit) return {400, key_body("pat_limit_exceeded")};
  const auto now = Clock::now() + clock_offset_;
  const std::int64_t id = st.next_id++;
  const std::string plain = new_plain_token();
  const std::string prefix = plain.substr(0, kPrefixChars);
  // Expiry is days whole 24-hour periods after now. With the default, that is 365 days after
  // created_at.
  const std::string expires_at = iso_at(now + std::chrono::hours(24) * days);
  tokens.push_back(ordered{{"id", id},
                           {"name", name},
                           {"prefix", prefix},
                           {"scopes", ordered::array({"mcp"})},
                           {"created_at", iso_at(now)},
                           {"last_used_at", nullptr},
                           {"expires_at", expires_at}});
  // Only this reply carries the plain token; later lists show only its prefix.
  return {201, ordered{{"id", id},
                       {"name", name},
                       {"prefix", prefix},
                       {"token", plain},
                       {"expires_at", expires_at}}
                   .dump()};
}

std::pair<int, std::string> FakeBackend::mcp_token_revoke(std::int64_t user_id,
                                                          std::int64_t token_id) {
  std::lock_guard lock(mu_);
  auto& tokens = mcp_locked().users[user_id].tokens;
  // Removes every token with that id. Answers 204 when any was removed, 404 when none was.
  const auto erased = std::erase_if(
      tokens, [token_id](const ordered& t) { return t["id"].get<std::int64_t>() == token_id; });
  if (erased == 0) return not_found();
  return {204, ""};
}

}  // namespace mk::testing

// The MCP client registry: its file's written form and what a file of any shape loads as; tokens,
// names and kinds; authentication, last-seen times, revoking and unloading.
#include "mcp/auth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "storage/drafts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::mcp::auth {
namespace {

// Every test uses this one user id. Its folder name, from user_dir_name, is part of the registry
// file name.
constexpr std::int64_t kUser = 7;
// Every warning the registry logs is expected under this target.
constexpr std::string_view kLogTarget = "mirekoda_recorder::mcp::auth";

// A fully filled record. Its field order matches the written file: id, name, kind, token hash,
// creation time, last-seen time.
const ClientRecord kSeen{"c_0123456789abcdef0123456789abcdef",
                         "Мой Cursor",
                         "cursor",
                         std::string(64, 'a'),
                         1'700'000'000,
                         1'700'000'100};
// last_seen_at is empty and is written as null. created_at 0 shows that zero is kept as an
// ordinary value.
const ClientRecord kNeverSeen{
    "c_fedcba9876543210fedcba9876543210", "cli", "other", std::string(64, 'b'), 0, std::nullopt};

// Each letter is two bytes in UTF-8, so n letters are 2n bytes while the name rules count n
// characters.
std::string cyrillic(std::size_t letters) {
  std::string out;
  for (std::size_t i = 0; i < letters; ++i) out += "ж";
  return out;
}

// Returns only the permission bits, or 0 when stat fails, so a missing file never matches 0600.
unsigned mode_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Each test gets a fresh temporary folder. dir_ is declared before registry_ so the folder exists
// when the registry is built with its path. The registry holds no user until switch_user is
// called.
class ClientRegistryTest : public ::testing::Test {
 protected:
  // The registry file name is the user's folder name between "mcp_clients." and ".json".
  std::filesystem::path file() const {
    return dir_.path() / ("mcp_clients." + storage::drafts::user_dir_name(kUser) + ".json");
  }
  std::filesystem::path temp_file() const {
    auto temp = file();
    // replace_extension swaps the final ".json" for ".json.tmp", giving the temporary file name
    // the tests check for.
    return temp.replace_extension("json.tmp");
  }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const { return mk::testing::read_text(file()); }
  // switch_user is what reads the file. Calling it again for the same user rereads it, which the
  // table tests rely on after each write.
  std::vector<ClientRecord> load() {
    registry_.switch_user(kUser);
    return registry_.records();
  }
  // The file as the registry would write these records.
  static std::string form(const std::vector<ClientRecord>& clients) {
    return json::write_record(RegistryFile{clients}).dump(2);
  }
  // On failure it records a test failure and returns an empty McpClientCreated, so the rest of the
  // test still runs.
  McpClientCreated create(std::string_view name = "Cursor", std::string_view kind = "cursor") {
    auto created = registry_.create(name, kind);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message());
    return created.ok() ? std::move(created).value() : McpClientCreated{};
  }

  mk::testing::TempDir dir_;
  ClientRegistry registry_{dir_.path()};
};

// Serialising the records must give exactly the literal text, and loading that text must give the
// records back without any log line.
TEST_F(ClientRegistryTest, WrittenFormReadsBackAsTheSameRecords) {
  struct Row {
    const char* name;
    std::vector<ClientRecord> clients;
    const char* text;
  };
  const Row rows[] = {
      {"no clients", {}, "{\n  \"clients\": []\n}"},
      {"seen and never seen",
       {kSeen, kNeverSeen},
       "{\n  \"clients\": [\n    {\n      \"id\": \"c_0123456789abcdef0123456789abcdef\",\n"
       "      \"name\": \"Мой Cursor\",\n      \"kind\": \"cursor\",\n"
       "      \"token_sha256\": "
       "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
       "      \"created_at\": 1700000000,\n      \"last_seen_at\": 1700000100\n    },\n"
       "    {\n      \"id\": \"c_fedcba9876543210fedcba9876543210\",\n      \"name\": \"cli\",\n"
       "      \"kind\": \"other\",\n"
       "      \"token_sha256\": "
       "\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n"
       "      \"created_at\": 0,\n      \"last_seen_at\": null\n    }\n  ]\n}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(form(row.clients), row.text);
    write(row.text);
    mk::testing::LogCapture logs;
    EXPECT_EQ(load(), row.clients);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(ClientRegistryTest, LoadsOnlyAWholeValidFile) {
  // Holds one record up to and including created_at, with a trailing comma. Each row supplies the
  // ending, so last_seen_at can be given, null or absent.
  const std::string seen =
      R"({"id":"c_0123456789abcdef0123456789abcdef","name":"Мой Cursor","kind":"cursor",)"
      R"("token_sha256":")" +
      std::string(64, 'a') + R"(","created_at":1700000000,)";
  struct Row {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::vector<ClientRecord> expected;
    const char* warning;  // the reader's message after "<path> invalid, starting empty: "
  };
  // A malformed file loads as no clients with exactly one warning. This covers a missing or
  // wrongly typed field, a duplicate key, a wrong root or record shape, or a cut-short file. A
  // missing file, an empty object and non-UTF-8 text load empty with no warning.
  const Row rows[] = {
      {"no file", std::nullopt, {}, nullptr},
      {"empty object", "{}", {}, nullptr},
      {"unknown keys ignored",
       R"({"v":2,"clients":[)" + seen + R"("last_seen_at":1700000100,"x":[]}]})",
       {kSeen},
       nullptr},
      {"last seen missing or null",
       R"({"clients":[)" + seen + R"("last_seen_at":null},)" + seen + R"("x":0}]})",
       {{kSeen.id, kSeen.name, kSeen.kind, kSeen.token_sha256, kSeen.created_at, std::nullopt},
        {kSeen.id, kSeen.name, kSeen.kind, kSeen.token_sha256, kSeen.created_at, std::nullopt}},
       nullptr},
      {"not UTF-8: as unreadable", "{\"x\":\"\xff\",\"clients\":[]}", {}, nullptr},
      {"created_at missing",
       R"({"clients":[{"id":"c_1","name":"n","kind":"other","token_sha256":"h"}]})",
       {},
       "missing field `created_at` at line 1 column 69"},
      {"created_at negative",
       R"({"clients":[{"id":"c_1","name":"n","kind":"other","token_sha256":"h","created_at":-1}]})",
       {},
       "invalid value: integer `-1`, expected u64 at line 1 column 84"},
      {"created_at fractional",
       R"({"clients":[{"id":"c_1","name":"n","kind":"other","token_sha256":"h","created_at":1.5}]})",
       {},
       "invalid type: floating point `1.5`, expected u64 at line 1 column 85"},
      {"a key given twice",
       R"({"clients":[],"clients":[]})",
       {},
       "duplicate field `clients` at line 1 column 23"},
      {"a list, not the root object",
       "[]",
       {},
       "invalid type: sequence, expected struct RegistryFile at line 1 column 0"},
      {"a record as a list",
       R"({"clients":[["c_1","n","other","h",1,null]]})",
       {},
       "invalid type: sequence, expected struct ClientRecord at line 1 column 12"},
      {"cut short", R"({"clients":[)", {}, "EOF while parsing a list at line 1 column 12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the file first makes the no-file row real and keeps each row from seeing the
    // previous row's file.
    std::filesystem::remove(file());
    if (row.text) write(*row.text);
    mk::testing::LogCapture logs;
    EXPECT_EQ(load(), row.expected);
    // file_path is set after switch_user even when no file exists.
    EXPECT_EQ(registry_.file_path(), file());
    const auto records = logs.records();
    if (row.warning == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, logging::Level::Warn);
      EXPECT_EQ(records[0].target, kLogTarget);
      EXPECT_EQ(records[0].message, file().string() + " invalid, starting empty: " + row.warning);
      // The bad file is left for the next change to replace.
      EXPECT_EQ(read(), *row.text);
    }
  }
}

TEST(ClientTokens, ShapeAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = generate_token();
    ASSERT_TRUE(token.ok());
    const std::string& t = *token;
    // 47 characters are the 4-character "mkr_" prefix plus 43 Base64 characters, the unpadded
    // length for 32 bytes.
    ASSERT_EQ(t.size(), 47u) << t;
    ASSERT_TRUE(t.starts_with("mkr_")) << t;
    // URL-safe Base64 of 32 bytes, no padding.
    std::string standard = t.substr(4);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // 43 characters is one short of a multiple of four, so a single "=" restores standard padding
    // before decoding.
    const auto bytes = base64::decode(standard + "=");
    ASSERT_TRUE(bytes.has_value()) << t;
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);

  // SHA-256 over the whole token, prefix included, in lowercase hex.
  EXPECT_EQ(hash_token("mkr_"), "1a32b4452af00368b54a2177725aec8b91693fb0ee4c5b1863b8ff781cd1eb99");
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Kind matching is exact and case-sensitive. Known kinds pass through unchanged. Changed case,
// surrounding space, an empty string and any unknown name, "other" included, become "other".
TEST(ClientKinds, OnlyAnExactKnownKindIsKept) {
  const std::pair<const char*, const char*> rows[] = {
      {"claude_desktop", "claude_desktop"},
      {"claude_code", "claude_code"},
      {"cursor", "cursor"},
      {"vscode", "vscode"},
      {"windsurf", "windsurf"},
      {"zed", "zed"},
      {"cline", "cline"},
      {"codex", "codex"},
      {"gemini_cli", "gemini_cli"},
      {"opencode", "opencode"},
      {"gigacode", "gigacode"},
      {"sourcecraft", "sourcecraft"},
      {"Cursor", "other"},
      {" cursor", "other"},
      {"cursor ", "other"},
      {"", "other"},
      {"other", "other"},
      {"chatgpt", "other"},
  };
  for (const auto& [given, stored] : rows) {
    EXPECT_EQ(normalize_kind(given), stored) << '"' << given << '"';
  }
}

TEST_F(ClientRegistryTest, CreateStoresTheHashAndHandsOutTheTokenOnce) {
  registry_.switch_user(kUser);
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  // The name gets trimmed. The kind "Cursor" is not an exact match, so it is stored as "other".
  const McpClientCreated created = create("  Мой Cursor\n", "Cursor");
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));

  const McpClientInfo& info = created.client;
  // An id is "c_" plus 32 lowercase hex digits, 34 characters in all.
  ASSERT_EQ(info.id.size(), 34u);
  EXPECT_TRUE(info.id.starts_with("c_"));
  EXPECT_EQ(info.id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << info.id;
  EXPECT_EQ(info.name, "Мой Cursor");
  EXPECT_EQ(info.kind, "other");
  // created_at is in whole seconds and lies between the clock readings taken before and after
  // create.
  EXPECT_GE(info.created_at, before);
  EXPECT_LE(info.created_at, after);
  EXPECT_FALSE(info.last_seen_at.has_value());
  // The client info written as JSON carries no token hash, unlike the stored record.
  EXPECT_EQ(json::to_json_text(info),
            R"({"id":")" + info.id + R"(","name":"Мой Cursor","kind":"other","created_at":)" +
                std::to_string(info.created_at) + R"(,"last_seen_at":null})");

  // Only the hash is kept, in a private file written through a temporary one.
  const ClientRecord stored{info.id,         info.name,   info.kind, hash_token(created.token),
                            info.created_at, std::nullopt};
  EXPECT_EQ(registry_.records(), std::vector<ClientRecord>{stored});
  EXPECT_EQ(read(), form({stored}));
  // The plain token must not appear anywhere in the file; only its hash is there.
  EXPECT_EQ(read().find(created.token), std::string::npos);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
  EXPECT_EQ(registry_.list(), std::vector<McpClientInfo>{info});
  EXPECT_EQ(registry_.authenticate(created.token), info.id);

  // A second client is appended; both survive a reread.
  const McpClientCreated second = create("codex", "codex");
  EXPECT_NE(second.token, created.token);
  EXPECT_NE(second.client.id, info.id);
  // A fresh registry over the same folder proves both records were written, in creation order.
  ClientRegistry reread(dir_.path());
  reread.switch_user(kUser);
  EXPECT_EQ(reread.list(), (std::vector<McpClientInfo>{info, second.client}));
  EXPECT_EQ(reread.authenticate(second.token), second.client.id);
}

TEST_F(ClientRegistryTest, NamesAreTrimmedAndCut) {
  struct Row {
    const char* name;
    std::string given;
    std::optional<std::string> stored;  // none: refused with "mcp.name_required"
  };
  // Names are trimmed of Unicode white space, then cut to 60 characters, not bytes. In the cut
  // row, 59 letters, a space and "bc" keep the first 60 characters, which end in the space.
  const Row rows[] = {
      {"empty", "", std::nullopt},
      {"white space only", " \t\n\u00a0\u3000\u2028", std::nullopt},
      {"trimmed, inner space kept", "\u00a0 my  agent \u3000", "my  agent"},
      {"61 Cyrillic letters: the first 60", cyrillic(61), cyrillic(60)},
      {"60 letters kept whole", cyrillic(60), cyrillic(60)},
      {"the cut is not trimmed again", std::string(59, 'a') + " bc", std::string(59, 'a') + " "},
      {"white space before the cut does not count", "  " + cyrillic(61), cyrillic(60)},
      {"a bad byte becomes U+FFFD", "a\xff", "a\uFFFD"},
  };
  registry_.switch_user(kUser);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = registry_.records();
    auto created = registry_.create(row.given, "zed");
    if (!row.stored) {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error(), AppError::api(ApiErrorCode("mcp.name_required")));
      // A refused create leaves the in-memory records exactly as they were.
      EXPECT_EQ(registry_.records(), before);
      continue;
    }
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(created->client.name, *row.stored);
    EXPECT_EQ(registry_.records().back().name, *row.stored);
  }
  // 120 bytes for 60 letters confirms that the limit is counted in characters.
  EXPECT_EQ(cyrillic(60).size(), 120u);
  ClientRegistry reread(dir_.path());
  reread.switch_user(kUser);
  EXPECT_EQ(reread.records(), registry_.records());
}

TEST_F(ClientRegistryTest, AuthenticateKnowsOnlyTheWholeTokenOfAStoredClient) {
  registry_.switch_user(kUser);
  const McpClientCreated created = create();
  std::string capitals = created.token;
  capitals.replace(0, 4, "MKR_");
  std::string other_tail = created.token;
  // Changing the last character to a different letter keeps the length and prefix but makes the
  // hash differ.
  other_tail.back() = other_tail.back() == 'A' ? 'B' : 'A';

  // Only the exact token matches. Changed case in the prefix, added spaces, one character too few,
  // a "Bearer " prefix or another valid token are all unknown.
  const std::pair<std::string, bool> rows[] = {
      {created.token, true},
      {other_tail, false},  // 47 characters, "mkr_", no such hash
      {"mkr_", false},
      {"", false},
      {"mkr", false},
      {capitals, false},
      {created.token + " ", false},
      {" " + created.token, false},
      {created.token.substr(0, 46), false},
      {*generate_token(), false},
      {"Bearer " + created.token, false},
  };
  for (const auto& [token, known] : rows) {
    SCOPED_TRACE(token);
    EXPECT_EQ(registry_.authenticate(token),
              known ? std::optional<std::string>(created.client.id) : std::nullopt);
  }
  // Authentication is no use: nothing is noted.
  EXPECT_FALSE(registry_.records()[0].last_seen_at.has_value());
}

// Every record is checked and the last exact match is returned. A truncated or uppercase hash
// never matches, because hashes compare as exact strings.
TEST_F(ClientRegistryTest, AuthenticateWalksEveryRecordAndTheLastMatchWins) {
  const std::string token = *generate_token();
  const std::string hash = hash_token(token);
  ClientRecord first{"c_1", "a", "other", hash, 1, std::nullopt};
  ClientRecord short_hash{"c_2", "b", "other", hash.substr(0, 63), 1, std::nullopt};
  ClientRecord upper{"c_3", "c", "other", hash, 1, std::nullopt};
  std::transform(upper.token_sha256.begin(), upper.token_sha256.end(), upper.token_sha256.begin(),
                 ::toupper);
  ClientRecord last{"c_4", "d", "other", hash, 1, std::nullopt};
  ClientRecord after{"c_5", "e", "other", std::string(64, '0'), 1, std::nullopt};
  write(form({first, short_hash, upper, last, after}));
  registry_.switch_user(kUser);
  // c_1 and c_4 both match, and c_4 wins as the later one. c_5 after it does not match.
  EXPECT_EQ(registry_.authenticate(token), "c_4");

  write(form({short_hash, upper, after}));
  // Switching to the same user rereads the rewritten file, where no hash matches exactly.
  registry_.switch_user(kUser);
  EXPECT_EQ(registry_.authenticate(token), std::nullopt);
}

// touch returns whether it changed and wrote the record. A known client's time moves only forward,
// and only once ten seconds have passed since the last written time.
TEST_F(ClientRegistryTest, TouchWritesAtMostEveryTenSeconds) {
  registry_.switch_user(kUser);
  const McpClientCreated created = create();
  const std::string& id = created.client.id;
  constexpr std::uint64_t t = 1'800'000'000;
  // Reads the time back through a separate registry, so it shows what actually reached the file.
  auto last_seen_in_file = [&]() -> std::optional<std::uint64_t> {
    ClientRegistry reread(dir_.path());
    reread.switch_user(kUser);
    return reread.list().at(0).last_seen_at;
  };

  EXPECT_FALSE(registry_.touch("c_unknown", t));
  EXPECT_FALSE(registry_.records()[0].last_seen_at.has_value());

  EXPECT_TRUE(registry_.touch(id, t));
  EXPECT_EQ(last_seen_in_file(), t);

  // A write is seen as the file coming back.
  struct Step {
    std::uint64_t at;
    bool moved;
    std::uint64_t last_seen;
  };
  // t + 19 is only 9 seconds after the write at t + 10, so nothing moves; t + 1000 passes the
  // threshold again.
  const Step steps[] = {
      {t + 9, false, t},       // 9 s later: nothing written
      {t + 10, true, t + 10},  // 10 s after the last write
      {t + 5, false, t + 10},  // the clock went back: never moves back
      {t + 19, false, t + 10}, {t + 1000, true, t + 1000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at - t);
    // Removing the file before each step means its reappearance shows that a write happened.
    std::filesystem::remove(file());
    EXPECT_EQ(registry_.touch(id, step.at), step.moved);
    EXPECT_EQ(std::filesystem::exists(file()), step.moved);
    EXPECT_EQ(registry_.list().at(0).last_seen_at, step.last_seen);
    if (step.moved) EXPECT_EQ(last_seen_in_file(), step.last_seen);
  }
}

TEST_F(ClientRegistryTest, FailedWrites) {
  registry_.switch_user(kUser);
  const McpClientCreated kept = create("kept");
  // A folder where the temporary file should go makes every write fail, even for root.
  std::filesystem::create_directory(temp_file());
  // The file as it stood before the failures, used to show that revoke leaves it unchanged.
  const std::string written = read();

  mk::testing::LogCapture logs;
  // create: the error, and no client that nobody holds a token for.
  auto created = registry_.create("lost", "zed");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(),
            AppError::internal("open mcp clients tmp: Is a directory (os error 21)"));
  EXPECT_EQ(registry_.list(), std::vector<McpClientInfo>{kept.client});

  // touch: logged, the new time kept in memory.
  EXPECT_TRUE(registry_.touch(kept.client.id, 1'800'000'000));
  EXPECT_EQ(registry_.list().at(0).last_seen_at, 1'800'000'000u);
  const auto warnings = logs.records();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].target, kLogTarget);
  EXPECT_EQ(warnings[0].message,
            "mcp clients touch failed: open mcp clients tmp: Is a directory (os error 21)");

  // revoke: the error, and the client stays revoked in memory.
  auto revoked = registry_.revoke(kept.client.id);
  ASSERT_FALSE(revoked.ok());
  // Only the error kind is compared, not its message.
  EXPECT_EQ(revoked.error().code(), AppError::internal("").code());
  EXPECT_TRUE(registry_.list().empty());
  EXPECT_EQ(registry_.authenticate(kept.token), std::nullopt);
  // The file still holds the revoked client, so a reread would bring it back.
  EXPECT_EQ(read(), written);
}

// The registry file starts at 0644 and a leftover temporary file at 0666, longer than the new
// content. Neither may carry over: the result is 0600, matches the records exactly and leaves no
// temporary file behind.
TEST_F(ClientRegistryTest, WritesArePrivateWhateverWasThereBefore) {
  registry_.switch_user(kUser);
  write(form({}));
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  mk::testing::write_text(temp_file(), "left over from a crash, longer than the new file ...");
  std::filesystem::permissions(temp_file(), std::filesystem::perms(0666));
  const McpClientCreated created = create();
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read(), form(registry_.records()));
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
}

TEST_F(ClientRegistryTest, Revoke) {
  registry_.switch_user(kUser);
  const McpClientCreated a = create("a");
  const McpClientCreated b = create("b");
  const McpClientCreated c = create("c");

  // An unknown id: false, the file untouched (not even rewritten).
  std::filesystem::remove(file());
  // Removing the file first shows that an unknown id causes no write at all.
  auto unknown = registry_.revoke("c_00000000000000000000000000000000");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(registry_.list().size(), 3u);

  // A known id returns true and rewrites the file without that client. Its token and touch stop
  // working, while the other clients keep theirs.
  auto known = registry_.revoke(b.client.id);
  ASSERT_TRUE(known.ok());
  EXPECT_TRUE(*known);
  EXPECT_EQ(registry_.list(), (std::vector<McpClientInfo>{a.client, c.client}));
  EXPECT_EQ(read(), form(registry_.records()));
  EXPECT_EQ(registry_.authenticate(b.token), std::nullopt);
  EXPECT_EQ(registry_.authenticate(c.token), c.client.id);
  EXPECT_FALSE(registry_.touch(b.client.id, 1'800'000'000));

  // Every record with the id goes, the others keep their order.
  const ClientRecord twin{"c_twin", "x", "other", std::string(64, 'c'), 1, std::nullopt};
  write(form({twin, kSeen, twin, kNeverSeen}));
  // switch_user rereads the hand-written file, replacing the three clients created above.
  registry_.switch_user(kUser);
  auto twins = registry_.revoke("c_twin");
  ASSERT_TRUE(twins.ok());
  EXPECT_TRUE(*twins);
  EXPECT_EQ(registry_.records(), (std::vector<ClientRecord>{kSeen, kNeverSeen}));
  EXPECT_EQ(read(), form({kSeen, kNeverSeen}));
}

// With no signed-in user, create is refused as unauthorized and no file is made. unload returns
// the registry to that state, and revoke then answers ok with false rather than an error.
TEST_F(ClientRegistryTest, NobodySignedIn) {
  // Before any user: nothing is known and nothing is written.
  auto refused = registry_.create("Cursor", "cursor");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AppError::unauthorized());
  EXPECT_TRUE(mk::testing::names_in(dir_.path()).empty());
  EXPECT_FALSE(registry_.file_path().has_value());

  registry_.switch_user(kUser);
  const McpClientCreated created = create();
  ASSERT_EQ(registry_.authenticate(created.token), created.client.id);

  registry_.unload();
  EXPECT_FALSE(registry_.file_path().has_value());
  EXPECT_TRUE(registry_.records().empty());
  EXPECT_TRUE(registry_.list().empty());
  EXPECT_EQ(registry_.authenticate(created.token), std::nullopt);
  EXPECT_FALSE(registry_.touch(created.client.id, 1'800'000'000));
  auto revoked = registry_.revoke(created.client.id);
  ASSERT_TRUE(revoked.ok());
  EXPECT_FALSE(*revoked);
  EXPECT_EQ(registry_.create("Cursor", "cursor").error(), AppError::unauthorized());
  // The file is left as it was.
  EXPECT_EQ(read(), form({{created.client.id, "Cursor", "cursor", hash_token(created.token),
                           created.client.created_at, std::nullopt}}));

  // Another user has clients of their own; the first one's come back with them.
  registry_.switch_user(kUser + 1);
  // Each user has a separate file, so the second user starts empty, and switching back reloads the
  // first user's clients.
  EXPECT_TRUE(registry_.list().empty());
  EXPECT_EQ(registry_.authenticate(created.token), std::nullopt);
  registry_.switch_user(kUser);
  EXPECT_EQ(registry_.authenticate(created.token), created.client.id);
}

// These steps produce log lines on purpose: a touch whose write fails and a reload of a cut-short
// file. None of those lines may contain the token.
TEST_F(ClientRegistryTest, NoTokenReachesTheLog) {
  mk::testing::LogCapture logs;
  registry_.switch_user(kUser);
  const McpClientCreated created = create();
  registry_.authenticate(created.token);
  registry_.touch(created.client.id, 1'800'000'000);
  std::filesystem::create_directory(temp_file());  // failing writes log
  // 1'900'000'000 is far past the ten-second window, so this touch tries to write and logs the
  // failure.
  registry_.touch(created.client.id, 1'900'000'000);
  (void)registry_.revoke(created.client.id);
  // write goes to the registry file itself, not the blocked temporary path, so it still succeeds.
  write("{\"clients\":");  // a bad file is logged
  registry_.switch_user(kUser);

  ASSERT_FALSE(logs.records().empty());
  for (const auto& record : logs.records()) {
    SCOPED_TRACE(record.message);
    EXPECT_EQ(record.message.find(created.token), std::string::npos);
  }
}

// Eight threads create five clients each, and each thread touches the client it made. A fresh
// registry must read back the same 40 records, so no write may drop another thread's record.
TEST_F(ClientRegistryTest, ConcurrentCreatesAllReachTheFile) {
  registry_.switch_user(kUser);
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        auto created = registry_.create("agent", "cline");
        EXPECT_TRUE(created.ok());
        if (created.ok()) registry_.touch(created->client.id, 1'800'000'000);
      }
    });
  }
  for (auto& t : threads) t.join();
  ClientRegistry reread(dir_.path());
  reread.switch_user(kUser);
  EXPECT_EQ(reread.records(), registry_.records());
  EXPECT_EQ(reread.records().size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace mk::mcp::auth

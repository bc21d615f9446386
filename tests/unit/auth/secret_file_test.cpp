// The token file: round trip, the tamper table, the temporary file and the file mode.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/secret_file.hpp"
#include "support/temp_dir.hpp"

namespace mk::auth {
namespace {

namespace fs = std::filesystem;

// Every byte of the key is `fill`, so `key_of(7)` and `key_of(8)` give two distinct keys. The
// fixture's key is 7, which makes 8 the wrong key in the tamper table.
TokenKey key_of(std::uint8_t fill) {
  TokenKey k;
  k.fill(fill);
  return k;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is opened with trunc, so a shorter image fully replaces a longer one. The tamper rows
// rely on this because they rewrite the same path one after another.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file image of any plaintext, encrypted as the token file is.
std::string seal(std::string_view plain, const TokenKey& key) {
  // The image is a 12-byte nonce, then a ciphertext as long as the plaintext (GCM adds no
  // padding), then a 16-byte tag. A 5-byte plaintext therefore gives 12 + 5 + 16 = 33 bytes.
  std::string out(12 + plain.size() + 16, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each call draws a fresh random nonce, so sealing the same plaintext twice gives two different
  // images.
  RAND_bytes(nonce, 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  // The ciphertext is written in place inside `out`, directly after the nonce.
  EVP_EncryptUpdate(ctx, nonce + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM's final step emits no bytes here, so `len` only serves as an output slot.
  EVP_EncryptFinal_ex(ctx, nonce + 12 + len, &len);
  // The tag fills the last 16 bytes, at offset 12 + plaintext size, which is where the reader
  // expects it.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, nonce + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Each test runs in its own temporary folder, so files such as tokens.tmp never leak from one test
// to the next.
class SecretFileTest : public ::testing::Test {
 protected:
  // The target sits directly in the temporary folder, so the writer's tokens.tmp sibling lands
  // there too and the tests can check for it.
  void SetUp() override { path_ = dir_ / "tokens.enc"; }

  mk::testing::TempDir tmp_;
  // Members are initialized in declaration order, so `tmp_` is already made when its path is read
  // here; swapping the two would read a folder not yet created.
  fs::path dir_ = tmp_.path();
  fs::path path_;
  TokenKey key_ = key_of(7);
};

TEST_F(SecretFileTest, RoundTripsWithAFreshNonceEachTime) {
  const StoredTokens tokens{"access-1", "refresh-1"};
  ASSERT_TRUE(secret_file::write_tokens(path_, key_, tokens).ok());
  const std::string first = read_bytes(path_);
  ASSERT_TRUE(secret_file::write_tokens(path_, key_, tokens).ok());
  const std::string second = read_bytes(path_);
  // The two images must differ even though the tokens are the same, which shows that each write
  // uses a new nonce.
  EXPECT_NE(first, second);
  // The expected size is the compact JSON plus 28 bytes (12 nonce + 16 tag). This pins the
  // serializer to that exact layout, with no spaces and both keys present.
  EXPECT_EQ(first.size(),
            std::string(R"({"access_token":"access-1","refresh_token":"refresh-1"})").size() + 28);
  EXPECT_EQ(secret_file::read_tokens(path_, key_), tokens);
  // Putting the older image back still decrypts, so any earlier file written under the same key
  // stays readable.
  write_bytes(path_, first);
  EXPECT_EQ(secret_file::read_tokens(path_, key_), tokens);
  // After a successful write, no temporary file is left beside the target.
  EXPECT_FALSE(fs::exists(dir_ / "tokens.tmp"));

  // An absent refresh token survives the round trip as absent; it is not turned into an empty
  // string.
  ASSERT_TRUE(secret_file::write_tokens(path_, key_, {"only-access", std::nullopt}).ok());
  EXPECT_EQ(secret_file::read_tokens(path_, key_), (StoredTokens{"only-access", std::nullopt}));
}

TEST_F(SecretFileTest, DamagedFilesReadAsNothing) {
  ASSERT_TRUE(secret_file::write_tokens(path_, key_, {"access", "refresh"}).ok());
  const std::string good = read_bytes(path_);
  struct Row {
    std::string name;
    std::string bytes;
    TokenKey key;
  };
  // The rows with 27 and 11 bytes are shorter than nonce + tag and shorter than the nonce alone.
  // The sealed rows all carry a valid tag, so only the plaintext check can reject them.
  std::vector<Row> rows = {
      {"wrong key", good, key_of(8)},
      {"27 bytes", good.substr(0, 27), key_},
      {"11 bytes", good.substr(0, 11), key_},
      {"empty file", "", key_},
      {"truncated by one", good.substr(0, good.size() - 1), key_},
      {"one byte appended", good + "x", key_},
      {"valid tag over an empty plaintext", seal("", key_), key_},
      {"plain JSON, another format", R"({"access_token":"a","refresh_token":null,"version":2})",
       key_},
      {"not JSON", seal("access", key_), key_},
      {"missing access_token", seal(R"({"refresh_token":"r"})", key_), key_},
      {"access_token null", seal(R"({"access_token":null})", key_), key_},
      {"wrong type", seal(R"({"access_token":5})", key_), key_},
      {"key given twice", seal(R"({"access_token":"a","access_token":"b"})", key_), key_},
      {"empty object (a failed serialization)", seal("{}", key_), key_},
  };
  // Each byte of the good image gets its low bit flipped in turn, and every variant must fail
  // authentication.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    // Bytes 0–11 are labelled nonce and the last 16 are labelled tag. For example, the 79-byte
    // image of {"access","refresh"} has bytes 63–78 as the tag, because 63 + 16 ≥ 79, while byte
    // 62 is still ciphertext.
    const char* part = i < 12 ? "nonce" : (i + 16 >= good.size() ? "tag" : "ciphertext");
    rows.push_back(
        {std::string("flipped bit in ") + part + " byte " + std::to_string(i), flipped, key_});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row overwrites the same path, so no row depends on what the previous row left behind.
    write_bytes(path_, row.bytes);
    // A damaged file reads as nullopt rather than as an error, so a caller sees it exactly as it
    // would see no file at all.
    EXPECT_EQ(secret_file::read_tokens(path_, row.key), std::nullopt);
  }
  // A path that does not exist also reads as nullopt.
  EXPECT_EQ(secret_file::read_tokens(dir_ / "missing.enc", key_), std::nullopt);
}

// These are the plaintexts the reader accepts: a refresh token that is absent or null, and unknown
// keys whose values may be of any JSON type.
TEST_F(SecretFileTest, ReadsTheAcceptedPlaintexts) {
  struct Row {
    const char* name;
    const char* plain;
    StoredTokens tokens;
  };
  const Row rows[] = {
      {"no refresh token", R"({"access_token":"a"})", {"a", std::nullopt}},
      {"null refresh token", R"({"access_token":"a","refresh_token":null})", {"a", std::nullopt}},
      {"extra key",
       R"({"expires_in":[1,{"x":2}],"access_token":"a","refresh_token":"r"})",
       {"a", "r"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each plaintext is sealed with the fixture's key, so only the JSON handling is under test
    // here.
    write_bytes(path_, seal(row.plain, key_));
    EXPECT_EQ(secret_file::read_tokens(path_, key_), row.tokens);
  }
}

// A stale, world-writable tokens.tmp and a umask of 0 must still leave the target at mode 0600.
// The check masks off everything but the permission bits.
TEST_F(SecretFileTest, WritesModeSixHundredWhateverTheUmask) {
  write_bytes(dir_ / "tokens.tmp", "stale");
  fs::permissions(dir_ / "tokens.tmp", fs::perms::all);
  const mode_t old_mask = ::umask(0);
  // The umask is restored on the next line, before any assertion runs, so a failing ASSERT cannot
  // leave the process with a mask of 0.
  const Status written = secret_file::write_tokens(path_, key_, {"a", "r"});
  ::umask(old_mask);
  ASSERT_TRUE(written.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretFileTest, AnInterruptedWriteLeavesTheOldFile) {
  ASSERT_TRUE(secret_file::write_tokens(path_, key_, {"old", "r"}).ok());
  // A crash between the sync and the rename leaves tokens.tmp beside the intact file.
  write_bytes(dir_ / "tokens.tmp", seal(R"({"access_token":"new"})", key_));
  // A stray tokens.tmp beside the target is not read; the target still yields the old tokens.
  EXPECT_EQ(secret_file::read_tokens(path_, key_), (StoredTokens{"old", "r"}));
  // A later write replaces the stray temporary file and succeeds.
  ASSERT_TRUE(secret_file::write_tokens(path_, key_, {"newer", "r"}).ok());
  EXPECT_EQ(secret_file::read_tokens(path_, key_), (StoredTokens{"newer", "r"}));
}

TEST_F(SecretFileTest, FailedStepsAreReportedAndKeepTheTarget) {
  // The rename fails when the target is a non-empty folder: the temporary file stays.
  fs::create_directories(path_ / "inside");
  // A non-empty directory at the target path makes the final rename fail after the temporary file
  // has been written.
  const Status renamed = secret_file::write_tokens(path_, key_, {"a", "r"});
  ASSERT_FALSE(renamed.ok());
  // Comparing `rfind(prefix, 0)` with 0 checks that the message starts with "IO error: ".
  EXPECT_EQ(renamed.error().message().rfind("IO error: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(path_));
  // The failed rename leaves both the directory and the temporary file where they were.
  EXPECT_TRUE(fs::exists(dir_ / "tokens.tmp"));

  const Status no_folder =
      secret_file::write_tokens(dir_ / "missing" / "tokens.enc", key_, {"a", "r"});
  ASSERT_FALSE(no_folder.ok());
  // A missing parent folder is reported as an IO AppError that carries ENOENT in the generic
  // category.
  EXPECT_EQ(no_folder.error(), AppError::io(std::error_code(ENOENT, std::generic_category())));
}

}  // namespace
}  // namespace mk::auth

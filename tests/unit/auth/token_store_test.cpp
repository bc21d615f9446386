// The token store over a scripted credential-store entry; the real Secret Service is covered by
// tests/integration/secret_store.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "support/fake_keyring.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mk::auth {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Flush waits for background persistence, so this bound is kept generous to keep slow machines
// from failing it.
constexpr auto kFlush = seconds(10);

class TokenStoreTest : public ::testing::Test {
 protected:
  // Releasing any hang lets background work that is blocked on the fake keyring finish before the
  // store and the folder go away.
  void TearDown() override { keyring_->release(); }

  // Keyring calls time out after 2 s by default. Tests that simulate a silent service pass 100 ms
  // to keep the run short.
  std::unique_ptr<TokenStore> open(milliseconds timeout = milliseconds(2000)) {
    // Every store in a test shares one fake keyring, so a reopened store finds the key that an
    // earlier store wrote.
    return std::make_unique<TokenStore>(path(), TokenStoreOptions{keyring_, timeout});
  }
  fs::path path() const { return dir_ / "tokens.enc"; }

  mk::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<testing::FakeKeyring> keyring_ = std::make_shared<testing::FakeKeyring>();
  testing::LogCapture log_;
};

TEST_F(TokenStoreTest, FirstRunCreatesAKeyAndARestartRestoresTheTokens) {
  auto store = open();
  EXPECT_FALSE(store->has_tokens());
  EXPECT_FALSE(store->key_lookup_pending());
  EXPECT_FALSE(store->needs_startup_retry());
  EXPECT_EQ(keyring_->writes(), 0);  // construction never creates a key

  store->set_tokens("at-1", "rt-1");
  ASSERT_TRUE(store->flush(kFlush));
  // The first save generates the key and stores it in the keyring as 32 bytes.
  ASSERT_TRUE(keyring_->secret());
  EXPECT_EQ(keyring_->secret()->size(), 32u);
  EXPECT_TRUE(fs::exists(path()));

  store.reset();
  // Reopening reads the key and the file back. Writes stays at 1, which shows the restart reused
  // the key instead of making a new one.
  auto restarted = open();
  EXPECT_EQ(restarted->get_access_token(), "at-1");
  EXPECT_EQ(restarted->get_refresh_token(), "rt-1");
  EXPECT_EQ(keyring_->writes(), 1);
}

TEST_F(TokenStoreTest, WithoutARefreshTokenTheStoredOneStays) {
  auto store = open();
  store->set_tokens("at-1", "rt-1");
  // Passing nullopt keeps the stored refresh token, both in memory and in the file written at
  // flush.
  store->set_tokens("at-2", std::nullopt);
  ASSERT_TRUE(store->flush(kFlush));
  EXPECT_EQ(store->get_refresh_token(), "rt-1");
  store.reset();
  EXPECT_EQ(open()->get_refresh_token(), "rt-1");
}

TEST_F(TokenStoreTest, SilentSecretServiceKeepsTokensInMemoryOnly) {
  keyring_->hang();
  // With the keyring hanging, the lookup at construction times out after 100 ms and stays pending.
  auto store = open(milliseconds(100));
  EXPECT_TRUE(store->key_lookup_pending());
  store->set_tokens("at-1", "rt-1");
  // Flush still succeeds: the tokens live in memory, but without a key no file is written.
  ASSERT_TRUE(store->flush(kFlush));
  EXPECT_EQ(store->get_access_token(), "at-1");
  EXPECT_FALSE(fs::exists(path()));
  // At least two timeouts are expected, while the memory-only warning must appear exactly once.
  EXPECT_GE(
      log_.count_containing("Keyring operation timed out — secret service may be unavailable"), 2u);
  EXPECT_EQ(log_.count_containing("No encryption key available — tokens kept in memory only"), 1u);
}

TEST_F(TokenStoreTest, SetTokensNeverWaitsOnTheSecretService) {
  auto store = open();
  // With no secret present, the save has to create a key, and that creation blocks on the hanging
  // keyring in the background.
  keyring_->set_secret(std::nullopt);
  keyring_->hang();
  store->set_tokens("at-1",
                    "rt-1");  // the persist thread now waits on the store, this one does not
  EXPECT_EQ(store->get_access_token(), "at-1");
  // Clearing while the save is blocked must win, so that once the keyring answers, no file is
  // written.
  store->clear();
  EXPECT_FALSE(store->has_tokens());
  keyring_->release();
  ASSERT_TRUE(store->flush(kFlush));
  EXPECT_FALSE(fs::exists(path()));  // signed out before the write could happen
}

TEST_F(TokenStoreTest, RetryLoadsOnceTheSecretServiceAnswers) {
  {
    auto store = open();
    store->set_tokens("at-1", "rt-1");
    ASSERT_TRUE(store->flush(kFlush));
  }
  keyring_->hang();
  // The token file exists but its key cannot be read, so the store starts empty and flags a retry.
  auto store = open(milliseconds(100));
  EXPECT_FALSE(store->has_tokens());
  EXPECT_TRUE(store->needs_startup_retry());
  // A retry while the keyring is still silent returns false and leaves the retry flag set.
  EXPECT_FALSE(store->retry_startup_load());  // still silent
  EXPECT_TRUE(store->needs_startup_retry());
  keyring_->release();
  // Once the keyring answers, the retry loads the file and clears the flag.
  EXPECT_TRUE(store->retry_startup_load());
  EXPECT_EQ(store->get_refresh_token(), "rt-1");
  EXPECT_FALSE(store->needs_startup_retry());

  // Silent again, but no token file: nothing to retry for.
  fs::remove(path());
  keyring_->hang();
  auto empty = open(milliseconds(100));
  // The lookup is pending, yet without a file there is nothing to retry for, so no retry is
  // flagged.
  EXPECT_TRUE(empty->key_lookup_pending());
  EXPECT_FALSE(empty->needs_startup_retry());
}

TEST_F(TokenStoreTest, ReadErrorCountsAsUnavailable) {
  // A D-Bus error while reading is handled like a timeout: the lookup stays pending and the error
  // is logged once.
  keyring_->set_read_error("org.freedesktop.DBus.Error.ServiceUnknown");
  auto store = open();
  EXPECT_TRUE(store->key_lookup_pending());
  EXPECT_EQ(log_.count_containing(
                "Keyring error reading enc_key: org.freedesktop.DBus.Error.ServiceUnknown"),
            1u);
}

TEST_F(TokenStoreTest, WrongLengthSecretIsReplaced) {
  // A 16-byte secret is rejected as having the wrong length. The lookup is not left pending, and
  // the first save replaces the secret with 32 bytes.
  keyring_->set_secret(std::vector<std::uint8_t>(16, 1));
  auto store = open();
  EXPECT_FALSE(store->has_tokens());
  EXPECT_FALSE(store->key_lookup_pending());
  EXPECT_EQ(log_.count_containing("Keychain enc_key has wrong length — will be regenerated"), 1u);
  store->set_tokens("at-1", "rt-1");
  ASSERT_TRUE(store->flush(kFlush));
  EXPECT_EQ(keyring_->secret()->size(), 32u);
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(TokenStoreTest, KeyTheSecretServiceDidNotTakeIsNeverUsed) {
  struct Row {
    const char* name;
    bool hang;
    const char* warning;
  };
  // These are the two ways the keyring can refuse a new key: it hangs until the timeout, or it
  // returns an error.
  const Row rows[] = {
      {"store times out", true,
       "Keyring timed out storing encryption key — tokens kept in memory only"},
      {"store fails", false,
       "Failed to store encryption key in keyring: locked collection — tokens kept in memory only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a clean log, an answering keyring with no secret, and either a write
    // error or none.
    log_.clear();
    keyring_->release();
    keyring_->set_secret(std::nullopt);
    keyring_->set_write_error(row.hang ? std::nullopt
                                       : std::optional<std::string>("locked collection"));
    auto store = open(milliseconds(100));
    // Only writes hang, so the lookup at construction still answers and only storing the new key
    // times out.
    if (row.hang) keyring_->hang_writes();
    store->set_tokens("at-1", "rt-1");
    ASSERT_TRUE(store->flush(kFlush));
    // There is no file and no key, so a key the keyring did not accept is never used to encrypt.
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(store->has_key());
    EXPECT_EQ(store->get_access_token(), "at-1");
    EXPECT_EQ(log_.count_containing(row.warning), 1u);

    // The next save tries again and, once the key is accepted, writes the file.
    keyring_->release();
    // The next save creates a key again; this time the keyring accepts it and the file is written.
    keyring_->set_write_error(std::nullopt);
    store->set_tokens("at-2", std::nullopt);
    ASSERT_TRUE(store->flush(kFlush));
    EXPECT_TRUE(fs::exists(path()));
    store.reset();
    // Reopening reads "at-2", so the key that was accepted is the one the file was encrypted with.
    EXPECT_EQ(open()->get_access_token(), "at-2");
    // The file is removed so the next row starts without one.
    fs::remove(path());
  }
}

TEST_F(TokenStoreTest, ConcurrentSavesCreateOneKey) {
  auto store = open();
  // The first key write hangs while eight threads save at the same time.
  keyring_->hang_writes();
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&, i] { store->set_tokens("at-" + std::to_string(i), "rt"); });
  }
  for (auto& t : savers) t.join();
  // The test waits until one keyring write has started before releasing, so the remaining saves
  // queue behind it.
  ASSERT_TRUE(keyring_->wait_writes(1));
  keyring_->release();
  ASSERT_TRUE(store->flush(kFlush));
  // Exactly one key is created despite the eight concurrent saves.
  EXPECT_EQ(keyring_->writes(), 1);
  // Whichever save landed last is held in memory, and a restart reads the same token back from the
  // file.
  const auto last = store->get_access_token();
  store.reset();
  EXPECT_EQ(open()->get_access_token(), last);
}

TEST_F(TokenStoreTest, ClearDeletesTheFileAndKeepsTheKey) {
  auto store = open();
  // Clearing when no file exists yet is no error.
  store->clear();  // no file yet: fine
  store->set_tokens("at-1", "rt-1");
  ASSERT_TRUE(store->flush(kFlush));
  store->clear();
  EXPECT_FALSE(store->has_tokens());
  EXPECT_FALSE(store->get_refresh_token());
  EXPECT_FALSE(fs::exists(path()));
  store->set_tokens("at-2", "rt-2");
  ASSERT_TRUE(store->flush(kFlush));
  EXPECT_TRUE(fs::exists(path()));
  // Clear deletes only the file; the key stays in the keyring and is reused.
  EXPECT_EQ(keyring_->writes(), 1);  // the same key
}

TEST_F(TokenStoreTest, FileOfAnotherKeyIsIgnoredThenOverwritten) {
  // The file is written under a key that differs from the keyring secret below.
  ASSERT_TRUE(secret_file::write_tokens(path(), TokenKey{}, {"foreign", "rt"}).ok());
  keyring_->set_secret(std::vector<std::uint8_t>(32, 9));
  auto store = open();
  EXPECT_FALSE(store->has_tokens());
  // The unreadable file is ignored without logging anything.
  EXPECT_EQ(log_.records().size(), 0u);
  store->set_tokens("at-1", "rt-1");
  ASSERT_TRUE(store->flush(kFlush));
  TokenKey key;
  key.fill(9);
  // The save rewrites the file under the keyring's key, whose bytes are all 9.
  EXPECT_EQ(secret_file::read_tokens(path(), key), (StoredTokens{"at-1", "rt-1"}));
}

TEST(TokenStoreInMemory, KeepsTokensWithoutFileOrSecretService) {
  // A default-constructed store has neither a file nor a keyring, so everything stays in memory
  // and flush succeeds within 10 ms.
  TokenStore store;
  store.set_tokens("at", "rt");
  EXPECT_TRUE(store.has_tokens());
  EXPECT_TRUE(store.flush(milliseconds(10)));
  store.clear();
  EXPECT_FALSE(store.has_tokens());
  EXPECT_FALSE(store.needs_startup_retry());
}

}  // namespace
}  // namespace mk::auth

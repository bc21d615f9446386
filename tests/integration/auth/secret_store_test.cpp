// The token store against a real Secret Service: gnome-keyring-daemon on a private D-Bus session
// bus, started once for this test program. A stopped daemon (SIGSTOP) stands for a secret service
// that never answers.
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "core/logging.hpp"
#include "support/dbus_session.hpp"
#include "support/log_capture.hpp"

namespace mk::auth {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// One bus and one keyring daemon for the whole program: libsecret keeps its connection to the
// first bus it meets.
class SecretServiceEnvironment : public ::testing::Environment {
 public:
  // Problems are recorded in skip_reason_ or error_ rather than asserted here, because an
  // environment cannot skip tests; each test's SetUp turns a missing program into a skip and a
  // failed start into a failure.
  void SetUp() override {
    if (auto missing = testing::missing_programs({"dbus-daemon", "gnome-keyring-daemon"})) {
      skip_reason_ = *missing;
      return;
    }
    // The process id in the name keeps concurrent test programs apart, and remove_all clears what
    // an earlier run with the same pid left behind.
    dir_ = fs::temp_directory_path() / ("mk-secret-store-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    bus_ = std::make_unique<testing::DbusSession>();
    if (!bus_->ok()) {
      error_ = "D-Bus session: " + bus_->error();
      return;
    }
    bus_->export_address();
    keyring_ = std::make_unique<testing::GnomeKeyring>(*bus_, dir_ / "home");
    if (!keyring_->ok()) error_ = "gnome-keyring-daemon: " + keyring_->error();
  }
  // The keyring goes before the bus it runs on, and the error_code overload keeps a failed removal
  // from throwing during teardown.
  void TearDown() override {
    keyring_.reset();
    bus_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Set during static initialisation from the registration below; gtest owns the object, and the
  // tests read its fields only through this pointer.
  static SecretServiceEnvironment* instance;
  std::string skip_reason_;
  std::string error_;
  fs::path dir_;
  std::unique_ptr<testing::DbusSession> bus_;
  std::unique_ptr<testing::GnomeKeyring> keyring_;
};

SecretServiceEnvironment* SecretServiceEnvironment::instance =
    static_cast<SecretServiceEnvironment*>(
        ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment));

// The entry the token store uses, read and written straight through libsecret.
const SecretSchema* entry_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups match on the service and username attributes
  // alone, not on the schema name; the entry with a null name ends the attribute list.
  static const SecretSchema kSchema = {"ru.mirekoda.recorder.Secret",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &kSchema;
}

// Gives nullopt both when no item exists and when the lookup fails, so the tests cannot tell the
// two apart; the error is cleared either way.
std::optional<std::vector<std::uint8_t>> entry_secret() {
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(entry_schema(), nullptr, &error, "service",
                                         kKeyringService, "username", kKeyringUser, nullptr);
  g_clear_error(&error);
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the SecretValue, so they are copied before it is released.
  std::vector<std::uint8_t> out(bytes, bytes + length);
  secret_value_unref(value);
  return out;
}

void set_entry_secret(const std::vector<std::uint8_t>& secret) {
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                       static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* error = nullptr;
  // Stores the raw bytes in the default collection under the label "test", matched by the same two
  // attributes the store looks up.
  secret_password_store_binary_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, "test", value,
                                    nullptr, &error, "service", kKeyringService, "username",
                                    kKeyringUser, nullptr);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

// Errors are dropped: clearing an entry that is not there is the usual case.
void clear_entry() {
  GError* error = nullptr;
  secret_password_clear_sync(entry_schema(), nullptr, &error, "service", kKeyringService,
                             "username", kKeyringUser, nullptr);
  g_clear_error(&error);
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* env = SecretServiceEnvironment::instance;
    if (!env->skip_reason_.empty()) GTEST_SKIP() << env->skip_reason_;
    ASSERT_TRUE(env->error_.empty()) << env->error_;
    // Each test starts with no key in the keyring, and the counter gives each one its own
    // directory, so neither a key nor a token file carries over from an earlier test.
    clear_entry();
    static std::atomic<int> n{0};
    dir_ = env->dir_ / ("case-" + std::to_string(n++));
    fs::create_directories(dir_);
    log_.clear();  // only what the test itself makes
  }
  void TearDown() override {
    // Resuming here keeps a test that failed while the daemon was paused from leaving it stopped
    // for every later test.
    if (auto* env = SecretServiceEnvironment::instance; env->keyring_) env->keyring_->resume();
  }

  fs::path path() const { return dir_ / "tokens.enc"; }
  std::size_t logged(std::string_view text) const { return log_.count_exact(text); }
  testing::GnomeKeyring& keyring() { return *SecretServiceEnvironment::instance->keyring_; }

  fs::path dir_;
  mk::testing::LogCapture log_;
};

TEST_F(SecretStoreTest, FirstRunCreatesTheKeyAndARestartRestoresTheTokens) {
  auto store = std::make_unique<TokenStore>(path());
  EXPECT_FALSE(store->has_tokens());
  EXPECT_FALSE(store->key_lookup_pending());
  EXPECT_FALSE(entry_secret());  // construction never creates a key

  store->set_tokens("at-1", "rt-1");
  ASSERT_TRUE(store->flush(seconds(20)));
  const auto secret = entry_secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);  // raw bytes, not text
  EXPECT_TRUE(fs::exists(path()));
  TokenKey key;
  // Decrypting the file with the key read straight from the keyring shows that the file was
  // written with that very key.
  std::copy(secret->begin(), secret->end(), key.begin());
  EXPECT_EQ(secret_file::read_tokens(path(), key), (StoredTokens{"at-1", "rt-1"}));

  store.reset();
  TokenStore restarted(path());
  EXPECT_EQ(restarted.get_access_token(), "at-1");
  EXPECT_EQ(restarted.get_refresh_token(), "rt-1");
  // A restarted store reuses the existing key rather than making a new one.
  EXPECT_EQ(entry_secret(), secret);
}

TEST_F(SecretStoreTest, WrongLengthSecretIsRegenerated) {
  // A 16-byte secret is rejected on load; after a flush a new 32-byte key takes its place and the
  // token file is written.
  set_entry_secret(std::vector<std::uint8_t>(16, 0xAB));
  TokenStore store(path());
  EXPECT_FALSE(store.has_tokens());
  EXPECT_FALSE(store.key_lookup_pending());
  EXPECT_EQ(logged("Keychain enc_key has wrong length — will be regenerated"), 1u);
  store.set_tokens("at-1", "rt-1");
  ASSERT_TRUE(store.flush(seconds(20)));
  ASSERT_TRUE(entry_secret());
  EXPECT_EQ(entry_secret()->size(), 32u);
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(SecretStoreTest, StoppedServiceTimesOutAndTheRetryRestoresTheTokens) {
  {
    TokenStore first(path());
    first.set_tokens("at-1", "rt-1");
    ASSERT_TRUE(first.flush(seconds(20)));
  }
  keyring().pause();
  // needs_startup_retry holds here because the token file written by `first` is waiting for a key
  // that could not be read.
  TokenStore store(path());  // gives up on the key after 3 s
  EXPECT_TRUE(store.key_lookup_pending());
  EXPECT_FALSE(store.has_tokens());
  EXPECT_TRUE(store.needs_startup_retry());
  EXPECT_EQ(logged("Keyring operation timed out — secret service may be unavailable"), 1u);

  keyring().resume();
  // With the daemon answering again, the retry reads the key and decrypts the existing file.
  EXPECT_TRUE(store.retry_startup_load());
  EXPECT_EQ(store.get_refresh_token(), "rt-1");
  EXPECT_FALSE(store.needs_startup_retry());
}

TEST_F(SecretStoreTest, StoppedServiceKeepsNewTokensInMemoryOnly) {
  keyring().pause();
  TokenStore store(path());
  EXPECT_TRUE(store.key_lookup_pending());
  EXPECT_FALSE(store.needs_startup_retry());  // no token file: nothing to retry for
  store.set_tokens("at-1", "rt-1");
  // flush still succeeds with no key; the tokens stay readable in memory, but no file is written.
  ASSERT_TRUE(store.flush(seconds(20)));
  EXPECT_EQ(store.get_access_token(), "at-1");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(logged("No encryption key available — tokens kept in memory only"), 1u);
  keyring().resume();
  EXPECT_FALSE(entry_secret());  // no key was made behind the silent service
}

}  // namespace
}  // namespace mk::auth

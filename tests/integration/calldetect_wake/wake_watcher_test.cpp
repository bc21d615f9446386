// The resume watcher against a private bus that stands in for the system bus, with
// python3-dbusmock's logind template as the login manager. The bus daemon listens on a fixed
// socket, so it can be killed and started again at the same address.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calldetect/watchers.hpp"
#include "support/dbus_session.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mk::calldetect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kEventLimit = 60s;  // only a hung listener or daemon takes this long
constexpr const char* kPython = "/usr/bin/python3";

// A child process, killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { kill(); }

  bool running() const { return pid_ > 0; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A connection of the test's own to the private bus, for sync calls only.
class TestConnection {
 public:
  explicit TestConnection(const std::string& address) {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (conn_ == nullptr && std::chrono::steady_clock::now() < deadline) {
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (conn_ == nullptr) std::this_thread::sleep_for(20ms);  // the daemon is not up yet
    }
  }
  ~TestConnection() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool ok() const { return conn_ != nullptr; }
  GDBusConnection* get() const { return conn_; }

  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args) const {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, dest, path, iface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 30'000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  std::optional<std::string> owner(const char* name) const {
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        30'000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(reply);
    return out;
  }

  std::vector<std::string> unique_names() const {
    std::vector<std::string> out;
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr);
    if (reply == nullptr) return out;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] == ':') out.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

// The stand-in system bus and its login manager.
class PrivateSystemBus {
 public:
  PrivateSystemBus() : socket_(dir_.path() / "system_bus_socket") {
    std::ofstream(dir_.path() / "bus.conf")
        << testing::private_bus_config("unix:path=" + socket_.string());
  }

  // No guid in it: a restarted daemon has a new one and must still be accepted.
  std::string address() const { return "unix:path=" + socket_.string(); }

  // Starts the daemon and the login manager and waits until "org.freedesktop.login1" is owned.
  void start() {
    fs::remove(socket_);
    daemon_ = Child({"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(),
                     "--nofork", "--nopidfile"},
                    {});
    conn_ = std::make_unique<TestConnection>(address());
    ASSERT_TRUE(conn_->ok()) << "the private bus did not come up";
    mock_ = Child({kPython, "-m", "dbusmock", "--template", "logind"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address()});
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!conn_->owner("org.freedesktop.login1")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "dbusmock did not take its name";
      std::this_thread::sleep_for(20ms);  // polling for the mock's start, not timing it
    }
  }
  void kill() {
    conn_.reset();
    mock_.kill();
    daemon_.kill();
  }

  const TestConnection& conn() const { return *conn_; }
  std::string login1_owner() const { return conn_->owner("org.freedesktop.login1").value_or(""); }

  // The login manager announces PrepareForSleep with `signature` and `args`.
  void emit(const char* signature, GVariant* arg) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", arg);
    GVariant* reply = conn_->call("org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.DBus.Mock", "EmitSignal",
                                  g_variant_new("(sssav)", "org.freedesktop.login1.Manager",
                                                "PrepareForSleep", signature, &args));
    if (reply != nullptr) g_variant_unref(reply);
  }
  void prepare_for_sleep(bool sleeping) { emit("b", g_variant_new_boolean(sleeping)); }

 private:
  mk::testing::TempDir dir_;
  fs::path socket_;
  Child daemon_;
  Child mock_;
  std::unique_ptr<TestConnection> conn_;
};

class WakeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = mk::testing::missing_programs({"dbus-daemon"})) GTEST_SKIP() << *missing;
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  }

  // Starts the watcher and waits until it follows the login manager's current owner.
  void start_following() {
    ASSERT_TRUE(watcher_->start(signals_).ok());
    ASSERT_TRUE(logs_.wait_for(logging::Level::Info,
                               "calldetect: login1 wake listener follows " + bus_.login1_owner(),
                               kEventLimit));
  }

  bool next_wake() { return signals_.recv_for(kEventLimit).value == RawSignal(Wake{}); }
  // Stops the watcher (its thread has handled everything it received) and counts what it sent
  // beyond what the test took already.
  std::size_t stop_and_count_rest() {
    watcher_->stop();
    std::size_t n = 0;
    while (signals_.try_recv()) ++n;
    return n;
  }

  mk::testing::LogCapture logs_;
  PrivateSystemBus bus_;
  SignalSender signals_;
  std::unique_ptr<WakeWatcher> watcher_ = make_linux_wake_watcher(bus_.address());
};

TEST_F(WakeWatcherTest, OneWakePerResumeAndNoneForTheSleep) {
  ASSERT_NO_FATAL_FAILURE(bus_.start());
  ASSERT_NO_FATAL_FAILURE(start_following());

  bus_.prepare_for_sleep(true);
  bus_.prepare_for_sleep(false);
  EXPECT_TRUE(next_wake());
  bus_.prepare_for_sleep(true);
  bus_.prepare_for_sleep(false);
  EXPECT_TRUE(next_wake());
  // Signals are handled in order: the second Wake came after the second sleep was seen.
  EXPECT_EQ(stop_and_count_rest(), 0u);

  // Stopped: a later resume reaches nobody, and a second stop is harmless.
  bus_.prepare_for_sleep(false);
  watcher_->stop();
  EXPECT_FALSE(signals_.try_recv());
  EXPECT_EQ(logs_.count_containing("login1 wake listener stopped"), 0u);
}

TEST_F(WakeWatcherTest, IgnoresForgedSendersAndWrongBodies) {
  ASSERT_NO_FATAL_FAILURE(bus_.start());
  ASSERT_NO_FATAL_FAILURE(start_following());

  // Another connection sends PrepareForSleep(false): broadcast, and straight to every peer. (GLib
  // releases with the well-known-sender fix drop the direct ones too; the watcher does not rely
  // on that.)
  const std::string mock = bus_.login1_owner();
  GDBusConnection* forger = bus_.conn().get();
  const char* own = g_dbus_connection_get_unique_name(forger);
  std::vector<std::string> targets{""};
  for (const auto& name : bus_.conn().unique_names()) {
    if (name != mock && name != own) targets.push_back(name);
  }
  ASSERT_GE(targets.size(), 2u) << "the watcher's connection is not on the bus";
  for (const auto& target : targets) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        forger, target.empty() ? nullptr : target.c_str(), "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr));
  }
  ASSERT_TRUE(g_dbus_connection_flush_sync(forger, nullptr, nullptr));

  // The login manager itself, with bodies that are not one boolean.
  bus_.emit("s", g_variant_new_string("false"));
  bus_.emit("i", g_variant_new_int32(0));
  // And then a real resume: it is the only Wake, and the listener went on after the bad ones.
  bus_.prepare_for_sleep(false);
  EXPECT_TRUE(next_wake());
  EXPECT_EQ(stop_and_count_rest(), 0u);
  EXPECT_EQ(logs_.count_containing("calldetect: PrepareForSleep with body"), 2u);
}

TEST_F(WakeWatcherTest, ReconnectsAfterTheBusDaemonRestarts) {
  ASSERT_NO_FATAL_FAILURE(bus_.start());
  ASSERT_NO_FATAL_FAILURE(start_following());

  bus_.kill();
  ASSERT_TRUE(logs_.wait_for(logging::Level::Info, "calldetect: login1 wake listener lost the bus",
                             kEventLimit));
  logs_.clear();
  ASSERT_NO_FATAL_FAILURE(bus_.start());
  ASSERT_TRUE(logs_.wait_for(logging::Level::Info, "calldetect: login1 wake listener reconnected",
                             kEventLimit));
  ASSERT_TRUE(logs_.wait_for(logging::Level::Info,
                             "calldetect: login1 wake listener follows " + bus_.login1_owner(),
                             kEventLimit));
  bus_.prepare_for_sleep(true);
  bus_.prepare_for_sleep(false);
  EXPECT_TRUE(next_wake());
  EXPECT_EQ(stop_and_count_rest(), 0u);
  EXPECT_EQ(logs_.count_containing("login1 wake listener stopped"), 0u);
}

TEST_F(WakeWatcherTest, NoBusWarnsOnceAndKeepsTrying) {
  ASSERT_TRUE(watcher_->start(signals_).ok());
  ASSERT_TRUE(logs_.wait_for(logging::Level::Warn,
                             "calldetect: login1 wake listener stopped: ", kEventLimit));
  // The bus comes up later: the quiet retries find it.
  ASSERT_NO_FATAL_FAILURE(bus_.start());
  ASSERT_TRUE(logs_.wait_for(logging::Level::Info,
                             "calldetect: login1 wake listener follows " + bus_.login1_owner(),
                             kEventLimit));
  EXPECT_EQ(logs_.count_containing("login1 wake listener stopped"), 1u);
  bus_.prepare_for_sleep(false);
  EXPECT_TRUE(next_wake());
  watcher_->stop();
}

TEST_F(WakeWatcherTest, StopWithoutABusIsHarmless) {
  ASSERT_TRUE(watcher_->start(signals_).ok());
  ASSERT_TRUE(logs_.wait_for(logging::Level::Warn,
                             "calldetect: login1 wake listener stopped: ", kEventLimit));
  watcher_->stop();
  watcher_->stop();
  EXPECT_EQ(logs_.count_containing("login1 wake listener stopped"), 1u);
  EXPECT_FALSE(signals_.try_recv());
  // Stopping a watcher that never started does nothing either.
  make_linux_wake_watcher(bus_.address())->stop();
}

}  // namespace
}  // namespace mk::calldetect

// The updater's requests against a loopback server: the redirects it follows and those it
// refuses, the download's progress, the install of a verified package over the installed
// program, cancellation.
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/http_listen.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signer.hpp"

namespace mk::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Loopback test server with a few routes: one redirect chain that leads to a signed manifest, two
// that the updater should refuse, and a package download that sits behind one more redirect.
class Server {
 public:
  // Every route is registered before the bind and the listening thread start, so no request can
  // arrive at a server with missing routes. The signature is computed once over the padded package
  // and captured by value into the manifest handler.
  explicit Server(const testing::UpdateSigner& signer) {
    // A real program, padded so that the download comes in many pieces.
    package_ = testing::read_text("/bin/true") + std::string(700 * 1024, '\0');
    const std::string signature = signer.sign(package_);
    // With the template "/u/{{target}}/{{arch}}/{{current_version}}" and target "linux", this
    // literal path is reached only when the updater fills the arch with x86_64. The 302 then leads
    // to the manifest.
    server_.Get("/u/linux/x86_64/0.13.0", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/manifest", 302);
    });
    // Leaves loopback for a plain-http address. The test expects it to be refused as "not https",
    // even though the updater was created with allow_loopback_http.
    server_.Get("/u/to-http/x86_64/0.13.0", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://example.com/manifest", 302);
    });
    // Redirects to itself, so the chain never ends on its own. The test expects the updater to
    // stop with "more than 5 redirects".
    server_.Get("/u/loop/x86_64/0.13.0", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/u/loop/x86_64/0.13.0", 307);
    });
    // Captures this and calls origin() when the request is served, after port_ has been set by the
    // bind. The manifest's url therefore carries the real port.
    server_.Get("/manifest", [this, signature](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"version", "0.14.0"},
                           {"notes", "notes"},
                           {"url", origin() + "/pkg/start"},
                           {"signature", signature}}
                          .dump(),
                      "application/json");
    });
    // An extra 307 hop, so the download itself has to follow a redirect before it gets the bytes.
    server_.Get("/pkg/start", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/pkg/good", 307);
    });
    server_.Get("/pkg/good", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    // Returns the port the system picked. origin() depends on it, so this must happen before any
    // request is made.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = mk::testing::listen_in_thread(server_);
  }
  // stop() has to come first. It makes the listening loop return, so the join cannot wait forever.
  ~Server() {
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& package() const { return package_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string package_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // signer_ is declared before server_, so it is fully built when server_'s constructor signs with
  // it. Swapping the field order would hand the server an unconstructed signer.
  UpdaterTest() : signer_(testing::UpdateSigner::generate()), server_(signer_) {}

  // Uses EXPECT rather than ASSERT because the helper returns a value. On failure it returns
  // nullptr, which the caller's ASSERT_TRUE(u) catches.
  std::unique_ptr<Updater> updater() {
    auto created = Updater::create(
        {.endpoints = {server_.origin() + "/u/{{target}}/{{arch}}/{{current_version}}"},
         .pubkey = signer_.public_key_text(),
         .current_version = "0.13.0",
         .allow_loopback_http = true});
    EXPECT_TRUE(created.ok()) << created.error().message();
    return created.ok() ? std::move(created).value() : nullptr;
  }

  testing::UpdateSigner signer_;
  Server server_;
  testing::TempDir dir_;
};

TEST_F(UpdaterTest, FollowsRedirectsToAllowedAddressesOnly) {
  auto u = updater();
  ASSERT_TRUE(u);
  // "linux" goes /u/linux/x86_64/0.13.0, then 302 to /manifest, which offers 0.14.0 against the
  // current 0.13.0.
  auto offer = u->check("linux", 30s);
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  ASSERT_TRUE(offer.value().has_value());
  EXPECT_EQ(offer.value()->version, "0.14.0");

  struct Row {
    const char* target;
    const char* error_contains;
  };
  const Row rows[] = {
      {"to-http", "network error: the address is not https: http://example.com/manifest"},
      {"loop", "network error: more than 5 redirects"},
  };
  // The same updater is reused for each refused target, so an earlier success does not affect
  // later refusals.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    auto refused = u->check(r.target, 30s);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find(r.error_contains), std::string::npos)
        << refused.error().message();
  }
}

TEST_F(UpdaterTest, DownloadsThroughARedirectWithProgressAndInstallsTheVerifiedProgram) {
  auto u = updater();
  ASSERT_TRUE(u);
  auto offer = u->check("linux", 30s);
  ASSERT_TRUE(offer.ok() && offer.value()) << (offer.ok() ? "no offer" : offer.error().message());
  // claim(0) yields an id. Claiming again with that id while it is held must fail.
  auto rid = u->claim(0);
  ASSERT_TRUE(rid.ok()) << rid.error().message();
  EXPECT_FALSE(u->claim(*rid).ok()) << "one download or install at a time";

  std::vector<Progress> steps;
  const auto updates = dir_ / "updates";
  Status downloaded =
      u->download(*rid, updates, 300s, [&](const Progress& p) { steps.push_back(p); });
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message();
  const auto size = static_cast<std::int64_t>(server_.package().size());
  // At least three steps are needed: Started, one or more Progress, and Finished. The 700 KiB of
  // padding makes several Progress pieces likely.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front().kind, Progress::Kind::Started);
  EXPECT_EQ(steps.front().content_length, size);
  EXPECT_EQ(steps.back().kind, Progress::Kind::Finished);
  std::int64_t sum = 0;
  // Skips the first and last steps. The chunk lengths of the Progress steps in between must add up
  // to exactly the package size.
  for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
    EXPECT_EQ(steps[i].kind, Progress::Kind::Progress);
    sum += steps[i].chunk_length;
  }
  EXPECT_EQ(sum, size);

  // Installed over the program that runs from a folder of its own, through a link to it as a
  // launcher might hold.
  const auto install_dir = dir_ / "opt";
  std::filesystem::create_directories(install_dir);
  const auto program = install_dir / "mirekoda-recorder";
  std::filesystem::copy_file("/bin/false", program);
  // install is given the link, not the program. The test expects the program the link resolves to
  // be replaced, while the link itself survives as a link.
  std::filesystem::create_symlink(program, dir_ / "launcher-link");
  Status installed = u->install(*rid, dir_ / "launcher-link");
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(testing::read_text(program), server_.package());
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "launcher-link"));
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits only. The installed program must end
  // up exactly 0755, whatever mode the copied file had.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The download is used up; nothing else is left beside the program.
  EXPECT_TRUE(std::filesystem::is_empty(updates));
  // Exactly one entry may remain in the install folder, so no temporary or backup file is left
  // next to the program.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_dir),
                          std::filesystem::directory_iterator()),
            1);
  // The downloaded package was consumed by the first install, so a second install with the same id
  // fails.
  EXPECT_FALSE(u->install(*rid, program).ok()) << "one download, one install";
  u->release(*rid);
  // Only after release does the id become claimable again.
  EXPECT_TRUE(u->claim(*rid).ok());
}

TEST_F(UpdaterTest, CancelledUpdaterMakesNoRequest) {
  auto u = updater();
  ASSERT_TRUE(u);
  // Cancelling before any call is enough: check fails with the cancellation message rather than a
  // network error.
  u->cancel();
  auto offer = u->check("linux", 30s);
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().message(), "the update was cancelled");
}

}  // namespace
}  // namespace mk::update

// The updater over real TLS: a local https server with a certificate the test makes and trusts
// through the client's test-only CA setting. A good package is installed as a runnable program; a
// package whose signature is not ours leaves nothing behind; an older or equal version is never
// offered; a server the system does not trust is refused.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/http_listen.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signer.hpp"
#include "update/updater.hpp"

// Declared for posix_spawn, so the spawned program gets the test's own environment.
extern char** environ;

namespace mk::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fsys = std::filesystem;

// A self-signed certificate for 127.0.0.1 and localhost, written as cert.pem and key.pem.
void make_certificate(const fsys::path& dir) {
  // A P-256 key. The unique_ptrs free the key and certificate on each throw below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("openssl: no key or certificate");
  // Version value 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour back to one day ahead, so small clock differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both this certificate, so the "hash" key identifier can be computed
  // from its own key.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("openssl: extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // X509_sign returns 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");
  // Each PEM writer returns 1 on success; any other result throws, naming the file.
  auto write = [](const fsys::path& p, auto fn) {
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(p.c_str(), "w"), fclose);
    if (!f || fn(f.get()) != 1) throw std::runtime_error("openssl: write " + p.string());
  };
  write(dir / "cert.pem", [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write(dir / "key.pem", [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The update server: the manifest it answers is set per test.
class HttpsServer {
 public:
  // make_certificate runs through the comma operator before SSLServer reads the two files; server_
  // is the first member to be initialized.
  explicit HttpsServer(const fsys::path& dir)
      : server_((make_certificate(dir), (dir / "cert.pem").c_str()), (dir / "key.pem").c_str()) {
    // A real program, padded so that the download comes in many pieces.
    package_ = testing::read_text("/bin/true") + std::string(300 * 1024, '\0');
    // This path is what the endpoint template yields for target linux, arch x86_64 and version
    // 0.13.0.
    server_.Get("/u/linux/x86_64/0.13.0", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on the server thread while offer writes from the test thread.
      std::lock_guard lock(mu_);
      res.set_content(manifest_.dump(), "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package_, "application/octet-stream");
    });
    if (!server_.is_valid()) throw std::runtime_error("the TLS server did not start");
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = mk::testing::listen_in_thread(server_);
  }
  ~HttpsServer() {
    // stop comes before join, so the listening thread can return.
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& package() const { return package_; }
  void offer(const std::string& version, const std::string& signature) {
    std::lock_guard lock(mu_);
    manifest_ = json{{"version", version},
                     {"notes", "notes"},
                     {"url", origin() + "/pkg"},
                     {"signature", signature}};
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::string package_;
  std::mutex mu_;
  json manifest_;  // guarded by mu_
};

class UpdaterHttpsTest : public ::testing::Test {
 protected:
  // Without trust_test_ca, ca_file stays unset and the self-signed certificate has no trusted
  // issuer.
  std::unique_ptr<Updater> updater(bool trust_test_ca = true) {
    Settings s{.endpoints = {server_.origin() + "/u/{{target}}/{{arch}}/{{current_version}}"},
               .pubkey = signer_.public_key_text(),
               .current_version = "0.13.0"};
    if (trust_test_ca) s.ca_file = (dir_.path() / "cert.pem").string();
    auto created = Updater::create(std::move(s));
    EXPECT_TRUE(created.ok()) << created.error().message();
    // Returns nullptr on failure; callers check it with ASSERT_TRUE(u).
    return created.ok() ? std::move(created).value() : nullptr;
  }

  // Files under the updates folder that anyone may execute.
  std::vector<fsys::path> executables() const {
    std::vector<fsys::path> out;
    std::error_code ec;
    for (const auto& e : fsys::recursive_directory_iterator(updates_, ec)) {
      if (e.is_regular_file() &&
          (e.status().permissions() & (fsys::perms::owner_exec | fsys::perms::group_exec |
                                       fsys::perms::others_exec)) != fsys::perms::none) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // dir_ is declared first, so it exists when updates_ and server_ use its path, and it is
  // destroyed last, after the server has stopped.
  testing::TempDir dir_;
  fsys::path updates_ = dir_.path() / "updates";
  testing::UpdateSigner signer_ = testing::UpdateSigner::generate();
  HttpsServer server_{dir_.path()};
};

// The full path: check, then claim, download, install and release. The id from claim is passed to
// the later steps.
TEST_F(UpdaterHttpsTest, InstallsAGoodPackageOverTheProgramAsARunnableProgram) {
  server_.offer("0.14.0", signer_.sign(server_.package()));
  auto u = updater();
  ASSERT_TRUE(u);
  auto offer = u->check("linux", 30s);
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  ASSERT_TRUE(offer.value().has_value());
  EXPECT_EQ(offer.value()->version, "0.14.0");
  auto rid = u->claim(0);
  ASSERT_TRUE(rid.ok());
  Status downloaded = u->download(*rid, updates_, 300s, nullptr);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message();
  // The downloaded package carries no execute bit until it is installed.
  EXPECT_TRUE(executables().empty()) << "nothing is executable before the install";
  const fsys::path program = dir_.path() / "mirekoda-recorder";
  // A copy of /bin/false stands for the current program. After the install, an exit status of 0
  // proves the file was replaced, since /bin/false exits 1.
  fsys::copy_file("/bin/false", program);
  Status installed = u->install(*rid, program);
  // Released before the assertion, so a failed install does not leave the claim held.
  u->release(*rid);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(testing::read_text(program), server_.package());
  EXPECT_TRUE(executables().empty()) << "the updates folder keeps no program";

  // The installed file is what the next start runs: started directly, never through a shell.
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UpdaterHttpsTest, RefusesAPackageSignedByAnotherKeyAndLeavesNothing) {
  const auto stranger = testing::UpdateSigner::generate();
  // The package is signed with a key the updater does not hold.
  server_.offer("0.14.0", stranger.sign(server_.package()));
  auto u = updater();
  ASSERT_TRUE(u);
  auto offer = u->check("linux", 30s);
  ASSERT_TRUE(offer.ok() && offer.value().has_value());
  auto rid = u->claim(0);
  ASSERT_TRUE(rid.ok());
  Status downloaded = u->download(*rid, updates_, 300s, nullptr);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_TRUE(downloaded.error().message().starts_with("signature verification failed: "))
      << downloaded.error().message();
  const fsys::path program = dir_.path() / "mirekoda-recorder";
  fsys::copy_file("/bin/false", program);
  Status installed = u->install(*rid, program);
  u->release(*rid);
  ASSERT_FALSE(installed.ok());
  // The refused download leaves nothing to install, and the program keeps its original bytes.
  EXPECT_EQ(installed.error().message(), "the update has not been downloaded");
  EXPECT_EQ(testing::read_text(program), testing::read_text("/bin/false"));
  std::error_code ec;
  EXPECT_TRUE(fsys::is_empty(updates_, ec)) << "the refused download is removed";
  EXPECT_TRUE(executables().empty());
}

TEST_F(UpdaterHttpsTest, NeverOffersAnOlderOrEqualVersion) {
  // 0.13.0-rc.1 is lower than 0.13.0, and 0.13.0+2 equals it since build metadata is ignored. None
  // is offered, and claim fails without an offer.
  for (const char* version : {"0.12.0", "0.13.0", "0.13.0-rc.1", "0.13.0+2"}) {
    SCOPED_TRACE(version);
    server_.offer(version, signer_.sign(server_.package()));
    auto u = updater();
    ASSERT_TRUE(u);
    auto offer = u->check("linux", 30s);
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    EXPECT_FALSE(offer.value().has_value());
    EXPECT_FALSE(u->claim(0).ok());
  }
}

TEST_F(UpdaterHttpsTest, RefusesAServerTheSystemDoesNotTrustAndPlainHttp) {
  server_.offer("0.14.0", signer_.sign(server_.package()));
  // Without the test CA, the TLS handshake fails, and check reports a network error.
  auto u = updater(false);
  ASSERT_TRUE(u);
  auto offer = u->check("linux", 30s);
  ASSERT_FALSE(offer.ok());
  EXPECT_TRUE(offer.error().message().starts_with("network error: ")) << offer.error().message();

  // Plain http is refused already at create, without loopback http allowed.
  auto http = Updater::create({.endpoints = {"http://127.0.0.1:1/u/{{target}}"},
                               .pubkey = signer_.public_key_text(),
                               .current_version = "0.13.0"});
  ASSERT_FALSE(http.ok());
  EXPECT_NE(http.error().message().find("is not https"), std::string::npos);
}

}  // namespace
}  // namespace mk::update

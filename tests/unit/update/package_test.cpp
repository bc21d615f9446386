// The updater's pure parts: the address rule, versions, the manifest, the key and the
// signature check; and the settings check of Updater::create.
#include <gtest/gtest.h>

#include <string>

#include "context/config.hpp"
#include "support/update_signer.hpp"
#include "update/package.hpp"
#include "update/updater.hpp"

namespace mk::update {
namespace {

using testing::UpdateSigner;

// ------------------------------------------------------------------------------------------------
// Addresses

TEST(UpdaterUrl, HttpsOnlyWithLoopbackHttpForTests) {
  // Each URL is checked twice, without and with loopback http allowed.
  struct Row {
    const char* name;
    const char* url;
    bool allowed;           // in the program
    bool allowed_in_tests;  // with loopback http allowed
  };
  const Row rows[] = {
      {"https", "https://api.mirekoda.ru/desktop/v1/update/linux/x86_64/0.13.0", true, true},
      {"https in capitals", "HTTPS://api.mirekoda.ru/x", true, true},
      {"https with port", "https://127.0.0.1:8443/x", true, true},
      {"plain http", "http://api.mirekoda.ru/x", false, false},
      {"http to loopback", "http://127.0.0.1:8080/x", false, true},
      {"http to localhost", "http://localhost:8080/x", false, true},
      {"http to ipv6 loopback", "http://[::1]:8080/x", false, true},
      {"http to a host named like loopback", "http://127.0.0.1.example.com/x", false, false},
      {"http with loopback as user name", "http://127.0.0.1@example.com/x", false, false},
      {"ftp", "ftp://api.mirekoda.ru/x", false, false},
      {"file", "file:///etc/passwd", false, false},
      {"no scheme", "api.mirekoda.ru/x", false, false},
      {"no host", "https://", false, false},
      {"empty", "", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The second argument false stands for the program, true for tests that allow loopback http.
    EXPECT_EQ(is_allowed_url(r.url, false), r.allowed);
    EXPECT_EQ(is_allowed_url(r.url, true), r.allowed_in_tests);
  }
}

// ------------------------------------------------------------------------------------------------
// Versions

TEST(UpdaterVersion, ParsesSemanticVersionsStrictly) {
  struct Row {
    const char* text;
    bool valid;
  };
  // Strict parsing refuses leading zeros in numeric parts and numeric pre-release identifiers,
  // fewer or more than three core parts, empty identifiers, spaces and a doubled "v". It also
  // refuses numbers that overflow: 20 nines is about 1e20, above the 64-bit limit of about 1.8e19.
  const Row rows[] = {
      {"0.13.0", true},         {"v0.14.0", true},
      {"1.0.0-rc.1", true},     {"1.0.0-rc.1+build.5", true},
      {"1.0.0+20250101", true}, {"1.0.0-x-y.z", true},
      {"01.2.3", false},        {"1.2", false},
      {"1.2.3.4", false},       {"1.2.3-", false},
      {"1.2.3-01", false},      {"1.2.3-a..b", false},
      {" 1.2.3", false},        {"1.2.3 ", false},
      {"vv1.2.3", false},       {"", false},
      {"1.2.x", false},         {"99999999999999999999.0.0", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_semver(r.text).has_value(), r.valid);
  }
}

TEST(UpdaterVersion, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {"0.12.9",      "0.13.0-alpha",  "0.13.0-alpha.1", "0.13.0-alpha.beta",
                             "0.13.0-beta", "0.13.0-beta.2", "0.13.0-beta.11", "0.13.0-rc.1",
                             "0.13.0",      "0.13.1",        "0.14.0",         "1.0.0",
                             "10.0.0"};
  // Checks each adjacent pair both ways, so compare gives opposite signs for every pair.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare(*a, *b) < 0);
    EXPECT_TRUE(compare(*b, *a) > 0);
  }
  // Build metadata and a leading "v" do not affect precedence.
  EXPECT_TRUE(compare(*parse_semver("1.0.0+a"), *parse_semver("v1.0.0+b")) == 0);
}

// ------------------------------------------------------------------------------------------------
// The manifest

TEST(UpdaterManifest, ReadsBothFormsAndRefusesBadOnes) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
    const char* url;        // when ok
    const char* signature;  // when ok
  };
  // Two forms are read: url and signature at the top level, or a platforms table keyed by the
  // platform name passed in. A missing signature parses as empty text and is refused at
  // verification.
  const Row rows[] = {
      {"one platform",
       R"({"version":"0.14.0","notes":"n","pub_date":"2025-01-01T00:00:00Z",
           "url":"https://h/p","signature":"c2ln"})",
       true, "https://h/p", "c2ln"},
      {"platform table",
       R"({"version":"0.14.0","platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"m"},
          "linux-x86_64":{"url":"https://h/l","signature":"l"}}})",
       true, "https://h/l", "l"},
      {"null notes and date",
       R"({"version":"0.14.0","notes":null,"pub_date":null,"url":"https://h/p","signature":"s"})",
       true, "https://h/p", "s"},
      {"no signature: read, refused later", R"({"version":"0.14.0","url":"https://h/p"})", true,
       "https://h/p", ""},
      {"not JSON", "<html>", false, "", ""},
      {"an array", "[]", false, "", ""},
      {"no version", R"({"url":"https://h/p","signature":"s"})", false, "", ""},
      {"version not a text", R"({"version":14,"url":"https://h/p","signature":"s"})", false, "",
       ""},
      {"version not semantic", R"({"version":"0.14","url":"https://h/p","signature":"s"})", false,
       "", ""},
      {"no package", R"({"version":"0.14.0"})", false, "", ""},
      {"url not a text", R"({"version":"0.14.0","url":1,"signature":"s"})", false, "", ""},
      {"notes not a text", R"({"version":"0.14.0","notes":[],"url":"https://h/p","signature":"s"})",
       false, "", ""},
      {"no entry for this platform",
       R"({"version":"0.14.0",
           "platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"}}})",
       false, "", ""},
      {"platforms not an object", R"({"version":"0.14.0","platforms":[]})", false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The platform passed is "linux-x86_64", so the table row picks the "l" entry and ignores the
    // darwin one.
    auto m = parse_manifest(r.body, "linux-x86_64");
    ASSERT_EQ(m.ok(), r.ok) << (m.ok() ? "" : m.error().message());
    if (!r.ok) {
      // Every refusal, whatever its cause, starts with this prefix.
      EXPECT_TRUE(m.error().message().starts_with("invalid update manifest: "));
      continue;
    }
    EXPECT_EQ(m->url, r.url);
    EXPECT_EQ(m->signature, r.signature);
    EXPECT_EQ(m->version, "0.14.0");
  }
  // The first row is read again to check the optional fields and the raw JSON the manifest keeps.
  auto full = parse_manifest(rows[0].body, "linux-x86_64");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->pub_date, "2025-01-01T00:00:00Z");
  EXPECT_EQ(full->raw["signature"], "c2ln");
}

// ------------------------------------------------------------------------------------------------
// Keys and signatures

TEST(UpdaterKey, ReadsTheConfiguredFormOnly) {
  const auto signer = UpdateSigner::generate();
  // The key's second line: Base64 of the "Ed" algorithm tag, the key id and the raw public key.
  const std::string key_line = testing::base64("Ed" + signer.key_id() + signer.raw_public_key());
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  // The accepted text is Base64 of exactly two lines: one starting "untrusted comment:" and then
  // the key line, with the final line break optional. A wrong tag, a short key, one line or three
  // lines are refused.
  const Row rows[] = {
      {"built-in key", std::string(context::kUpdatePublicKey), true},
      {"generated key", signer.public_key_text(), true},
      {"no final line break", testing::base64("untrusted comment: k\n" + key_line), true},
      {"not Base64", "not base64!", false},
      {"one line", testing::base64(key_line), false},
      {"three lines", testing::base64("untrusted comment: k\n" + key_line + "\nmore\n"), false},
      {"no comment", testing::base64("comment: k\n" + key_line + "\n"), false},
      {"short key",
       testing::base64("untrusted comment: k\n" +
                       testing::base64("Ed" + signer.key_id() + "short") + "\n"),
       false},
      {"other algorithm",
       testing::base64("untrusted comment: k\n" +
                       testing::base64("XX" + signer.key_id() + signer.raw_public_key()) + "\n"),
       false},
      {"empty", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto key = parse_public_key(r.text);
    EXPECT_EQ(key.ok(), r.ok) << (key.ok() ? "" : key.error().message());
  }
}

class UpdaterSignature : public ::testing::Test {
 protected:
  // The literal is split so that the hex escape \x7f does not swallow the following "E", itself a
  // hex digit. The length is given explicitly as 4.
  const std::string package = std::string(
                                  "\x7f"
                                  "ELF",
                                  4) +
                              std::string(5000, '\x42') + "end";
  const UpdateSigner signer = UpdateSigner::generate();
  // Dereferenced without a check; the key test above shows generated key texts parse.
  PublicKey key = *parse_public_key(signer.public_key_text());
};

TEST_F(UpdaterSignature, AcceptsOnlyAnIntactPackageSignedWithTheKey) {
  std::string flipped = package;
  // Flips the lowest bit of byte 100 and leaves the length unchanged.
  flipped[100] ^= 0x01;
  // A signer made with a different key id from the test's signer.
  const auto other = UpdateSigner::generate(std::string("\x99\x98\x97\x96\x95\x94\x93\x92", 8));
  // Another key that claims our key id.
  const auto impostor = UpdateSigner::generate(signer.key_id());
  const std::string good_text = signer.signature_text(package);
  // Splits the good signature text at each newline, replaces the line at the given index, rejoins
  // with a newline after every line and encodes it in Base64. From the rows, index 1 is the
  // signature line, 2 the trusted comment and 3 that comment's signature.
  auto lines_with = [&](int index, const std::string& replacement) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < good_text.size()) {
      std::size_t nl = good_text.find('\n', start);
      lines.push_back(good_text.substr(start, nl - start));
      start = nl + 1;
    }
    lines[index] = replacement;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return testing::base64(out);
  };

  struct Row {
    const char* name;
    std::string data;
    std::string signature;
    bool ok;
  };
  const Row rows[] = {
      {"good, prehashed", package, signer.sign(package), true},
      {"good, pure", package, signer.sign(package, UpdateSigner::Algorithm::Pure), true},
      {"good, CRLF lines", package, testing::base64([&] {
         // Rewrites every "\n" of the good text as "\r\n" before encoding.
         std::string t;
         for (char ch : good_text) t += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return t;
       }()),
       true},
      {"flipped byte", flipped, signer.sign(package), false},
      {"flipped byte, pure", flipped, signer.sign(package, UpdateSigner::Algorithm::Pure), false},
      {"truncated package", package.substr(0, package.size() - 1), signer.sign(package), false},
      {"another key", package, other.sign(package), false},
      {"another key, same key id", package, impostor.sign(package), false},
      {"unsigned", package, "", false},
      {"not Base64", package, "%%%%", false},
      {"not four lines", package, testing::base64("untrusted comment: x\n"), false},
      {"signature line too short", package, lines_with(1, testing::base64("ED12345678")), false},
      {"unknown algorithm", package,
       lines_with(1, testing::base64("XX" + signer.key_id() + std::string(64, '\0'))), false},
      {"trusted comment altered", package,
       lines_with(2, "trusted comment: timestamp:1800000000\tfile:package"), false},
      {"trusted comment signature broken", package,
       lines_with(3, testing::base64(std::string(64, 'x'))), false},
      {"no trusted comment", package, lines_with(2, "comment: x"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Status s = verify_signature(r.data, r.signature, key);
    EXPECT_EQ(s.ok(), r.ok) << (s.ok() ? "" : s.error().message());
    if (!s.ok()) {
      // The page sorts failures by their text.
      EXPECT_TRUE(s.error().message().starts_with("signature verification failed: "))
          << s.error().message();
    }
  }
}

TEST_F(UpdaterSignature, SignatureOfTheEmptyPackage) {
  // The empty package still needs a valid signature, and that signature does not verify "x".
  EXPECT_TRUE(verify_signature("", signer.sign(""), key).ok());
  EXPECT_FALSE(verify_signature("x", signer.sign(""), key).ok());
}

// ------------------------------------------------------------------------------------------------
// The plugin's settings

TEST(UpdaterSettings, RefusesWhatTheUpdaterCannotTrust) {
  const auto signer = UpdateSigner::generate();
  // Valid baseline settings: the production origin plus the update path, the generated key and
  // version 0.13.0. Each row changes one thing.
  auto options = [&] {
    Settings o;
    o.endpoints = {std::string(context::kProductionBackendOrigin) +
                   std::string(context::kUpdatePath)};
    o.pubkey = signer.public_key_text();
    o.current_version = "0.13.0";
    return o;
  };
  struct Row {
    const char* name;
    std::function<void(Settings&)> change;
    bool ok;
  };
  // Every endpoint must be https, including a second one, and a scheme built from a placeholder is
  // refused. Loopback http passes only with allow_loopback_http, and a target containing a slash
  // is refused.
  const Row rows[] = {
      {"the built-in settings",
       [](Settings& o) { o.pubkey = std::string(context::kUpdatePublicKey); }, true},
      {"generated key", [](Settings&) {}, true},
      {"two endpoints", [](Settings& o) { o.endpoints.push_back("https://mirror/u/{{target}}"); },
       true},
      {"no endpoint", [](Settings& o) { o.endpoints.clear(); }, false},
      {"plain http endpoint", [](Settings& o) { o.endpoints = {"http://api.mirekoda.ru/u"}; },
       false},
      {"one of two endpoints plain http",
       [](Settings& o) { o.endpoints.push_back("http://mirror/u"); }, false},
      {"scheme from a placeholder", [](Settings& o) { o.endpoints = {"{{target}}://h/u"}; }, false},
      {"loopback http, not in tests",
       [](Settings& o) { o.endpoints = {"http://127.0.0.1:9/u/{{target}}"}; }, false},
      {"loopback http in tests",
       [](Settings& o) {
         o.endpoints = {"http://127.0.0.1:9/u/{{target}}"};
         o.allow_loopback_http = true;
       },
       true},
      {"malformed key", [](Settings& o) { o.pubkey = "abc"; }, false},
      {"empty key", [](Settings& o) { o.pubkey.clear(); }, false},
      {"version not semantic", [](Settings& o) { o.current_version = "0.13"; }, false},
      {"target with a slash", [](Settings& o) { o.target = "linux/../x"; }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings o = options();
    r.change(o);
    auto u = Updater::create(std::move(o));
    EXPECT_EQ(u.ok(), r.ok) << (u.ok() ? "" : u.error().message());
    if (!u.ok()) {
      // Every refusal from create carries this prefix.
      EXPECT_TRUE(u.error().message().starts_with("invalid updater settings: "));
    }
  }
}

}  // namespace
}  // namespace mk::update

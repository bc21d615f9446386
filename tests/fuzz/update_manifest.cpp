// The update check's answer and the package signature, both from the network. The first byte
// picks what the rest is: a manifest (whose signature is then checked, as the updater does), a
// configured public key, or a signature. The seeds are signed with the key below for the package
// below, so the runs reach the signature checks themselves, not only the framing around them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "update/package.hpp"

namespace {

using namespace mk;

constexpr std::string_view kPackage = "mirekoda update package\n";
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IHRlc3QKUldRUklqTkVWV1ozaUMxdmlJeWR0Z05H"
    "bmlBM0F0VDRSZEJoTlZKMG5ycXM1NmFuWjY3ZzhLZVMK";

const update::PublicKey& seed_key() {
  static const update::PublicKey key = [] {
    auto parsed = update::parse_public_key(kPublicKey);
    fuzz::check(parsed.ok(), "the seeds' key reads");
    return parsed.value();
  }();
  return key;
}

// A signature accepted for the package accepts nothing else.
void check_signature(std::string_view signature) {
  if (!update::verify_signature(kPackage, signature, seed_key()).ok()) return;
  const std::string other = std::string(kPackage) + "x";
  fuzz::check(!update::verify_signature(other, signature, seed_key()).ok(),
              "a signature accepts one package only");
}

void read_manifest(std::string_view body) {
  auto manifest = update::parse_manifest(body, "linux-x86_64");
  if (!manifest.ok()) {
    fuzz::check(manifest.error().text().starts_with("invalid update manifest: "),
                "a refused manifest says so");
    return;
  }
  const update::UpdateManifest& m = manifest.value();
  const auto version = update::parse_semver(m.version);
  fuzz::check(version.has_value() && update::compare(*version, m.semver) == 0,
              "the version read is the version given");
  fuzz::check(m.raw.is_object(), "a manifest is an object");
  (void)update::is_allowed_url(m.url, false);
  check_signature(m.signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      read_manifest(text);
      break;
    case 1:
      (void)update::parse_public_key(text);
      break;
    default:
      check_signature(text);
      break;
  }
  return 0;
}

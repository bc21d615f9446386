// support/update_signer.hpp: signs update packages the way the release tooling does, so tests
// can make their own key pair, public key text and package signatures.
//
//   auto signer = testing::UpdateSigner::generate();
//   std::string pubkey = signer.public_key_text();            // the configured key form
//   std::string sig = signer.sign(package);                  // the manifest's "signature"
//
// Header only; needs OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mk::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class UpdateSigner {
 public:
  enum class Algorithm { Pure, Prehashed };  // "Ed" and "ED"

  // A fresh Ed25519 key pair with the given 8-byte key id.
  static UpdateSigner generate(std::string key_id = std::string("\x11\x22\x33\x44\x55\x66\x77\x88",
                                                                8)) {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
    UpdateSigner s;
    s.key_.reset(key);
    s.key_id_ = std::move(key_id);
    return s;
  }

  std::string raw_public_key() const {
    std::string out(32, '\0');
    std::size_t size = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    return out;
  }
  const std::string& key_id() const { return key_id_; }

  // Base64 of "untrusted comment: ...\n<Base64("Ed" + id + key)>\n".
  std::string public_key_text() const {
    return base64("untrusted comment: minisign public key: test\n" +
                  base64("Ed" + key_id_ + raw_public_key()) + "\n");
  }

  // The raw 64-byte signature of `message`.
  std::string sign_raw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t size = sig.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return sig;
  }

  // The four signature lines (before the outer Base64).
  std::string signature_text(std::string_view package, Algorithm algorithm = Algorithm::Prehashed,
                             std::string trusted = "timestamp:1700000000\tfile:package") const {
    std::string message(package);
    std::string prefix = "Ed";
    if (algorithm == Algorithm::Prehashed) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(package.data(), package.size(), digest, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<const char*>(digest), n);
      prefix = "ED";
    }
    std::string sig = sign_raw(message);
    std::string global = sign_raw(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(prefix + key_id_ + sig) + "\ntrusted comment: " + trusted + "\n" +
           base64(global) + "\n";
  }

  // What an update manifest carries as "signature".
  std::string sign(std::string_view package, Algorithm algorithm = Algorithm::Prehashed) const {
    return base64(signature_text(package, algorithm));
  }

 private:
  UpdateSigner() : key_(nullptr, EVP_PKEY_free) {}
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string key_id_;
};

}  // namespace mk::testing

/*
 * Encrypts and decrypts the token file with AES-256-GCM through OpenSSL's EVP interface, laid out
 * as a 12-byte nonce, the ciphertext and a 16-byte tag. read_tokens reads the whole file, rejects
 * one too short to hold nonce and tag, authenticates and decrypts it, then parses the JSON,
 * turning each failure it checks into an empty result. write_tokens serializes, encrypts under a
 * fresh random nonce, writes a sibling temporary file with owner-only mode, syncs it and renames
 * it over the target. The calls share no state.
 */
#include "auth/secret_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fs.hpp"

namespace mk::auth::secret_file {
namespace {

// Both directions set this IV length explicitly with EVP_CTRL_GCM_SET_IVLEN, so encrypt and
// decrypt agree on the nonce size.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Lets Cipher free the context on every return path, including the early failure returns inside
// the long condition chains.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

AppError encryption_failed() { return AppError::io("token encryption failed"); }
// Takes the errno captured right after the failing call, before any later call can overwrite it.
AppError os_error(int err) { return AppError::io(std::error_code(err, std::generic_category())); }

// The plaintext, or nothing when the tag does not verify.
std::optional<std::string> decrypt(std::string_view file, const TokenKey& key) {
  // Precondition: the file holds at least 28 bytes, checked in read_tokens, so body_len cannot
  // wrap; e.g. a 40-byte file gives 40 - 12 - 16 = 12 bytes of ciphertext.
  const auto* nonce = reinterpret_cast<const unsigned char*>(file.data());
  const auto* body = nonce + kNonceBytes;
  const std::size_t body_len = file.size() - kNonceBytes - kTagBytes;
  // The tag is copied into a writable buffer because the OpenSSL control call that sets it takes a
  // non-const pointer.
  std::vector<unsigned char> tag(body + body_len, body + body_len + kTagBytes);

  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string plain(body_len, '\0');
  int len = 0;
  int tail = 0;
  // The IV length must be set before the key and nonce are given; the tag must be set before
  // EVP_DecryptFinal_ex, which fails when it does not verify, and the partly decrypted text is
  // then dropped.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                        static_cast<int>(body_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) !=
          1) {
    return std::nullopt;
  }
  // GCM adds no padding, so len + tail equals body_len here.
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

// nonce | ciphertext | tag, or nothing when the random source or the cipher fails.
std::optional<std::string> encrypt(std::string_view plain, const TokenKey& key) {
  // Sized up front: a 50-byte plaintext gives 12 + 50 + 16 = 78 bytes, with the tag written at
  // offset 62.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce on every write keeps one key from sealing two files under the same nonce, which
  // GCM requires.
  if (RAND_bytes(nonce, kNonceBytes) != 1) return std::nullopt;
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int len = 0;
  int tail = 0;
  unsigned char* body = nonce + kNonceBytes;
  // The length check guarantees the ciphertext ends exactly where the tag is written, at body +
  // plain.size().
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<StoredTokens> read_tokens(const std::filesystem::path& path, const TokenKey& key) {
  std::string file;
  // A truthy result from fs::read_file is treated as a failed read.
  if (fs::read_file(path, file)) return std::nullopt;
  if (file.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const auto plain = decrypt(file, key);
  if (!plain) return std::nullopt;
  // Decryption succeeded but the JSON may still not match StoredTokens; that also yields nothing.
  auto tokens = json::read_value<StoredTokens>(*plain);
  if (!tokens.ok()) return std::nullopt;
  return std::move(tokens).value();
}

Status write_tokens(const std::filesystem::path& path, const TokenKey& key,
                    const StoredTokens& tokens) {
  std::string plain;
  try {
    plain = json::to_json_text(tokens);
  } catch (const std::exception&) {
    plain = "{}";  // reads back as unreadable: the user signs in again
  }
  const auto image = encrypt(plain, key);
  if (!image) return encryption_failed();

  // For "tokens.enc" the temporary file is "tokens.tmp" in the same directory, which keeps the
  // final rename within one file system.
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  // O_NOFOLLOW: a link planted at tokens.tmp is never written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  // Closes the descriptor before reporting, so each failure after open leaks nothing; the
  // temporary file itself stays.
  auto fail = [fd](int err) {
    ::close(fd);
    return os_error(err);
  };
  // Through the open file, so the mode holds whatever the umask or an older file said.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::string_view rest = *image;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so the name never points at a file whose bytes are not
  // yet on disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return os_error(errno);
  // rename replaces the target in one step: readers see either the old file or the complete new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  return ok_status();
}

}  // namespace mk::auth::secret_file

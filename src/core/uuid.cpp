/*
 * Builds version 4 and version 7 UUIDs from 16 random bytes. For version 7 the time prefix goes in
 * first, then the version and variant bits are set, and `format` writes the bytes as hexadecimal.
 */
#include "core/uuid.hpp"

#include <openssl/rand.h>

#include "core/crash.hpp"

namespace mk::uuid {
namespace {

Bytes random_bytes() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    crash::panic("the random generator failed");
  }
  return b;
}

}  // namespace

Bytes with_version(Bytes random, unsigned version) {
  // The version fills the high four bits of byte 6. The variant sets the top two bits of byte 8 to
  // binary 10, and the rest stays random.
  random[6] = static_cast<std::uint8_t>(((version & 0x0F) << 4) | (random[6] & 0x0F));
  random[8] = static_cast<std::uint8_t>(0x80 | (random[8] & 0x3F));  // RFC 4122 variant
  return random;
}

Bytes v7_bytes(std::uint64_t unix_ms, const Bytes& random) {
  Bytes b = random;
  // Big-endian: unix_ms 0x0123456789AB gives bytes 01 23 45 67 89 AB. Bits above the low 48 are
  // dropped.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  return with_version(b, 7);
}

std::string format(const Bytes& bytes, bool hyphens) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string v4() { return format(with_version(random_bytes(), 4)); }

std::string v4_simple() { return format(with_version(random_bytes(), 4), false); }

std::string v7(std::uint64_t unix_ms) { return format(v7_bytes(unix_ms, random_bytes())); }

}  // namespace mk::uuid

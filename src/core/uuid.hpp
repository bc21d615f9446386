// core/uuid.hpp: the UUIDs the app makes: random ones (version 4) for request and visitor ids, and
// time-ordered ones (version 7) for recording ids.
//
//   std::string id = uuid::v4();                 // "1f0c8a52-6b1e-4d0b-9a7e-2c5d3f9e8b14"
//   std::string rec = uuid::v7(unix_millis);     // sorts by creation time
//
// Random bytes come from OpenSSL's generator; a failing generator ends the process. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mk::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// A random UUID of version 4, hyphenated lower-case text (36 characters).
std::string v4();
// The same without hyphens (32 characters).
std::string v4_simple();
// A UUID of version 7: the 48-bit big-endian `unix_ms`, then random bits; hyphenated lower case.
std::string v7(std::uint64_t unix_ms);

// The parts, for tests and callers that bring their own bytes.
// `random` with the version and the RFC 4122 variant bits set.
Bytes with_version(Bytes random, unsigned version);
// `random` with its first six bytes replaced by `unix_ms`, as version 7.
Bytes v7_bytes(std::uint64_t unix_ms, const Bytes& random);
// Lower-case hexadecimal, hyphens after the 4th, 6th, 8th and 10th byte when `hyphens`.
std::string format(const Bytes& bytes, bool hyphens = true);

}  // namespace mk::uuid

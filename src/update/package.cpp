/*
 * Implements the updater's pure checks. URLs are parsed and rebuilt with libcurl's URL API, and
 * the manifest is read with nlohmann::json without exceptions. Minisign texts are split into
 * lines, Base64-decoded and checked with OpenSSL's Ed25519 and BLAKE2b-512. parse_public_key
 * yields the key id and key that verify_signature compares against and verifies with. Each failure
 * becomes an Internal AppError whose text starts with a fixed prefix for its area.
 */
#include "update/package.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "core/base64.hpp"

namespace mk::update {
namespace {

using nlohmann::json;

// These are the sizes inside the decoded minisign lines: a key line is 2 + 8 + 32 = 42 bytes, and
// a signature line is 2 + 8 + 64 = 74 bytes.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, so the text after it is exactly what the
// trusted-comment signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// Returns nothing when libcurl cannot give the part. The libcurl string is copied, then freed
// through CurlText.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

// Works on ASCII only and ignores the locale: "HTTPS" becomes "https", and other bytes pass
// through unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Lines of a text, without their "\r\n" or "\n" ends; a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For example, "a\r\nb\n" gives ["a", "b"], "a\n\nb" gives ["a", "", "b"], and an empty text
  // gives no lines. The views point into `text`, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

AppError manifest_error(std::string_view what) {
  return AppError::internal(fmt::format("invalid update manifest: {}", what));
}

// An optional text field: absent and null give nothing; any other type is an error.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return manifest_error(fmt::format("`{}` is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Unlike optional_text, this refuses null: null is neither missing nor a string, so it is reported
// as "is not a text".
Result<std::string> required_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return manifest_error(fmt::format("`{}` is missing", key));
  if (!it->is_string()) return manifest_error(fmt::format("`{}` is not a text", key));
  return it->get<std::string>();
}

AppError signature_error(std::string_view what) {
  return AppError::internal(fmt::format("signature verification failed: {}", what));
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Ed25519 takes no separate digest, so the init passes no message digest and the one-shot
// EVP_DigestVerify checks the whole message. `signature` must point at 64 bytes. A key or context
// that cannot be made reads as a mismatch.
bool ed25519_verify(const PublicKey& key, std::string_view message, const std::uint8_t* signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, kSignatureBytes,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The result is the raw 64-byte digest, not hex, because those bytes are what an "ED" signature
  // signs.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string hex_id(const std::uint8_t* id) {
  // The key id is stored little-endian; people see it as a big-endian hex number.
  std::string out;
  // For example, the bytes 01 02 03 04 05 06 07 08 print as "0807060504030201".
  for (std::size_t i = kKeyIdBytes; i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

}  // namespace

bool is_allowed_url(std::string_view url, bool allow_loopback_http) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return false;
  const std::string text(url);
  // No scheme guessing: "example.com/x" is not an address here.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  const auto host = url_part(handle.get(), CURLUPART_HOST);
  // An empty host is refused as well as a missing one.
  if (!scheme || !host || host->empty()) return false;
  const std::string s = lower(*scheme);
  if (s == "https") return true;
  if (s != "http" || !allow_loopback_http) return false;
  const std::string h = lower(*host);
  return h == "127.0.0.1" || h == "[::1]" || h == "localhost";
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string base_text(base);
  const std::string location_text(location);
  if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location_text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(handle.get(), CURLUPART_URL);
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
  std::string out;
  std::size_t i = 0;
  while (i < endpoint.size()) {
    bool filled = false;
    for (const auto& [placeholder, value] : fills) {
      if (endpoint.substr(i).starts_with(placeholder)) {
        out += value;
        i += placeholder.size();
        filled = true;
        break;
      }
    }
    if (!filled) out.push_back(endpoint[i++]);
  }
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  // Only one leading "v" is removed, so "v1.2.3" is read as "1.2.3".
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  auto v = semver::parse(text);
  if (!v) return std::nullopt;
  return SemVer{std::move(*v)};
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) { return semver::precedence(a, b); }

Result<UpdateManifest> parse_manifest(std::string_view body, std::string_view platform_key) {
  // The null callback and a false allow_exceptions make bad JSON come back as a discarded value
  // instead of throwing.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return manifest_error("not a JSON object");
  UpdateManifest m;
  MK_TRY(m.version, required_text(doc, "version"));
  auto semver = parse_semver(m.version);
  if (!semver)
    return manifest_error(
        fmt::format("version {} is not a semantic version", debug_quote(m.version)));
  m.semver = std::move(*semver);
  MK_TRY(m.notes, optional_text(doc, "notes"));
  MK_TRY(m.pub_date, optional_text(doc, "pub_date"));

  const json* package = nullptr;
  // A top-level "url" selects the single-platform form even when "platforms" is also present.
  if (doc.contains("url")) {
    package = &doc;
  } else if (auto p = doc.find("platforms"); p != doc.end()) {
    if (!p->is_object()) return manifest_error("`platforms` is not an object");
    auto entry = p->find(std::string(platform_key));
    if (entry == p->end()) {
      return manifest_error(fmt::format("no package for {}", platform_key));
    }
    if (!entry->is_object()) {
      return manifest_error(fmt::format("the package for {} is not an object", platform_key));
    }
    package = &*entry;
  } else {
    return manifest_error("no package address");
  }
  MK_TRY(m.url, required_text(*package, "url"));
  MK_TRY(auto signature, optional_text(*package, "signature"));
  // An absent or null signature becomes an empty text, which verify_signature refuses.
  m.signature = signature.value_or("");
  // This is moved last because `package` may point into `doc`, and it must stay valid while url
  // and signature are read.
  m.raw = std::move(doc);
  return m;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  auto fail = [](std::string_view what) {
    return AppError::internal(fmt::format("invalid update public key: {}", what));
  };
  auto text = base64::decode(base64_text);
  if (!text) return fail("not Base64");
  auto lines = lines_of(*text);
  if (lines.size() != 2) return fail("not two lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("no comment line");
  auto raw = base64::decode(lines[1]);
  // The decoded key line must be exactly 42 bytes and begin with "Ed". Bytes 2 to 9 are the key id
  // and bytes 10 to 41 are the public key.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes || !raw->starts_with("Ed")) {
    return fail("the key line is not an Ed25519 key");
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, kPublicKeyBytes, key.key.begin());
  return key;
}

Status verify_signature(std::string_view package, std::string_view signature_base64,
                        const PublicKey& key) {
  if (signature_base64.empty()) return signature_error("the update package is not signed");
  auto text = base64::decode(signature_base64);
  if (!text) return signature_error("malformed signature: not Base64");
  auto lines = lines_of(*text);
  if (lines.size() != 4) return signature_error("malformed signature: not four lines");
  if (!lines[0].starts_with(kUntrusted)) {
    return signature_error("malformed signature: no comment line");
  }
  auto sig = base64::decode(lines[1]);
  // The decoded signature line must be exactly 74 bytes: the algorithm, the key id, then the
  // signature.
  if (!sig || sig->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return signature_error("malformed signature: bad signature line");
  }
  if (!lines[2].starts_with(kTrusted)) {
    return signature_error("malformed signature: no trusted comment");
  }
  auto global = base64::decode(lines[3]);
  if (!global || global->size() != kSignatureBytes) {
    return signature_error("malformed signature: bad trusted comment signature");
  }

  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  const auto* id = reinterpret_cast<const std::uint8_t*>(sig->data() + 2);
  const auto* signature = reinterpret_cast<const std::uint8_t*>(sig->data() + 2 + kKeyIdBytes);
  // Key ids are compared before any cryptography, so a package signed with another key is reported
  // by its id rather than as a mismatch.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), id)) {
    return signature_error(fmt::format("signed with another key ({}, expected {})", hex_id(id),
                                       hex_id(key.key_id.data())));
  }

  bool matches = false;
  if (algorithm == "Ed") {
    matches = ed25519_verify(key, package, signature);
  } else if (algorithm == "ED") {
    auto digest = blake2b512(package);
    if (!digest) return signature_error("no BLAKE2b-512 digest available");
    matches = ed25519_verify(key, *digest, signature);
  } else {
    return signature_error("malformed signature: unknown algorithm");
  }
  if (!matches) return signature_error("the signature does not match the package");

  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(reinterpret_cast<const char*>(signature), kSignatureBytes);
  // The comment text after "trusted comment: " is appended to the 64 signature bytes. The package
  // signature is checked first, so a matching comment alone never passes.
  signed_comment += lines[2].substr(kTrusted.size());
  if (!ed25519_verify(key, signed_comment, reinterpret_cast<const std::uint8_t*>(global->data()))) {
    return signature_error("the trusted comment does not match its signature");
  }
  return ok_status();
}

}  // namespace mk::update

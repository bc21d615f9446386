/*
 * Builds the program's fixed configuration once. make_config fills a Config from the constants,
 * one main window and a content security policy assembled from source lists, and swaps in an
 * update signature key only when the override passes is_update_public_key. config() runs
 * make_config a single time and reads the override from the environment, and every later caller
 * gets that same instance. plugin_settings and window only read the finished Config.
 */
#include "context/config.hpp"

#include <cstdlib>
#include <utility>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "update/package.hpp"

namespace mk::context {
namespace {

constexpr std::string_view kLog = "mirekoda_recorder::context";

// Joins source expressions with single spaces and no trailing blank, e.g. {"'self'", "data:"}
// gives "'self' data:"; an empty list gives an empty text.
std::string join_sources(std::initializer_list<std::string_view> sources) {
  std::string out;
  for (std::string_view s : sources) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

std::string content_security_policy() {
  // The command channel is WebKit's script message handler, not a network address, so
  // connect-src names no address for it.
  const std::string directives[] = {
      "default-src " + join_sources({"'self'", "'unsafe-inline'"}),
      "img-src " + join_sources({"'self'", "https:", "data:"}),
      "media-src " + join_sources({"'self'", "https:", "blob:"}),
      "connect-src " + join_sources({"'self'", kDevelopmentBackendOrigin, kProductionBackendOrigin,
                                     kWebsiteOrigin, kAnalyticsOrigin}),
      "style-src " + join_sources({"'self'", "'unsafe-inline'"}),
  };
  std::string policy;
  for (const std::string& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1100;
  w.height = 720;
  w.min_width = 900;
  w.min_height = 600;
  return w;
}

}  // namespace

// Reads exactly three dot-separated decimal fields and nothing else: "10.0.7" gives {10, 0, 7},
// "1.02.3" fails on the leading zero, and "1.2.3 " fails because text remains after the patch
// field.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      // Checked after every digit, so an overlong field fails as soon as it passes UINT32_MAX,
      // long before the 64-bit accumulator could wrap.
      if (value > UINT32_MAX) return std::nullopt;
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A field needs at least one digit, and only the single digit "0" may start with zero.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return std::nullopt;
    *parts[i] = static_cast<std::uint32_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return v;
}

// Decodes twice: the outer Base64 must give a text with a newline, the part before it must start
// with "untrusted comment:", and the part after it, with one trailing newline dropped, must itself
// decode to exactly 42 bytes beginning with "Ed".
bool is_update_public_key(std::string_view text) {
  const std::optional<std::string> decoded = base64::decode(text);
  if (!decoded) return false;
  const std::size_t newline = decoded->find('\n');
  if (newline == std::string::npos) return false;
  const std::string_view comment = std::string_view(*decoded).substr(0, newline);
  std::string_view key = std::string_view(*decoded).substr(newline + 1);
  if (!key.empty() && key.back() == '\n') key.remove_suffix(1);
  if (!comment.starts_with("untrusted comment:")) return false;
  // The key line: "Ed", an 8-byte key id and the 32-byte Ed25519 public key.
  const std::optional<std::string> raw = base64::decode(key);
  return raw && raw->size() == 42 && raw->starts_with("Ed");
}

std::string fill_update_endpoint(std::string_view endpoint, std::string_view target,
                                 std::string_view arch, std::string_view current_version) {
  return update::fill_endpoint(endpoint, target, arch, current_version);
}

// A replacement key is always logged as a warning, and a key without the expected form is refused
// with a warning, so neither case passes silently.
Config make_config(std::optional<std::string_view> pubkey_override) {
  Config c;
  c.product_name = std::string(kProductName);
  c.identifier = std::string(kIdentifier);
  // kVersion must stay a plain three-part version that parse_version accepts, because the result
  // is dereferenced without a check.
  c.version = *parse_version(kVersion);
  c.package_name = std::string(kPackageName);
  c.windows.push_back(main_window());
  c.content_security_policy = content_security_policy();
  c.build = {.dev_url = "http://127.0.0.1:1420/", .frontend_dist = "../dist"};
  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"};
  c.packaging.external_bins = {"bin/ffmpeg", "bin/ffprobe"};
  c.updater.endpoints = {std::string(kProductionBackendOrigin) + std::string(kUpdatePath)};
  c.updater.pubkey = std::string(kUpdatePublicKey);
  if (pubkey_override) {
    if (is_update_public_key(*pubkey_override)) {
      MK_LOG_WARN(kLog, "update signature key replaced from {}", kUpdatePublicKeyEnv);
      c.updater.pubkey = std::string(*pubkey_override);
    } else {
      MK_LOG_WARN(kLog, "{} is not an update key; the built-in key stays", kUpdatePublicKeyEnv);
    }
  }
  return c;
}

const Config& config() {
  // The language's static initialisation runs this once; the environment is read only then, so
  // changing the variable afterwards has no effect.
  static const Config instance = [] {
    const char* override_key = std::getenv(kUpdatePublicKeyEnv);
    // An unset or empty variable counts as no override.
    return make_config(override_key && *override_key ? std::optional<std::string_view>(override_key)
                                                     : std::nullopt);
  }();
  return instance;
}

nlohmann::json Config::plugin_settings() const {
  return {{"updater",
           {{"endpoints", updater.endpoints},
            {"pubkey", updater.pubkey},
            {"windows", {{"installMode", updater.windows_install_mode}}}}}};
}

// Linear search by exact label; the pointer stays valid only while this Config and its windows
// vector are unchanged.
const WindowSettings* Config::window(std::string_view label) const {
  for (const WindowSettings& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace mk::context

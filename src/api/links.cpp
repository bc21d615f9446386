#include "api/links.hpp"

#include <algorithm>
#include <optional>

#include "api/client.hpp"
#include "api/proxy.hpp"

namespace mk::api {
namespace {

bool has_user_info(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return false;
  const auto authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
  return authority.find('@') != std::string_view::npos;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool payment_page_allowed(const ApiClient& client, std::string_view url) {
  if (url.empty() ||
      std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return false;
  }
  if (has_user_info(url)) return false;
  const auto parts = parse_url(url);
  if (!parts) return false;
  for (const std::string* base : {&client.base_url(), &client.payment_base_url()}) {
    const auto service = parse_url(*base);
    if (!service) continue;
    if (same_origin(*parts, *service)) return true;
    if (parts->scheme == "https" && parts->host == service->host) return true;
  }
  return false;
}

}  // namespace mk::api

#include "api/links.hpp"

#include "api/client.hpp"
#include "api/proxy.hpp"
#include "core/address.hpp"

namespace mk::api {
namespace {

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool payment_page_allowed(const ApiClient& client, std::string_view url) {
  // The desktop's rule first: no control characters or spaces, a host that parses, no user info.
  if (!address::openable(url)) return false;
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

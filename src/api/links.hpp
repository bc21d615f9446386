// api/links.hpp: which addresses from the backend or the payment service the page may open.
#pragma once

#include <string_view>

namespace mk::api {

class ApiClient;

// Whether `url` may go to the page as a payment or card-update page: https on the host of the
// backend's or the payment service's base address, or exactly the origin (scheme, host and port)
// of either base address, which covers a test server on loopback. Anything else (another host, a
// plain http address, user info, white space or control characters) is refused.
bool payment_page_allowed(const ApiClient& client, std::string_view url);

}  // namespace mk::api

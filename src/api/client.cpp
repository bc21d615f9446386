#include "api/client.hpp"

namespace mk::api {

ApiClient::ApiClient() : server_clock_(std::make_shared<ServerClock>()) {}

}  // namespace mk::api

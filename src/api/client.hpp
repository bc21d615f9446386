// api/client.hpp: the backend client.
//
// For now only its server-clock cell; requests, token refresh and the session-expiry broadcast
// come with the backend client itself.
#pragma once

#include <memory>

#include "api/server_clock.hpp"

namespace mk::api {

class ApiClient {
 public:
  ApiClient();

  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The process's server-clock cell; the same object for the client's whole life.
  const std::shared_ptr<ServerClock>& server_clock() const { return server_clock_; }

 private:
  const std::shared_ptr<ServerClock> server_clock_;
};

}  // namespace mk::api

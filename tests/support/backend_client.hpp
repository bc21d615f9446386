// support/backend_client.hpp: the options of a backend client that talks to the backend test
// server: both base addresses at its address, and no proxy taken from the machine's environment.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "api/proxy.hpp"

namespace mk::testing {

inline api::ApiClientOptions backend_client_options(const std::string& url) {
  api::ApiClientOptions options;
  options.base_url = url;
  options.payment_base_url = url;
  options.proxy = std::make_shared<api::SystemProxy>(
      [] { return api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
  return options;
}

}  // namespace mk::testing

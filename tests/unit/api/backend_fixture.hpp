// A backend test server, a signed-in token store and clients on a pause-recording manual clock,
// for the tests of the backend calls.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "fake_backend/fake_backend.hpp"
#include "support/backend_client.hpp"
#include "support/log_capture.hpp"
#include "test_clock.hpp"

namespace mk::api {

class BackendFixture : public ::testing::Test {
 protected:
  ApiClientOptions options() {
    ApiClientOptions o = testing::backend_client_options(backend_.url());
    o.clock = &clock_;
    return o;
  }
  std::shared_ptr<ApiClient> client(ApiClientOptions o) {
    return std::make_shared<ApiClient>(tokens_, std::move(o));
  }
  std::shared_ptr<ApiClient> client() { return client(options()); }

  // Signs the store in as a new user of the backend; the user's id.
  std::int64_t sign_in(const char* email = "anna@example.com") {
    const auto user = backend_.add_user(email, "Anna");
    const auto pair = backend_.issue_tokens(user);
    tokens_->set_tokens(pair.access_token, pair.refresh_token);
    return user;
  }

  // Requests seen whose path is `path`, as their targets (path and query).
  std::vector<std::string> targets(std::string_view method, std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests()) {
      if (r.method == method && r.path == path) out.push_back(r.target);
    }
    return out;
  }

  testing::LogCapture log_;
  testing::FakeBackend backend_;
  PauseClock clock_;
  std::shared_ptr<mk::auth::TokenStore> tokens_ = std::make_shared<mk::auth::TokenStore>();
};

}  // namespace mk::api

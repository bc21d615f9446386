// api/models/auth.hpp: the backend's token reply.
//
// Read with `json::read_record<AuthResponse>(body)`; never written. Only `access_token` and
// `refresh_token` are used (they go to the token store); the type and both expiry values are read
// and dropped.
#pragma once

#include <optional>
#include <string>

#include "api/json.hpp"

namespace mk::api::models {

struct AuthResponse {
  std::string token_type;
  std::string access_token;
  double access_token_expires_in = 0;  // seconds; integer and fractional numbers both read
  std::optional<std::string> refresh_token;
  std::optional<double> refresh_token_expires_in;
};

MK_RECORD(AuthResponse, MK_FIELD(token_type), MK_FIELD(access_token),
          MK_FIELD(access_token_expires_in), MK_FIELD(refresh_token),
          MK_FIELD(refresh_token_expires_in))

}  // namespace mk::api::models

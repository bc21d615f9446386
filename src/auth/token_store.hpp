// auth/token_store.hpp: the signed-in user's tokens.
//
// For now an empty store; reading and writing `tokens.enc` through the secret service comes with
// the token store itself.
#pragma once

namespace mk::auth {

class TokenStore {
 public:
  // Whether an access token is in memory.
  bool has_tokens() const;
};

}  // namespace mk::auth

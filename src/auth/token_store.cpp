#include "auth/token_store.hpp"

namespace mk::auth {

bool TokenStore::has_tokens() const { return false; }

}  // namespace mk::auth

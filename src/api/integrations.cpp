#include "api/integrations.hpp"

namespace mk::api::integrations {}  // namespace mk::api::integrations

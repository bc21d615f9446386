#include "api/export.hpp"

namespace mk::api {}  // namespace mk::api

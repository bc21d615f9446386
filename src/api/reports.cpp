#include "api/reports.hpp"

namespace mk::api {}  // namespace mk::api

#include "api/smart_reports.hpp"

namespace mk::api {}  // namespace mk::api

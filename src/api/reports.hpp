// api/reports.hpp: a recording's AI reports.
#pragma once

#include "api/client.hpp"
#include "core/error.hpp"

namespace mk::api {}  // namespace mk::api

// api/transcripts.hpp: a recording's transcript: speeches, speakers and snapshots.
#pragma once

#include "api/client.hpp"
#include "core/error.hpp"

namespace mk::api {}  // namespace mk::api

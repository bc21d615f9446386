// api/models/organizations.hpp: the people and figures of a workspace: its members, the
// invitations the user received and those a workspace sent, and last month's usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace mk::api::models {}  // namespace mk::api::models

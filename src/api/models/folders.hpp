// api/models/folders.hpp: a workspace's folder tree as the backend serves it, the bodies that
// change it, and the reply of a bulk move of recordings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mk::api::models {}  // namespace mk::api::models

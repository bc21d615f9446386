// api/folders.hpp: a workspace's folders: the list, the icon names, creation, changes, deletion
// and the bulk move of recordings, with the folder area's error mapper.
//
// Block their thread (the blocking pool); go through the send-with-refresh pattern. Guids are
// percent-encoded path segments; nothing is cached.
#pragma once

#include "api/client.hpp"
#include "api/models/folders.hpp"
#include "core/error.hpp"

namespace mk::api::folders {}  // namespace mk::api::folders

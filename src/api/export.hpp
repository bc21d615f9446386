// api/export.hpp: the file exports: the download road shared by every export.
#pragma once

#include "api/client.hpp"
#include "core/error.hpp"

namespace mk::api {}  // namespace mk::api

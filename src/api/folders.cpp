#include "api/folders.hpp"

namespace mk::api::folders {}  // namespace mk::api::folders

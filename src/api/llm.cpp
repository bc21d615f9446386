#include "api/llm.hpp"

namespace mk::api {}  // namespace mk::api

#include "api/transcripts.hpp"

namespace mk::api {}  // namespace mk::api

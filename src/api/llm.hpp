// api/llm.hpp: the chat with a language model about a recording.
#pragma once

#include "api/client.hpp"
#include "core/error.hpp"

namespace mk::api {}  // namespace mk::api

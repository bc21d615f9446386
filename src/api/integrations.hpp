// api/integrations.hpp: the backend's cloud MCP access: its summary, connected apps and personal
// access tokens, with the area's error mapping.
#pragma once

namespace mk::api::integrations {}  // namespace mk::api::integrations

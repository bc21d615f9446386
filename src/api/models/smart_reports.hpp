// api/models/smart_reports.hpp: report templates, template drafts and report runs as they travel
// between the backend and the page.
#pragma once

namespace mk::api::models {}  // namespace mk::api::models

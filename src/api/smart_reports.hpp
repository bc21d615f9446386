// api/smart_reports.hpp: the report-template catalogue, template drafts, test runs and report runs.
#pragma once

namespace mk::api {}  // namespace mk::api

// The backend test server's routes of report templates, template drafts, test runs and report runs.
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {

std::span<const Route> smart_report_routes() { return {}; }

}  // namespace mk::testing

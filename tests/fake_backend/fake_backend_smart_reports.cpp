// The backend test server's state of report templates, template drafts, test runs and report runs.
#include "fake_backend/fake_backend.hpp"

namespace mk::testing {}  // namespace mk::testing

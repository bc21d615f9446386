// The backend test server's routes of report templates, template drafts, test runs and report runs.
// The server decodes the path before matching, so an id sent as "a%2Fb" arrives as "a/b": the
// patterns take any text, slashes and emptiness included.
#include <string>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using Op = FakeBackend::SmartReportOp;

std::string match(const httplib::Request& req, std::size_t i) {
  return i < req.matches.size() ? std::string(req.matches[i]) : std::string();
}

// `slow`: the generation's latency comes before the answer.
template <Op op, bool slow = false>
void handle(FakeBackend& backend, const httplib::Request& req, httplib::Response& res) {
  const auto user = backend.authorize(req, res);
  if (!user) return;
  if constexpr (slow) backend.wait_generation_latency();
  answer(res, backend.smart_report_answer(*user, op, match(req, 1), match(req, 2), req.body));
}

// Fixed paths before the patterns that would take them ("draft/generate", "templates/my").
const Route kSmartReportRoutes[] = {
    {"GET", R"(/smart-reports/categories)", handle<Op::Categories>},
    {"GET", R"(/smart-reports/categories/(.*)/templates)", handle<Op::CategoryTemplates>},
    {"GET", R"(/smart-reports/templates/my)", handle<Op::MyTemplates>},
    {"GET", R"(/smart-reports/templates/my/(.*))", handle<Op::MyTemplate>},
    {"POST", R"(/smart-reports/templates/my)", handle<Op::CreateMyTemplate>},
    {"GET", R"(/smart-reports/templates/draft)", handle<Op::Drafts>},
    {"GET", R"(/smart-reports/templates/draft/(.*))", handle<Op::Draft>},
    {"POST", R"(/smart-reports/templates/draft/generate)", handle<Op::DraftGenerate, true>},
    {"POST", R"(/smart-reports/templates/draft/(.*)/test)", handle<Op::DraftTest, true>},
    {"POST", R"(/smart-reports/templates/draft/(.*)/confirm)", handle<Op::DraftConfirm>},
    {"PUT", R"(/smart-reports/templates/draft/(.*))", handle<Op::DraftUpdate>},
    {"DELETE", R"(/smart-reports/templates/draft/(.*))", handle<Op::DraftDelete>},
    {"POST", R"(/smart-reports/(.*)/generate)", handle<Op::ReportGenerate>},
    {"DELETE", R"(/smart-reports/(.*)/reports/(.*))", handle<Op::ReportDelete>},
};

}  // namespace

std::span<const Route> smart_report_routes() { return kSmartReportRoutes; }

}  // namespace mk::testing

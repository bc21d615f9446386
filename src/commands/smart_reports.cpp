// The page's commands: report templates, template drafts, test runs and report runs. Each passes
// its arguments to one backend call and answers its record; the backend's errors pass unchanged.
#include <optional>
#include <string>
#include <vector>

#include "api/models/smart_reports.hpp"
#include "api/smart_reports.hpp"
#include "commands/backend_read.hpp"
#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace mk::commands {
namespace {

using api::models::InputValues;
using api::models::ReportTemplateDetail;

// Lists the templates of the category named by slug; a backend error passes unchanged, otherwise
// the list is answered as a record.
Returns<std::vector<api::models::ReportTemplateMeta>> category_templates(Call& call,
                                                                         std::string slug) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto templates, api::get_category_templates(*state->api_client, slug));
  return answer_record(templates);
}

// Sends the whole template body to the backend and answers the created template's meta record.
Returns<api::models::ReportTemplateMeta> create_my_template(Call& call, ReportTemplateDetail body) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto created, api::create_my_template(*state->api_client, body));
  return answer_record(created);
}

// fields and draft_guid pass on as given, absent or not; the row reads fields from the key
// "inputFieldsDescription".
Returns<ReportTemplateDetail> draft_generate(Call& call, std::string description,
                                             std::optional<std::string> fields,
                                             std::optional<std::string> draft_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto draft, api::generate_draft(*state->api_client, description, fields, draft_guid));
  return answer_record(draft);
}

// Sends the edited body for the draft named by guid and answers the draft record the backend
// returns.
Returns<ReportTemplateDetail> draft_update(Call& call, std::string guid,
                                           ReportTemplateDetail body) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto draft, api::update_draft(*state->api_client, guid, body));
  return answer_record(draft);
}

// A successful delete answers null; any backend error passes out unchanged.
Answer draft_delete(Call& call, std::string guid) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_draft(*state->api_client, guid));
  return nullptr;
}

// Starts a test run of the draft against one conference with the given input values; the answer is
// the backend's response record.
Returns<api::models::DraftTestResponse> draft_test(Call& call, std::string guid,
                                                   std::string conference_guid,
                                                   InputValues values) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto started, api::test_draft(*state->api_client, guid, conference_guid, values));
  return answer_record(started);
}

// Starts a report run from a template on a conference; the answer is the backend's response
// record.
Returns<api::models::GenerateReportResponse> report_generate(Call& call, std::string conf_id,
                                                             std::string template_guid,
                                                             InputValues values) {
  MK_TRY(auto state, call.state());
  MK_TRY(auto started, api::generate_report(*state->api_client, conf_id, template_guid, values));
  return answer_record(started);
}

// Deletes one report of the conference; success answers null.
Answer report_delete(Call& call, std::string conf_id, std::string report_guid) {
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_report(*state->api_client, conf_id, report_guid));
  return nullptr;
}

// Reads with no arguments go through backend_read and reads by guid through backend_read_by_guid,
// so they need no handler of their own. draft_confirm also uses the by-guid reader.
const CommandRow kRows[] = {
    {.name = "template_categories",
     .mode = Mode::Task,
     .handler = bind<backend_read<&api::get_template_categories>>},
    {.name = "category_templates", .mode = Mode::Task, .handler = bind<category_templates, "slug">},
    {.name = "my_templates",
     .mode = Mode::Task,
     .handler = bind<backend_read<&api::get_my_templates>>},
    {.name = "my_template_detail",
     .mode = Mode::Task,
     .handler = bind<backend_read_by_guid<&api::get_my_template_detail>, "guid">},
    {.name = "create_my_template", .mode = Mode::Task, .handler = bind<create_my_template, "body">},
    {.name = "template_drafts",
     .mode = Mode::Task,
     .handler = bind<backend_read<&api::get_drafts>>},
    {.name = "draft_detail",
     .mode = Mode::Task,
     .handler = bind<backend_read_by_guid<&api::get_draft_detail>, "guid">},
    {.name = "draft_generate",
     .mode = Mode::Task,
     .handler = bind<draft_generate, "description", "inputFieldsDescription", "draftGuid">},
    {.name = "draft_update", .mode = Mode::Task, .handler = bind<draft_update, "guid", "body">},
    {.name = "draft_delete", .mode = Mode::Task, .handler = bind<draft_delete, "guid">},
    {.name = "draft_test",
     .mode = Mode::Task,
     .handler = bind<draft_test, "guid", "conferenceGuid", "inputValues">},
    {.name = "draft_confirm",
     .mode = Mode::Task,
     .handler = bind<backend_read_by_guid<&api::confirm_draft>, "guid">},
    {.name = "report_generate",
     .mode = Mode::Task,
     .handler = bind<report_generate, "confId", "templateGuid", "inputValues">},
    {.name = "report_delete",
     .mode = Mode::Task,
     .handler = bind<report_delete, "confId", "reportGuid">},
};

}  // namespace

// The area's table, for all_rows to join.
std::span<const CommandRow> smart_report_rows() { return kRows; }

}  // namespace mk::commands

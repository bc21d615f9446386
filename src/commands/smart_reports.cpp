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

Answer category_templates(Call& call) {
  MK_TRY(auto slug, call.arg<std::string>("slug"));
  MK_TRY(auto state, call.state());
  MK_TRY(auto templates, api::get_category_templates(*state->api_client, slug));
  return answer_record(templates);
}

Answer create_my_template(Call& call) {
  MK_TRY(auto body, call.arg<ReportTemplateDetail>("body"));
  MK_TRY(auto state, call.state());
  MK_TRY(auto created, api::create_my_template(*state->api_client, body));
  return answer_record(created);
}

Answer draft_generate(Call& call) {
  MK_TRY(auto description, call.arg<std::string>("description"));
  MK_TRY(auto fields, call.arg<std::optional<std::string>>("inputFieldsDescription"));
  MK_TRY(auto draft_guid, call.arg<std::optional<std::string>>("draftGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY(auto draft, api::generate_draft(*state->api_client, description, fields, draft_guid));
  return answer_record(draft);
}

Answer draft_update(Call& call) {
  MK_TRY(auto guid, call.arg<std::string>("guid"));
  MK_TRY(auto body, call.arg<ReportTemplateDetail>("body"));
  MK_TRY(auto state, call.state());
  MK_TRY(auto draft, api::update_draft(*state->api_client, guid, body));
  return answer_record(draft);
}

Answer draft_delete(Call& call) {
  MK_TRY(auto guid, call.arg<std::string>("guid"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_draft(*state->api_client, guid));
  return nullptr;
}

Answer draft_test(Call& call) {
  MK_TRY(auto guid, call.arg<std::string>("guid"));
  MK_TRY(auto conference_guid, call.arg<std::string>("conferenceGuid"));
  MK_TRY(auto values, call.arg<InputValues>("inputValues"));
  MK_TRY(auto state, call.state());
  MK_TRY(auto started, api::test_draft(*state->api_client, guid, conference_guid, values));
  return answer_record(started);
}

Answer report_generate(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto template_guid, call.arg<std::string>("templateGuid"));
  MK_TRY(auto values, call.arg<InputValues>("inputValues"));
  MK_TRY(auto state, call.state());
  MK_TRY(auto started, api::generate_report(*state->api_client, conf_id, template_guid, values));
  return answer_record(started);
}

Answer report_delete(Call& call) {
  MK_TRY(auto conf_id, call.arg<std::string>("confId"));
  MK_TRY(auto report_guid, call.arg<std::string>("reportGuid"));
  MK_TRY(auto state, call.state());
  MK_TRY_STATUS(api::delete_report(*state->api_client, conf_id, report_guid));
  return nullptr;
}

const CommandRow kRows[] = {
    {.name = "template_categories",
     .mode = Mode::Task,
     .handler = backend_read<&api::get_template_categories>},
    {.name = "category_templates", .mode = Mode::Task, .handler = category_templates},
    {.name = "my_templates", .mode = Mode::Task, .handler = backend_read<&api::get_my_templates>},
    {.name = "my_template_detail",
     .mode = Mode::Task,
     .handler = backend_read_by_guid<&api::get_my_template_detail>},
    {.name = "create_my_template", .mode = Mode::Task, .handler = create_my_template},
    {.name = "template_drafts", .mode = Mode::Task, .handler = backend_read<&api::get_drafts>},
    {.name = "draft_detail",
     .mode = Mode::Task,
     .handler = backend_read_by_guid<&api::get_draft_detail>},
    {.name = "draft_generate", .mode = Mode::Task, .handler = draft_generate},
    {.name = "draft_update", .mode = Mode::Task, .handler = draft_update},
    {.name = "draft_delete", .mode = Mode::Task, .handler = draft_delete},
    {.name = "draft_test", .mode = Mode::Task, .handler = draft_test},
    {.name = "draft_confirm",
     .mode = Mode::Task,
     .handler = backend_read_by_guid<&api::confirm_draft>},
    {.name = "report_generate", .mode = Mode::Task, .handler = report_generate},
    {.name = "report_delete", .mode = Mode::Task, .handler = report_delete},
};

}  // namespace

std::span<const CommandRow> smart_report_rows() { return kRows; }

}  // namespace mk::commands

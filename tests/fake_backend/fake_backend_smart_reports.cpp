// The backend test server's state of report templates, template drafts, test runs and report runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_backend/fake_backend.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;
using Answer = std::pair<int, std::string>;

// Simulates a smart-report service: public template categories, each user's own templates and
// drafts, and report runs on recordings that finish after a delay. All of this lives in
// SmartReportsState, which smart_reports_locked creates on first use and mu_ guards.
// smart_report_answer maps each operation to a status and a JSON body. Generating operations start
// a run that writes a "processing" entry into the recording's reports list and into its report
// detail. A run completes after kReadsUntilDone reads of that list, counted by
// count_reports_read_locked, or at once through finish_reports. Test hooks seed templates and
// drafts, force refusals and add latency.
constexpr int kReadsUntilDone = 2;
// Counted in UTF-8 characters rather than bytes; see cut_chars.
constexpr std::size_t kNameChars = 60;

Answer not_found() { return {404, key_body("item_not_found")}; }

// A template in full, keys in the order the backend writes them.
ordered detail(std::string guid, std::string name, std::string description, bool active,
               std::string prompt, json schema) {
  // created_at is a fixed value here, and full_template and DraftGenerate overwrite it with the
  // current time.
  return ordered{{"guid", std::move(guid)},
                 {"name", std::move(name)},
                 {"description", std::move(description)},
                 {"is_active", active},
                 {"created_at", "2026-09-01T09:00:00"},
                 {"user_prompt_template", std::move(prompt)},
                 {"input_schema", std::move(schema)},
                 {"updated_at", nullptr},
                 {"user_report_description", nullptr},
                 {"user_input_fields_description", nullptr}};
}

// A summary with exactly these five keys; any key the template lacks comes out as null.
ordered meta_of(const ordered& full) {
  ordered out = ordered::object();
  for (const char* key : {"guid", "name", "description", "is_active", "created_at"}) {
    out[key] = full.contains(key) ? full[key] : ordered(nullptr);
  }
  return out;
}

json field(std::string key, std::string label, std::string type, bool required) {
  return json{{"key", std::move(key)},
              {"label", std::move(label)},
              {"type", std::move(type)},
              {"required", required}};
}

// The first `n` characters of UTF-8 `text`.
std::string cut_chars(const std::string& text, std::size_t n) {
  // Each step moves past one lead byte, then past its continuation bytes (10xxxxxx). For "Привет"
  // with n = 2, every letter takes two bytes, so i stops at 4 and the result is "Пр".
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < n; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::string trim(const std::string& text) {
  // Empty or all-whitespace text gives an empty string. Otherwise find_last_not_of is sure to find
  // a character.
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// The description's first sentence, cut to 60 characters.
std::string draft_name(const std::string& description) {
  const std::string text = trim(description);
  // With no terminator, end is npos and substr keeps the whole text. "Итоги звонка . Дальше"
  // becomes "Итоги звонка", and the second trim drops the space before the dot.
  const auto end = text.find_first_of(".!?\n");
  return cut_chars(trim(text.substr(0, end)), kNameChars);
}

// One required text field per comma-separated item.
json fields_from(const std::string& description) {
  // The loop condition start <= size lets it read an empty item after a trailing comma. Empty
  // items are skipped, but keys are numbered from the schema's size, so they stay consecutive:
  // "Имя, , Бюджет" gives field_1 "Имя" and field_2 "Бюджет". An empty description gives an empty
  // array.
  json schema = json::array();
  std::size_t start = 0;
  while (start <= description.size()) {
    const auto comma = description.find(',', start);
    const std::string item =
        trim(description.substr(start, comma == std::string::npos ? comma : comma - start));
    if (!item.empty()) {
      schema.push_back(
          field(fmt::format("field_{}", schema.size() + 1), item, "text", /*required=*/true));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return schema;
}

std::string prompt_from(const std::string& description, const json& schema) {
  std::string prompt = "Составь отчёт по записи разговора. " + trim(description);
  if (!schema.empty()) {
    prompt += "\nУчти данные пользователя:";
    for (const auto& f : schema) {
      // In fmt, "{{{{{}}}}}" prints as "{{key}}", the same placeholder form the seeded prompts
      // use, for example "- Имя: {{field_1}}".
      prompt += fmt::format("\n- {}: {{{{{}}}}}", f["label"].get<std::string>(),
                            f["key"].get<std::string>());
    }
  }
  return prompt;
}

// A run's report text: the template's name, the values it was given, and a fixed summary.
std::string report_markdown(const std::string& name, const json& values) {
  std::string out = "## " + name + "\n";
  // Values are listed only when they form a non-empty object. Non-string values are written as
  // JSON, so 5 becomes "5" and true becomes "true".
  if (values.is_object() && !values.empty()) {
    out += "\n### Исходные данные\n";
    for (const auto& [key, value] : values.items()) {
      out += "- **" + key + "**: " + (value.is_string() ? value.get<std::string>() : value.dump()) +
             "\n";
    }
  }
  // The rest of the text is the same for every run.
  out +=
      "\n### Главное\n- Команда согласовала бюджет на квартал\n- Релиз переносится на пятницу\n"
      "\n### Задачи\n- Подготовить смету — Ольга\n- Обновить план релиза — Иван\n"
      // A diagram and formulas, as the service's reports carry them.
      "\n### Схема\n```mermaid\nflowchart LR\n  A[Смета] --> B[Релиз]\n```\n"
      "\nБюджет растёт как $b_q = b_0 \\cdot 1.1^q$.\n";
  return out;
}

std::optional<std::string> text_of(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Holds every piece of the simulated service's state. It is reached only through
// smart_reports_locked while mu_ is held.
struct FakeBackend::SmartReportsState {
  std::vector<ordered> categories;                              // in their order
  std::map<std::string, std::vector<std::string>> in_category;  // slug -> template guids
  std::map<std::string, ordered> public_templates;              // by guid
  std::map<std::int64_t, std::vector<ordered>> own;             // by user, oldest first
  std::map<std::int64_t, std::vector<ordered>> drafts;          // by user, oldest first
  // One unfinished run. reads counts the reads of its recording's list since the run started, and
  // content is the text the report gets when it completes.
  struct Run {
    std::string conf_id;
    std::string guid;
    std::string content;
    int reads = 0;
  };
  // A run is removed from this list once it completes or its report is deleted.
  std::vector<Run> runs;  // still processing
  // While set, every generating operation returns this answer in place of its usual one.
  std::optional<Answer> refusal;
  std::chrono::milliseconds latency{0};
  // One counter feeds the my-, draft- and run- guids, so numbers never repeat across kinds but
  // have gaps within any one kind.
  std::uint64_t next = 1;

  // Seeds three categories with ui_order 1 to 3. Each template's guid goes into in_category under
  // the category's slug, in the order the templates are given.
  SmartReportsState() {
    const auto category = [this](std::string slug, std::string name, std::string description,
                                 int order, std::vector<ordered> templates) {
      categories.push_back(ordered{{"slug", slug},
                                   {"name", std::move(name)},
                                   {"description", std::move(description)},
                                   {"icon_url", nullptr},
                                   {"ui_order", order}});
      for (auto& t : templates) {
        // The guid is read before the template is moved into public_templates.
        const std::string guid = t["guid"].get<std::string>();
        in_category[slug].push_back(guid);
        public_templates[guid] = std::move(t);
      }
    };
    category("meeting", "Встречи", "Итоги, решения и задачи рабочих встреч", 1,
             {detail("tpl-summary", "Итоги встречи", "Главное из встречи в нескольких пунктах",
                     true, "Кратко перескажи итоги встречи.", json::array()),
              detail("tpl-tasks", "Задачи и ответственные", "Кто что делает и к какому сроку", true,
                     "Выпиши задачи с ответственными и сроками.", json::array()),
              detail("tpl-decisions", "Решения и договорённости", "Что решили и о чём договорились",
                     true, "Перечисли принятые решения.", json::array())});
    // An optional select field with three options, used by the second sales template.
    json stage = field("deal_stage", "Этап сделки", "select", false);
    stage["options"] = json::array({"Знакомство", "Переговоры", "Закрытие"});
    category("sales", "Продажи", "Разбор звонков с клиентами", 2,
             {detail("tpl-client", "Карточка клиента", "Потребности, бюджет и следующий шаг", true,
                     "Составь карточку клиента {{client_name}} на этапе {{deal_stage}}.",
                     json::array({field("client_name", "Имя клиента", "text", true), stage})),
              detail("tpl-objections", "Возражения клиента", "Возражения и ответы на них", true,
                     "Выпиши возражения клиента и ответы на них.", json::array())});
    category("hr", "Найм", "Собеседования и оценка кандидатов", 3,
             {detail("tpl-candidate", "Оценка кандидата", "Сильные стороны, риски, решение", true,
                     "Оцени кандидата на вакансию {{position}}.",
                     json::array({field("position", "Вакансия", "text", true)})),
              detail("tpl-interview", "Итоги собеседования", "Вопросы и ответы кандидата", true,
                     "Перескажи ход собеседования.", json::array())});
  }

  std::vector<ordered>::iterator find(std::vector<ordered>& list, const std::string& guid) {
    return std::find_if(list.begin(), list.end(),
                        [&](const ordered& t) { return t.value("guid", "") == guid; });
  }
};

FakeBackend::SmartReportsState& FakeBackend::smart_reports_locked() const {
  // Created on first use, even from const methods. The caller must hold mu_.
  if (!smart_reports_) smart_reports_ = std::make_shared<SmartReportsState>();
  return *smart_reports_;
}

namespace {

// `given` laid over a template with every key; `guid_if_none` when it has none.
ordered full_template(const std::string& given_json, const std::string& guid_if_none) {
  // json::parse throws on invalid text. Keys in the body override the defaults, created_at
  // included. A guid that is missing, not a string or empty is replaced by guid_if_none.
  const json given = json::parse(given_json);
  ordered full = detail(guid_if_none, "", "", true, "", json::array());
  full["created_at"] = iso_now();
  for (const auto& [key, value] : given.items()) full[key] = value;
  if (!full["guid"].is_string() || full["guid"].get<std::string>().empty()) {
    full["guid"] = guid_if_none;
  }
  return full;
}

std::string newest_first(const std::vector<ordered>& list, bool meta) {
  ordered out = ordered::array();
  // Reverse order turns oldest-first storage into newest-first output. With meta set, each
  // template is reduced to its five-key summary.
  for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(meta ? meta_of(*it) : *it);
  return out.dump();
}

}  // namespace

std::string FakeBackend::add_my_template(std::int64_t user_id, const std::string& detail_json) {
  std::lock_guard lock(mu_);
  auto& st = smart_reports_locked();
  // The counter advances even when the body supplies its own guid, which is then the one kept and
  // returned.
  ordered full = full_template(detail_json, fmt::format("my-{}", st.next++));
  std::string guid = full["guid"].get<std::string>();
  st.own[user_id].push_back(std::move(full));
  return guid;
}

std::string FakeBackend::add_draft(std::int64_t user_id, const std::string& detail_json) {
  std::lock_guard lock(mu_);
  auto& st = smart_reports_locked();
  ordered full = full_template(detail_json, fmt::format("draft-{}", st.next++));
  // A seeded draft starts inactive unless its body sets is_active itself.
  if (!json::parse(detail_json).contains("is_active")) full["is_active"] = false;
  std::string guid = full["guid"].get<std::string>();
  st.drafts[user_id].push_back(std::move(full));
  return guid;
}

std::string FakeBackend::my_templates(std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  // operator[] adds an empty list for a user who has none, so an unknown user gets "[]".
  return newest_first(smart_reports_locked().own[user_id], false);
}

std::string FakeBackend::drafts(std::int64_t user_id) const {
  std::lock_guard lock(mu_);
  return newest_first(smart_reports_locked().drafts[user_id], false);
}

void FakeBackend::refuse_generation(int status, std::string body) {
  std::lock_guard lock(mu_);
  auto& st = smart_reports_locked();
  // Status 0 clears the refusal, and any other status installs it.
  if (status == 0) {
    st.refusal.reset();
  } else {
    st.refusal = Answer{status, std::move(body)};
  }
}

void FakeBackend::set_generation_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  smart_reports_locked().latency = latency;
}

void FakeBackend::wait_generation_latency() {
  std::chrono::milliseconds latency{0};
  {
    std::lock_guard lock(mu_);
    latency = smart_reports_locked().latency;
  }
  if (latency.count() > 0) sleep_unless_stopping(latency);
}

namespace {

// The reports list of a recording as an object with a "reports" array (a text that is not one
// starts a new list).
ordered list_of(const std::string& text) {
  // Parsing without exceptions marks bad text as discarded, and such text is replaced by an empty
  // object.
  ordered list = ordered::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_object()) list = ordered::object();
  if (!list.contains("reports") || !list["reports"].is_array()) list["reports"] = ordered::array();
  return list;
}

// "processing" with polling while a report of the list is, else "completed" without.
void settle_status(ordered& list) {
  // The list stays "processing" while any object item has that status. For example, one item
  // "completed" and one "processing" give should_poll true and retry_after_ms 1000.
  bool processing = false;
  for (const auto& item : list["reports"]) {
    processing = processing || (item.is_object() && item.value("status", "") == "processing");
  }
  list["report_status"] = processing ? "processing" : "completed";
  list["should_poll"] = processing;
  list["retry_after_ms"] = processing ? ordered(1000) : ordered(nullptr);
}

}  // namespace

// Counts one read of a recording's list for its unfinished runs. With kReadsUntilDone = 2, the
// first read leaves a run's reads at 1. The second read brings it to 2 and completes it, and
// reports_of shows it completed from the third read on.
void FakeBackend::count_reports_read_locked(const std::string& conf_id) {
  auto& st = smart_reports_locked();
  std::vector<SmartReportsState::Run> done;
  std::erase_if(st.runs, [&](SmartReportsState::Run& run) {
    // The conf_id test comes first, so runs of other recordings have their counters left alone.
    if (run.conf_id != conf_id || ++run.reads < kReadsUntilDone) return false;
    done.push_back(run);
    return true;
  });
  if (done.empty()) return;
  // operator[] creates an empty entry when the recording has no list, and list_of turns it into an
  // object with an empty "reports" array.
  ordered list = list_of(reports_lists_[conf_id]);
  for (const auto& run : done) {
    for (auto& item : list["reports"]) {
      if (item.is_object() && item.value("guid", "") == run.guid) {
        item["status"] = "completed";
        item["completed_at"] = iso_now();
      }
    }
    // The detail entry is created if it is missing. Its other keys survive, and status and
    // output_payload are replaced.
    auto& report = reports_[conf_id + "/" + run.guid];
    ordered full = ordered::parse(report, nullptr, false);
    if (full.is_discarded() || !full.is_object()) full = ordered::object();
    full["status"] = "completed";
    full["output_payload"] = ordered{{"content", run.content}};
    report = full.dump();
  }
  settle_status(list);
  reports_lists_[conf_id] = list.dump();
}

void FakeBackend::finish_reports(const std::string& conf_id) {
  std::lock_guard lock(mu_);
  // kReadsUntilDone counted reads complete every run of the recording, whatever each run's count
  // was before.
  for (int i = 0; i < kReadsUntilDone; ++i) count_reports_read_locked(conf_id);
}

// a names the category slug, template guid, draft guid or recording, depending on op. b is used
// only by ReportDelete, as the report guid.
std::pair<int, std::string> FakeBackend::smart_report_answer(std::int64_t user_id, SmartReportOp op,
                                                             const std::string& a,
                                                             const std::string& b,
                                                             const std::string& body_text) {
  std::lock_guard lock(mu_);
  auto& st = smart_reports_locked();
  // An empty body parses as null and bad text as discarded. Neither is an object, so operations
  // that need a body get 422.
  json body = json::parse(body_text.empty() ? "null" : body_text, nullptr, false);
  // Both lists are created empty for a user seen for the first time.
  auto& own = st.own[user_id];
  auto& user_drafts = st.drafts[user_id];
  const bool generation = op == SmartReportOp::DraftGenerate || op == SmartReportOp::DraftTest ||
                          op == SmartReportOp::ReportGenerate;
  // The refusal is checked before the body, so even a malformed generating request gets the
  // refusal.
  if (generation && st.refusal) return *st.refusal;
  const bool needs_object = op == SmartReportOp::CreateMyTemplate ||
                            op == SmartReportOp::DraftGenerate ||
                            op == SmartReportOp::DraftUpdate || op == SmartReportOp::DraftTest ||
                            op == SmartReportOp::ReportGenerate;
  if (needs_object && !body.is_object()) return {422, key_body("invalid_input_data")};

  // A test run or a report run of template `tpl` on recording `conf`.
  const auto start_run = [&](const std::string& conf, const ordered& tpl, bool test) -> Answer {
    // input_values may be missing, which counts as an empty object, but if present it must be an
    // object.
    const auto values = body.value("input_values", json::object());
    if (!values.is_object()) return {422, key_body("invalid_input_data")};
    // A recording with no reports list must be a library conference of this user. Any non-200
    // lookup answer is passed back unchanged.
    const auto listed = reports_lists_.find(conf);
    if (listed == reports_lists_.end()) {
      const auto recording = library_conference_locked(user_id, conf);
      if (!recording) return not_found();
      if (recording->first != 200) return *recording;
    }
    ordered list = list_of(listed == reports_lists_.end() ? "{}" : listed->second);
    const std::string tpl_guid = tpl.value("guid", "");
    // Only report runs are checked: an existing non-test report of the same template that has not
    // failed gives 409. Test runs neither conflict nor block.
    if (!test) {
      for (const auto& item : list["reports"]) {
        if (item.is_object() && item.value("report_template_guid", "") == tpl_guid &&
            !item.value("is_draft_test", false) && item.value("status", "") != "failed") {
          return {409, R"j({"detail":[{"key":"duplicate_report",)j"
                       R"j("msg":"Report already exists (duplicate)"}]})j"};
        }
      }
    }
    const std::string guid = fmt::format("run-{}", st.next++);
    const std::string name = tpl.value("name", "");
    // New runs go first, so the list reads newest first.
    list["reports"].insert(list["reports"].begin(), ordered{{"guid", guid},
                                                            {"status", "processing"},
                                                            {"report_template_name", name},
                                                            {"report_template_guid", tpl_guid},
                                                            {"is_draft_test", test},
                                                            {"error_message", nullptr},
                                                            {"created_at", iso_now()},
                                                            {"completed_at", nullptr}});
    settle_status(list);
    reports_lists_[conf] = list.dump();
    // The detail stays "processing" with a null output_payload until the run completes.
    reports_[conf + "/" + guid] = ordered{
        {"guid", guid},
        {"status", "processing"},
        {"report_template_name", name},
        {"output_payload", nullptr}}.dump();
    // The report text is built now from the given values and stored in the detail only when the
    // run completes.
    st.runs.push_back({conf, guid, report_markdown(name, values), 0});
    return {200, json{{"report_guid", guid}, {"status", "processing"}}.dump()};
  };

  switch (op) {
    case SmartReportOp::Categories: {
      ordered out = ordered::array();
      for (const auto& c : st.categories) out.push_back(c);
      return {200, out.dump()};
    }
    case SmartReportOp::CategoryTemplates: {
      // An unknown slug gives 404.
      const auto it = st.in_category.find(a);
      if (it == st.in_category.end()) return not_found();
      ordered out = ordered::array();
      // Each guid in in_category was seeded into public_templates in the same step, so this lookup
      // finds an existing template.
      for (const auto& guid : it->second) out.push_back(meta_of(st.public_templates[guid]));
      return {200, out.dump()};
    }
    case SmartReportOp::MyTemplates:
      return {200, newest_first(own, true)};
    case SmartReportOp::MyTemplate: {
      // The user's own templates are searched before public ones, so an own template hides a
      // public one with the same guid.
      if (const auto it = st.find(own, a); it != own.end()) return {200, it->dump()};
      if (const auto it = st.public_templates.find(a); it != st.public_templates.end()) {
        return {200, it->second.dump()};
      }
      return not_found();
    }
    case SmartReportOp::CreateMyTemplate: {
      // guid, is_active and created_at from the body are always replaced. The reply carries only
      // the five-key summary.
      ordered full = full_template(body.dump(), "");
      full["guid"] = fmt::format("my-{}", st.next++);
      full["is_active"] = true;
      full["created_at"] = iso_now();
      own.push_back(full);
      return {200, meta_of(full).dump()};
    }
    case SmartReportOp::Drafts:
      return {200, newest_first(user_drafts, false)};
    case SmartReportOp::Draft: {
      const auto it = st.find(user_drafts, a);
      return it == user_drafts.end() ? not_found() : Answer{200, it->dump()};
    }
    case SmartReportOp::DraftGenerate: {
      const std::string description = text_of(body, "description").value_or("");
      if (trim(description).empty()) return {422, key_body("invalid_input_data")};
      const auto fields_text = text_of(body, "input_fields_description");
      // A non-empty draft_guid regenerates that draft in place, keeping its guid and created_at.
      // An unknown guid gives 404.
      const auto regenerate = text_of(body, "draft_guid");
      auto target = user_drafts.end();
      if (regenerate && !regenerate->empty()) {
        target = st.find(user_drafts, *regenerate);
        if (target == user_drafts.end()) return not_found();
      }
      const json schema = fields_from(fields_text.value_or(""));
      std::string name = draft_name(description);
      // A description that starts with a terminator, such as ".", has an empty first sentence, so
      // the default name is used.
      if (name.empty()) name = "Новый шаблон";
      ordered draft =
          detail(target == user_drafts.end() ? fmt::format("draft-{}", st.next++)
                                             : (*target)["guid"].get<std::string>(),
                 name, trim(description), false, prompt_from(description, schema), schema);
      draft["created_at"] =
          target == user_drafts.end() ? ordered(iso_now()) : (*target)["created_at"];
      draft["updated_at"] = iso_now();
      // The raw description is kept here, while the description field holds it trimmed.
      draft["user_report_description"] = description;
      draft["user_input_fields_description"] =
          fields_text ? ordered(*fields_text) : ordered(nullptr);
      if (target == user_drafts.end()) {
        user_drafts.push_back(draft);
      } else {
        *target = draft;
      }
      return {200, draft.dump()};
    }
    case SmartReportOp::DraftUpdate: {
      const auto it = st.find(user_drafts, a);
      if (it == user_drafts.end()) return not_found();
      // input_schema must be an array. The three text fields become empty strings when they are
      // missing or not strings.
      if (!body.contains("input_schema") || !body["input_schema"].is_array()) {
        return {422, key_body("invalid_input_data")};
      }
      (*it)["name"] = text_of(body, "name").value_or("");
      (*it)["description"] = text_of(body, "description").value_or("");
      (*it)["user_prompt_template"] = text_of(body, "user_prompt_template").value_or("");
      (*it)["input_schema"] = body["input_schema"];
      (*it)["updated_at"] = iso_now();
      return {200, it->dump()};
    }
    case SmartReportOp::DraftDelete: {
      const auto it = st.find(user_drafts, a);
      if (it == user_drafts.end()) return not_found();
      // A successful delete answers 204 with an empty body.
      user_drafts.erase(it);
      return {204, ""};
    }
    case SmartReportOp::DraftTest: {
      const auto it = st.find(user_drafts, a);
      if (it == user_drafts.end()) return not_found();
      // The recording is named in the body here, not in the path.
      return start_run(text_of(body, "conference_guid").value_or(""), *it, true);
    }
    case SmartReportOp::DraftConfirm: {
      const auto it = st.find(user_drafts, a);
      if (it == user_drafts.end()) return not_found();
      // The confirmed template keeps the draft's guid and becomes active, and the draft is removed
      // from the drafts list.
      ordered confirmed = *it;
      confirmed["is_active"] = true;
      confirmed["updated_at"] = iso_now();
      user_drafts.erase(it);
      own.push_back(std::move(confirmed));
      return {200, R"({"status":"confirmed"})"};
    }
    case SmartReportOp::ReportGenerate: {
      // Here a is the recording. The template is looked up among the user's own templates first,
      // then the public ones.
      const std::string guid = text_of(body, "template_guid").value_or("");
      if (const auto it = st.find(own, guid); it != own.end()) return start_run(a, *it, false);
      if (const auto it = st.public_templates.find(guid); it != st.public_templates.end()) {
        return start_run(a, it->second, false);
      }
      return not_found();
    }
    case SmartReportOp::ReportDelete: {
      // Every item whose guid equals b is removed. If none matched, the answer is 404 and nothing
      // changes. Otherwise the unfinished run and its detail go too.
      const auto listed = reports_lists_.find(a);
      if (listed == reports_lists_.end()) return not_found();
      ordered list = list_of(listed->second);
      auto& items = list["reports"];
      const auto before = items.size();
      for (auto it = items.begin(); it != items.end();) {
        it = it->is_object() && it->value("guid", "") == b ? items.erase(it) : it + 1;
      }
      if (items.size() == before) return not_found();
      std::erase_if(st.runs, [&](const auto& run) { return run.conf_id == a && run.guid == b; });
      reports_.erase(a + "/" + b);
      settle_status(list);
      listed->second = list.dump();
      return {204, ""};
    }
  }
  // Reached only for an op value that no case of the switch handles.
  return not_found();
}

}  // namespace mk::testing

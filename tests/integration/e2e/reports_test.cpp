// Report templates end to end: the real program under a private Xvfb, D-Bus session and Secret
// Service, against the backend test server with its public template catalogue. On a recording the
// user describes a report of their own, has the template drafted, test-runs it with a field
// filled in, publishes it from the finished test report and generates a report with it.
//
// Everything is waited for through the page and the backend's state, with generous overall
// limits; nothing depends on how fast the machine runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The report tabs of the open recording.
constexpr const char* kReportHelpers = R"js(
const reportTabs = () => [...document.querySelectorAll('.mk-report-tab[data-report]')];
)js";

class ReportsEndToEnd : public EndToEnd {
 protected:
  int report_tabs_count() { return page("return reportTabs().length;").get<int>(); }
  json page(const std::string& script) { return run(std::string(kReportHelpers) + script); }
  ::testing::AssertionResult page_until(const std::string& condition,
                                        std::chrono::milliseconds timeout = 60s) {
    return wait_for("(() => { " + std::string(kReportHelpers) + " return " + condition + "; })()",
                    timeout);
  }
};

TEST_F(ReportsEndToEnd, DraftATemplateTestItPublishItAndGenerateAReport) {
  const std::string org = "personal-" + std::to_string(demo_);
  // A plan with reports: on the free plan the tab shows its paywall.
  ASSERT_TRUE(backend_.start_subscription(org, "pro"));
  const std::string guid = backend_.add_library_recording(
      org, R"({"topic":"Встреча с клиентом","duration":1800,"speakers_count":2})");
  backend_.seed_transcript(guid, 30min, 2);

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("reports-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));

  // The recording opened from the list, its reports tab chosen.
  ASSERT_TRUE(page_until("document.body.innerText.includes('Встреча с клиентом')"));
  page(
      "[...document.querySelectorAll('[data-testid=\"list-row\"]')]"
      ".find((r) => r.innerText.includes('Встреча с клиентом')).click(); return null;");
  ASSERT_TRUE(page_until("present('[data-view=\"conference\"][data-phase=\"ready\"]')"));
  ASSERT_TRUE(page_until("tab('Отчёты') !== null"));
  page("openTab('Отчёты'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"reports-new\"]')"));

  // The catalogue, then the wizard on a new template.
  page("press('[data-testid=\"reports-new\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"new-report-dialog\"]')"));
  ASSERT_TRUE(page_until("present('[data-testid=\"template-row-tpl-summary\"]')"));
  screenshot("reports-catalogue");
  page("press('[data-testid=\"template-section-mine\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"template-create\"]')"));
  page("press('[data-testid=\"template-create\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"template-wizard\"]')"));
  page(
      "typeArea('[data-testid=\"wizard-description\"]', 'Итоги встречи с клиентом и следующие "
      "шаги');"
      "typeArea('[data-testid=\"wizard-fields-description\"]', 'Имя клиента'); return null;");
  ASSERT_TRUE(page_until("!need('[data-testid=\"wizard-generate\"]').disabled"));
  page("press('[data-testid=\"wizard-generate\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"wizard-draft-name\"]')"));
  screenshot("reports-draft");

  // The test run: the draft's one field filled in on the values step.
  page("press('[data-testid=\"wizard-test\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-field=\"field_1\"] input')"));
  page("typeArea('[data-field=\"field_1\"] input', 'ООО Ромашка'); return null;");
  ASSERT_TRUE(page_until("!need('[data-testid=\"wizard-values-run\"]').disabled"));
  page("press('[data-testid=\"wizard-values-run\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"wizard-test-started\"]')"));
  screenshot("reports-test-started");
  std::string test_body;
  for (const auto& r : backend_.requests()) {
    if (r.method == "POST" && r.path.ends_with("/test")) test_body = r.body;
  }
  ASSERT_FALSE(test_body.empty());
  const json test = json::parse(test_body);
  EXPECT_EQ(test["conference_guid"], guid);
  EXPECT_EQ(test["input_values"], json({{"field_1", "ООО Ромашка"}}));
  page("press('[data-testid=\"wizard-close\"]'); return null;");
  ASSERT_TRUE(page_until("!present('[data-testid=\"template-wizard\"]')"));

  // The test report finishes in the list; from it the draft is published.
  backend_.finish_reports(guid);
  ASSERT_TRUE(page_until("reportTabs().some((t) => t.dataset.state === 'draft')", 90s));
  page("reportTabs().find((t) => t.dataset.state === 'draft').click(); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"report-open-template\"]')"));
  screenshot("reports-test-report");
  page("press('[data-testid=\"report-open-template\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"wizard-publish\"]')"));
  page("press('[data-testid=\"wizard-publish\"]'); return null;");
  ASSERT_TRUE(page_until("!present('[data-testid=\"template-wizard\"]')"));

  // The published template in "Мои шаблоны" generates a report with its field filled in.
  const json mine = json::parse(backend_.my_templates(demo_));
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(json::parse(backend_.drafts(demo_)), json::array());
  const std::string template_guid = mine[0]["guid"];
  const std::string row = "[data-testid=\"template-row-" + template_guid + "\"]";
  page("press('[data-testid=\"reports-new\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"template-section-mine\"]')"));
  page("press('[data-testid=\"template-section-mine\"]'); return null;");
  ASSERT_TRUE(page_until("present('" + row + "')"));
  page("press('" + row + " button'); return null;");
  ASSERT_TRUE(page_until("present('[data-field=\"field_1\"] input')"));
  page("typeArea('[data-field=\"field_1\"] input', 'ООО Ромашка'); return null;");
  screenshot("reports-own-template");
  const int before = report_tabs_count();
  page("press('[data-testid=\"report-create\"]'); return null;");
  ASSERT_TRUE(page_until("!present('[data-testid=\"new-report-dialog\"]')"));
  ASSERT_TRUE(page_until("reportTabs().length === " + std::to_string(before + 1)));
  std::string run_body;
  for (const auto& r : backend_.requests()) {
    if (r.method == "POST" && r.path.ends_with("/generate") &&
        r.path != "/smart-reports/templates/draft/generate")
      run_body = r.body;
  }
  ASSERT_FALSE(run_body.empty());
  const json run_request = json::parse(run_body);
  EXPECT_EQ(run_request["template_guid"], template_guid);
  EXPECT_EQ(run_request["input_values"], json({{"field_1", "ООО Ромашка"}}));

  // The run finishes and its report opens.
  backend_.finish_reports(guid);
  ASSERT_TRUE(page_until("present('[data-testid=\"report-ready\"]')", 90s));
  ASSERT_TRUE(page_until("reportTabs().every((t) => t.dataset.state !== 'generating')", 90s));
  // Its diagram and formula are drawn, not shown as their source.
  ASSERT_TRUE(page_until(
      "[...document.querySelectorAll('[data-testid=\"report-ready\"] "
      "[data-testid=\"report-diagram\"] svg')].some((s) => s.textContent.includes('Релиз'))"));
  ASSERT_TRUE(page_until("present('[data-testid=\"report-ready\"] .katex')"));
  screenshot("reports-generated");
}

// The cloud assistants: on a plan with MCP the view shows the server's address and the app the
// user connected; a token made for an editor is shown once with its set-up text, lands in the
// list, and is disconnected after the question.
TEST_F(ReportsEndToEnd, ConnectAnAssistantWithATokenAndDisconnectIt) {
  const std::string org = "personal-" + std::to_string(demo_);
  ASSERT_TRUE(backend_.start_subscription(org, "pro"));
  backend_.add_mcp_connection(demo_, R"({"client_name":"Claude"})");

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("integrations-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));
  page("click('MCP и API'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"mcp-server-url\"]')"));
  ASSERT_TRUE(page_until("need('[data-testid=\"mcp-server-url\"]').textContent.includes('" +
                         backend_.url() + "/mcp')"));
  ASSERT_TRUE(page_until("document.body.innerText.includes('Claude')"));
  screenshot("integrations-view");

  // An editor connected by token: the name is the editor's, the token shown once.
  page("press('[data-testid=\"mcp-connect\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"connect-client-cursor\"]')"));
  page("press('[data-testid=\"connect-client-cursor\"]'); return null;");
  ASSERT_TRUE(page_until("need('[data-testid=\"token-name\"]').value === 'Cursor'"));
  page("press('[data-testid=\"token-create\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"token-value\"]')"));
  const std::string token =
      page("return need('[data-testid=\"token-value\"]').textContent.trim();").get<std::string>();
  EXPECT_TRUE(token.starts_with("mkc_")) << token;
  EXPECT_TRUE(
      page("return need('[data-testid=\"setup-text\"]').textContent.includes('" + token + "');")
          .get<bool>());
  const json tokens = json::parse(backend_.mcp_tokens_of(demo_));
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["name"], "Cursor");
  screenshot("integrations-token");
  page("press('[data-testid=\"connect-done\"]'); return null;");
  ASSERT_TRUE(page_until("!present('[data-testid=\"token-value\"]')"));
  EXPECT_FALSE(
      page("return document.documentElement.outerHTML.includes('" + token + "');").get<bool>());

  // The token in the list, disconnected after the question.
  ASSERT_TRUE(page_until("present('[data-testid=\"connection-row\"][data-kind=\"token\"]')"));
  page(
      "need('[data-testid=\"connection-row\"][data-kind=\"token\"] "
      "[data-testid=\"connection-revoke\"]').click(); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"revoke-confirm\"]')"));
  page("press('[data-testid=\"revoke-confirm\"]'); return null;");
  ASSERT_TRUE(page_until("!present('[data-testid=\"connection-row\"][data-kind=\"token\"]')"));
  EXPECT_EQ(backend_.mcp_tokens_of(demo_), "[]");
  screenshot("integrations-revoked");
}

}  // namespace
}  // namespace mk::testing

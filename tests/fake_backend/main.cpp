// fake-backend: the backend test server as a program. Prints its port on the first line of
// standard output, then serves on loopback until SIGINT or SIGTERM. It knows one user, whose
// e-mail and password it prints on standard error, and one recording of theirs: a 45-minute
// meeting with its transcript, a report and a chat. The user also owns a team workspace with two
// colleagues, a few folders and a pending invitation, and is invited to a colleague's workspace.
// Their own workspace is on the free plan, the team on a paid one with seats and payments, which
// also lets the team use the cloud MCP access: one app is connected to it and one token issued.
// Beside it runs the payment service's test server, whose port is the second line of standard
// output; a payment completed on its page adds the minutes to the workspace's balance.
//
// With --latency-ms, every answer of the backend waits that long first (a link far away).
//
//   fake-backend [--port N] [--payment-port N] [--latency-ms N]     (0 or none: a free port)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/fake_payment.hpp"

int main(int argc, char** argv) {
  mk::testing::FakeBackendOptions options;
  int payment_port = 0;
  int latency_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--payment-port") == 0 && i + 1 < argc) {
      payment_port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--latency-ms") == 0 && i + 1 < argc) {
      latency_ms = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--payment-port N] [--latency-ms N]\n", argv[0]);
      return 2;
    }
  }
  // The signals are taken by sigwait below, never by a handler on a server thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    mk::testing::FakeBackend backend(options);
    backend.set_latency(std::chrono::milliseconds(latency_ms));
    // One user to sign in with, by e-mail or through the browser sign-in.
    const auto demo = backend.add_user("demo@example.com", "Demo User");
    backend.set_password(demo, "demo-password");
    backend.set_oauth_user(demo);
    const std::string guid = backend.add_library_recording(
        "personal-" + std::to_string(demo),
        R"({"topic":"Планёрка команды","duration":2700,"speakers_count":3,"language":"ru"})");
    backend.seed_transcript(guid, std::chrono::minutes(45), 3);
    backend.set_chat(guid, R"({"short_summary":"Команда обсудила бюджет и сроки релиза."})");
    backend.set_reports(guid, R"({"report_status":"completed","reports":[{"guid":"r1",)"
                              R"("status":"completed","report_template_name":"Итоги встречи",)"
                              R"("created_at":"2026-12-01T10:00:00Z"}],"should_poll":false})");
    backend.set_report(guid, "r1",
                       R"({"guid":"r1","status":"completed",)"
                       R"("report_template_name":"Итоги встречи","output_payload":)"
                       R"({"content":"## Решения\n- Бюджет утверждён\n- Релиз в пятницу"}})");
    // --- Smart reports ---
    // One template of their own with input fields; generations take long enough to be seen.
    backend.add_my_template(
        demo, R"({"name":"Разбор звонка с клиентом","description":"Потребности, возражения, шаги",)"
              R"("user_prompt_template":"Разбери звонок с клиентом {{client}}: {{focus}}.",)"
              R"("input_schema":[{"key":"client","label":"Клиент","type":"text","required":true},)"
              R"({"key":"focus","label":"На чём сосредоточиться","type":"textarea"}]})");
    backend.set_generation_latency(std::chrono::milliseconds(1500));
    // --- end of smart reports ---
    // A team to switch to: folders with recordings, members in their roles, an invitation.
    const auto olga = backend.add_user("olga@example.com", "Ольга Смирнова");
    const auto ivan = backend.add_user("ivan@example.com", "Иван Петров");
    const std::string team = backend.add_organization(demo, "team", {olga, ivan}, "Отдел продаж");
    backend.set_member_role(team, olga, "admin");
    const std::string clients = backend.add_folder(team, "Клиенты", std::nullopt, "sales");
    backend.add_folder(team, "Ключевые", clients, "finance");
    const std::string hiring = backend.add_folder(team, "Собеседования", std::nullopt, "interview");
    backend.add_library_recording(team, R"({"topic":"Созвон с клиентом","duration":1800})",
                                  clients);
    backend.add_library_recording(team, R"({"topic":"Интервью: аналитик","duration":2400})",
                                  hiring);
    backend.add_library_recording(team, R"({"topic":"Еженедельная встреча","duration":3600})");
    backend.invite(team, "newcomer@example.com");
    backend.set_usage(team, 5400, 3);
    // Plans: the demo user's own workspace on the free plan, so the catalogue offers upgrades;
    // the team on "pro" (the plan with the cloud MCP access) with three seats, two of them taken,
    // and a payment history with a failed renewal.
    backend.start_subscription("personal-" + std::to_string(demo), "free");
    backend.start_subscription(team, "pro", 3);
    backend.give_seat(team, demo);
    backend.give_seat(team, olga);
    for (const char* payment :
         {R"({"kind":"initial","amount":"7470.00","status":"succeeded",)"
          R"("period_start":"2026-09-01T09:00:00","period_end":"2026-10-01T09:00:00",)"
          R"("created_at":"2026-09-01T09:00:00"})",
          R"({"kind":"renewal","attempt_number":1,"amount":"7470.00","status":"canceled",)"
          R"("period_start":"2026-10-01T09:00:00","period_end":"2026-10-31T09:00:00",)"
          R"("failure_reason":"insufficient_funds","created_at":"2026-10-01T09:00:05"})",
          R"({"kind":"renewal","attempt_number":2,"amount":"7470.00","status":"succeeded",)"
          R"("period_start":"2026-10-01T09:00:00","period_end":"2026-10-31T09:00:00",)"
          R"("created_at":"2026-10-02T09:00:00"})",
          R"({"kind":"renewal","amount":"7470.00","status":"succeeded",)"
          R"("period_start":"2026-10-31T09:00:00","period_end":"2026-11-30T09:00:00",)"
          R"("created_at":"2026-10-31T09:00:00"})"}) {
      backend.add_payment(team, payment);  // oldest first: the list shows the newest first
    }
    const std::string theirs = backend.add_organization(olga, "team", {}, "Маркетинг");
    backend.invite(theirs, "demo@example.com");
    // --- Cloud MCP ---
    // An assistant connected through the browser a while ago, and a token for an editor.
    backend.add_mcp_connection(
        demo, R"({"client_name":"Claude","client_uri":"https://claude.ai","logo_uri":null,)"
              R"("scopes":["mcp"],"created_at":"2026-11-20T08:30:00Z",)"
              R"("last_used_at":"2026-12-01T09:15:00Z"})");
    backend.add_mcp_token(demo, "Cursor", 365);
    // --- end of the cloud MCP ---
    // --- The payment service: paid minutes go to the workspace's balance. ---
    mk::testing::FakePaymentService payments("127.0.0.1", payment_port);
    std::mutex balances_mu;
    std::map<std::string, std::int64_t> balances;  // seconds; 3600 until a payment, as the backend
    payments.on_paid([&](std::string org, std::uint32_t minutes) {
      std::lock_guard lock(balances_mu);
      auto& seconds = balances.try_emplace(org, 3600).first->second;
      seconds += std::int64_t{minutes} * 60;
      backend.set_balance_seconds(org, seconds);
      std::fprintf(stderr, "fake-backend: %u minutes paid into %s\n", minutes, org.c_str());
    });
    // --- end of the payment service ---
    std::fprintf(stderr, "fake-backend: sign in as demo@example.com / demo-password\n");
    std::printf("%d\n%d\n", backend.port(), payments.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-backend: %s\n", e.what());
    return 1;
  }
  return 0;
}

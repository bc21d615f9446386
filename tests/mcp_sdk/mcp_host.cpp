// The local MCP server as an assistant meets it, for the SDK client tests: the backend test
// server with a signed-in user's workspaces, folders, recordings, transcripts, reports and local
// drafts, and the real `McpServer` with the real tools on a free loopback port.
//
// Prints one JSON line on stdout once the server listens: {"url", "token", "revoked_token",
// "ids": {...}}, the ids being those of the seeded data that the tests look for; then serves until
// SIGTERM or SIGINT. Everything it wrote lives in a temporary folder that it removes on the way
// out.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/proxy.hpp"
#include "auth/token_store.hpp"
#include "core/rw_cell.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/transcript_gen.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "storage/drafts.hpp"
#include "support/backend_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "mcp_host: " << what << std::endl;
  std::exit(2);
}

// The tools' reports, on stderr for whoever reads the test's output.
class PrintedEvents final : public mk::mcp::McpEvents {
 public:
  void status_changed() override { std::cerr << "mcp_host: status changed" << std::endl; }
  void tool_called(std::string_view tool, bool ok,
                   std::optional<std::string_view> error_code) override {
    std::cerr << "mcp_host: tool " << tool << (ok ? " ok" : " failed ")
              << (error_code ? *error_code : "") << std::endl;
  }
};

// A port that nothing listens on right now; the start below retries when another program takes
// it in between.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    die("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

fs::path make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mk-mcp-sdk-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  return pattern;
}

// A short transcript whose text the tests know line by line: a turn made of a plain text and a
// word list, a turn past the first minute, and a speaker missing from the speaker list.
constexpr const char* kSpeeches = R"([
  {"id":1,"speaker_id":1,"timestamp":5.0,"uuid":"s1","text":"Hello  everyone"},
  {"id":2,"speaker_id":1,"timestamp":10.0,"uuid":"s2",
   "text":[[10.0,10.4,0.9,"Let's"],[10.4,10.9,0.9,"start"],[11.0,11.2,0.9]]},
  {"id":3,"speaker_id":2,"timestamp":65.5,"uuid":"s3","text":"Thanks, Anna"},
  {"id":4,"speaker_id":7,"timestamp":120.0,"uuid":"s4","text":"Guest here"}
])";
constexpr const char* kSpeakers = R"([{"id":1,"name":"Anna"},{"id":2,"name":"Boris"}])";

}  // namespace

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // `sigwait` below takes the two signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const fs::path dir = make_temp_dir();
  int rc = 0;
  {
    mk::testing::FakeBackend backend;
    const std::int64_t user = backend.add_user("sdk@example.com", "Sasha Test");
    const mk::testing::TokenPair pair = backend.issue_tokens(user, std::chrono::hours(24));
    const std::string personal = "personal-" + std::to_string(user);
    // The personal workspace's plan includes MCP; the team has no subscription.
    if (!backend.start_subscription(personal, "pro")) die("no plan pro");
    const std::string team = backend.add_organization(user, "team", {}, "Research Team");

    const std::string projects = backend.add_folder(personal, "Projects");
    const std::string design = backend.add_folder(personal, "Design", projects);

    const std::string long_rec =
        backend.add_library_recording(personal, json{{"topic", "Long all-hands"},
                                                     {"duration", 10800.0},
                                                     {"create_datetime", "2026-02-01T08:00:00"},
                                                     {"speakers_count", 4}}
                                                    .dump());
    backend.seed_transcript(long_rec, std::chrono::hours(3), 4);
    const std::string locked = backend.add_library_recording(
        personal,
        json{{"topic", "Locked planning"}, {"create_datetime", "2025-01-20T12:00:00"}}.dump());
    backend.set_access_locked(locked, true, "2026-11-30T00:00:00", 0);
    const std::string weekly =
        backend.add_library_recording(personal,
                                      json{{"topic", "Weekly sync"},
                                           {"duration", 1800.0},
                                           {"create_datetime", "2026-03-14T09:30:00"},
                                           {"processed_datetime", "2026-03-14T10:05:00"},
                                           {"language", "en"},
                                           {"speakers_count", 2}}
                                          .dump(),
                                      projects);
    backend.set_transcript(weekly, kSpeeches, kSpeakers);
    backend.set_reports(weekly, json{{"report_status", "completed"},
                                     {"reports",
                                      {{{"guid", "rep-1"},
                                        {"status", "completed"},
                                        {"report_template_name", "Summary"},
                                        {"created_at", "2026-03-14T10:31:00+03:00"}},
                                       {{"guid", "rep-2"},
                                        {"status", "processing"},
                                        {"report_template_name", "Action items"},
                                        {"created_at", nullptr}}}},
                                     {"should_poll", false},
                                     {"retry_after_ms", nullptr}}
                                    .dump());
    backend.set_report(
        weekly, "rep-1",
        json{{"guid", "rep-1"},
             {"status", "completed"},
             {"report_template_name", "Summary"},
             {"output_payload", {{"markdown", "## Key points\n- Ship it"}, {"content", 3}}}}
            .dump());

    auto tokens = std::make_shared<mk::auth::TokenStore>();
    tokens->set_tokens(pair.access_token, pair.refresh_token);
    mk::api::ApiClient api(tokens, mk::testing::backend_client_options(backend.url()));

    // Two drafts on this computer: one that became the weekly recording, with its file, and one
    // not sent yet.
    auto drafts = std::make_shared<mk::storage::drafts::DraftStore>(dir / "recordings");
    if (auto s = drafts->switch_user(user, dir / "recordings", {dir / "recordings"}); !s.ok()) {
      die("drafts: " + s.error().debug());
    }
    const fs::path user_dir = dir / "recordings" / mk::storage::drafts::user_dir_name(user);
    const auto add_draft = [&](const std::string& id, const std::string& topic,
                               mk::storage::drafts::DraftStatus status, std::uint64_t duration_ms,
                               std::optional<std::string> conference) {
      mk::storage::drafts::Draft d;
      d.id = id;
      d.filename = id + ".mp3";
      d.file_path = (user_dir / id / d.filename).string();
      d.duration_ms = duration_ms;
      d.size_bytes = 4096;
      d.created_at = 1773480600;
      d.status = status;
      d.conference_id = std::move(conference);
      d.topic = topic;
      fs::create_directories(user_dir / id);
      std::ofstream(d.file_path, std::ios::binary) << std::string(4096, '\0');
      if (auto s = drafts->add(d); !s.ok()) die("draft: " + s.error().debug());
    };
    add_draft("d-weekly", "Weekly sync", mk::storage::drafts::DraftStatus::Completed, 1800000,
              weekly);
    add_draft("d-local", "Unsent call", mk::storage::drafts::DraftStatus::Recorded, 1900,
              std::nullopt);

    fs::create_directories(dir / "data");
    mk::mcp::McpServer server(dir / "data");
    const auto& registry = server.client_registry();
    registry->switch_user(user);
    auto created = registry->create("SDK test client", "other");
    if (!created.ok()) die("create client: " + created.error().debug());
    auto revoked = registry->create("Revoked client", "other");
    if (!revoked.ok()) die("create client: " + revoked.error().debug());
    if (auto r = registry->revoke(revoked->client.id); !r.ok() || !*r) die("revoke failed");

    auto locale = std::make_shared<mk::RwCell<std::string>>("locale lock poisoned", "en");
    auto target = std::make_shared<mk::RwCell<std::optional<std::string>>>(
        "default target lock poisoned", personal);
    auto deps = mk::mcp::server::make_deps(api, tokens, drafts, locale, target, server,
                                           std::make_shared<PrintedEvents>());

    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      const std::uint16_t candidate = free_port();
      if (auto s = server.set_settings(candidate, true); !s.ok()) {
        die("settings: " + s.error().debug());
      }
      if (server.start(mk::mcp::server::handler_factory(deps)).ok()) port = candidate;
    }
    if (port == 0) die("the server did not start");

    const json ready{{"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                     {"token", created->token},
                     {"revoked_token", revoked->token},
                     {"ids",
                      {{"personal", personal},
                       {"team", team},
                       {"projects", projects},
                       {"design", design},
                       {"weekly", weekly},
                       {"locked", locked},
                       {"long", long_rec}}}};
    std::cout << ready.dump() << std::endl;

    int sig = 0;
    if (sigwait(&stop_signals, &sig) != 0) rc = 1;
    server.stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

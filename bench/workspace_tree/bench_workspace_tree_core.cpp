// bench_workspace_tree_core: what the core spends on a big workspace, as the page asks for it.
// The backend test server on loopback holds a team workspace with 1000 folders five levels deep
// and 10000 recordings spread over them; each run calls, through the real command rows (decoding,
// backend client, record reader and writer), `organizations_list` and `folders_list` as the
// sidebar does on opening the workspace, then `conferences_list` page by page (50 a page, as the
// list scrolls) until every recording has been read. Prints each run, the medians, and the
// process's peak memory (the test server's state included, shown apart).
//
//   build/bench/workspace_tree/bench_workspace_tree_core [runs]
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "commands/call.hpp"
#include "commands/table.hpp"
#include "common/proc_stats.hpp"
#include "fake_backend/fake_backend.hpp"
#include "rt/executor.hpp"
#include "state/app_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecordings = 10000;
constexpr std::uint32_t kPageSize = 50;
// Folders per level, top first: 1000 in all, five levels.
constexpr std::array<int, 5> kLevelSizes = {10, 40, 150, 300, 500};

// The commands here start no background work; a call only needs an executor to hold.
class NoExecutor final : public mk::rt::Executor {
 public:
  void spawn_blocking(std::function<void()> fn) override { fn(); }
  void spawn_long(std::string, std::function<void()> fn) override { fn(); }
  void after(std::chrono::steady_clock::duration, std::function<void()>) override {}
  const mk::rt::Clock& clock() const override { return mk::rt::system_clock(); }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double mib(double kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  mk::testing::FakeBackend backend;
  const auto user = backend.add_user("bench@example.com", "Bench");
  const auto pair = backend.issue_tokens(user);
  const std::string org = backend.add_organization(user, "team", {}, "Большая команда");

  // The tree: each folder hangs under one of the level above, round robin.
  const auto seed_started = Clock::now();
  std::vector<std::vector<std::string>> levels;
  for (std::size_t level = 0; level < kLevelSizes.size(); ++level) {
    std::vector<std::string> guids;
    for (int i = 0; i < kLevelSizes[level]; ++i) {
      std::optional<std::string> parent;
      if (level > 0) parent = levels[level - 1][i % levels[level - 1].size()];
      guids.push_back(backend.add_folder(
          org, "Папка " + std::to_string(level) + "." + std::to_string(i), parent, "folder"));
    }
    levels.push_back(std::move(guids));
  }
  std::vector<std::string> folders;
  for (const auto& level : levels) folders.insert(folders.end(), level.begin(), level.end());
  // Every eleventh recording stays at the root; the others go round the folders.
  for (int i = 0; i < kRecordings; ++i) {
    std::optional<std::string> folder;
    if (i % 11 != 0) folder = folders[static_cast<std::size_t>(i) % folders.size()];
    const nlohmann::json rec = {{"topic", "Встреча №" + std::to_string(i)},
                                {"duration", 600 + i % 3000}};
    backend.add_library_recording(org, rec.dump(), folder);
  }
  const double seed_ms = ms_since(seed_started);
  const double seeded_kib = mk::bench::status_kib(getpid(), "VmHWM");

  mk::api::ApiClientOptions options;
  options.base_url = backend.url();
  options.proxy = std::make_shared<mk::api::SystemProxy>(
      [] { return mk::api::ProxySettings{}; }, std::chrono::seconds(3), std::chrono::seconds(30));
  auto tokens = std::make_shared<mk::auth::TokenStore>();
  tokens->set_tokens(pair.access_token, pair.refresh_token);
  auto state = mk::AppState::create(std::make_shared<mk::api::ApiClient>(tokens, options), tokens,
                                    nullptr, std::filesystem::temp_directory_path(), nullptr);
  const mk::commands::Injector injector{
      .app_state = [&](mk::shell::Application*) { return state; },
      .call_detector = [](mk::shell::Application*) { return nullptr; }};
  NoExecutor executor;

  // One command through its table row, as the dispatcher runs it; the answer's text.
  std::size_t failures = 0;
  auto call = [&](const char* name, const nlohmann::json& args) -> std::string {
    for (const auto& row : mk::commands::all_rows()) {
      if (row.name != name) continue;
      mk::commands::Call c(name, args, nullptr, injector, executor);
      mk::commands::Answer answer = row.handler(c);
      if (!answer.is_value()) {
        ++failures;
        return {};
      }
      return answer.value_text();
    }
    ++failures;
    return {};
  };

  std::printf(
      "bench_workspace_tree_core: %zu folders in %zu levels, %d recordings (seeded in "
      "%.0f ms), pages of %u, %d runs (+1 warm-up)\n",
      folders.size(), levels.size(), kRecordings, seed_ms, kPageSize, runs);
  std::vector<double> open_ms, list_ms, page_ms;
  for (int run = 0; run <= runs; ++run) {
    const auto opened = Clock::now();
    const std::string orgs = call("organizations_list", nlohmann::json::object());
    const std::string tree = call("folders_list", {{"orgGuid", org}});
    const double open = ms_since(opened);
    const auto tree_size = nlohmann::json::parse(tree.empty() ? "[]" : tree).size();

    const auto listed = Clock::now();
    std::size_t read = 0;
    std::size_t pages = 0;
    std::size_t bytes = 0;
    std::vector<double> each;
    for (std::uint32_t page = 1;; ++page) {
      const auto asked = Clock::now();
      const std::string text =
          call("conferences_list", {{"orgGuid", org}, {"page", page}, {"pageSize", kPageSize}});
      each.push_back(ms_since(asked));
      if (text.empty()) break;
      const auto items = nlohmann::json::parse(text)["items"].size();
      bytes += text.size();
      ++pages;
      read += items;
      if (items < kPageSize) break;
    }
    const double list = ms_since(listed);
    if (tree_size != folders.size() || read != static_cast<std::size_t>(kRecordings)) ++failures;
    std::printf(
        "run %d%s: workspaces + folders %.1f ms (%zu folders, %zu bytes); %zu pages, %zu "
        "recordings, %.1f MB in %.0f ms (page median %.2f ms)\n",
        run, run == 0 ? " (warm-up)" : "", open, tree_size, orgs.size() + tree.size(), pages, read,
        static_cast<double>(bytes) / 1e6, list, median(each));
    if (run == 0) continue;
    open_ms.push_back(open);
    list_ms.push_back(list);
    page_ms.push_back(median(each));
  }

  std::printf(
      "median of %d: organizations_list + folders_list %.1f ms; all %d recordings %.0f "
      "ms; one page %.2f ms\n",
      runs, median(open_ms), kRecordings, median(list_ms), median(page_ms));
  // The test server's own share of a page: the same pages asked of it directly, no HTTP.
  std::vector<double> server_ms;
  for (int page = 1;
       page <= (kRecordings + static_cast<int>(kPageSize) - 1) / static_cast<int>(kPageSize);
       ++page) {
    const auto asked = Clock::now();
    const auto reply =
        backend.transcripts(user, org, {.page = page, .page_size = static_cast<int>(kPageSize)});
    server_ms.push_back(ms_since(asked));
    if (reply.first != 200) ++failures;
  }
  std::vector<double> server_tree_ms;
  for (int i = 0; i < runs; ++i) {
    const auto asked = Clock::now();
    if (backend.folders_of(user, org).first != 200) ++failures;
    server_tree_ms.push_back(ms_since(asked));
  }
  std::printf(
      "the test server's own work, asked directly (no HTTP): the folder list %.2f ms, a "
      "page %.2f ms (medians); the rest is the client, the command and loopback HTTP\n",
      median(server_tree_ms), median(server_ms));
  const double peak_kib = mk::bench::status_kib(getpid(), "VmHWM");
  std::printf(
      "peak memory (VmHWM): %.1f MiB in all; %.1f MiB once seeded (the test server's "
      "state), %.1f MiB more while listing\n",
      mib(peak_kib), mib(seeded_kib), mib(peak_kib - seeded_kib));
  if (failures > 0) std::printf("FAILED calls or short reads: %zu\n", failures);
  return failures > 0 ? 1 : 0;
}

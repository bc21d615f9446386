// Prints how long the real program takes, once the user picks a big team workspace in the
// picker, to paint its folder tree in the sidebar and the first page of its recordings: 1000
// folders five levels deep and 10000 recordings, served by the backend test server on loopback.
// The sidebar shows a tree of two levels (deeper folders hang under their top-level folder) and
// every folder starts open, so all 1000 rows are painted; the figures are the top level painted
// (its 10 rows), every row painted, and the list's first page (50 rows) painted.
//
// Each run starts the program afresh, signed in on the personal workspace, so the first switch
// finds nothing cached ("cold"); a second switch in the same run, after going back to the
// personal workspace, shows what the cache gives ("warm"); a switch to a small workspace (no
// folders, one page of recordings) shows what any switch costs. The program runs under a private
// Xvfb, D-Bus session and Secret Service; the page measures itself (performance.now), so the
// automation socket's polling adds nothing.
//
//   build/bench/workspace_tree/bench_workspace_tree_page [--runs 5]
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int g_runs = 5;

// Folders per level, top first: 1000 in all, five levels deep.
constexpr int kLevels[] = {10, 40, 100, 250, 600};
constexpr int kFolders = 10 + 40 + 100 + 250 + 600;
constexpr int kRecordings = 10000;
constexpr int kFirstPage = 50;

constexpr const char* kHelpers = R"js(
const testid = (id, guid) => document.querySelector(
    guid === undefined ? `[data-testid="${id}"]` : `[data-testid="${id}"][data-guid="${guid}"]`);
const frames = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
const openPicker = () => {
  if (!testid('workspace-panel')) press('[data-testid="workspace-picker"]');
};
const folderRows = () => document.querySelectorAll('[data-testid="folder-row"]').length;
const activeIs = (name) => document.querySelector('[data-testid="workspace-picker"]')
    ?.innerText.includes(name) ?? false;
)js";

// With the picker open, picks workspace GUID and resolves with the milliseconds until TOP folder
// rows, TOTAL folder rows and FIRST list rows are painted (two animation frames after they are
// in the page, so the frame is drawn).
constexpr const char* kSwitchAndTime = R"js(
const option = testid('workspace-option', GUID);
if (!option) throw new Error('no workspace option');
const t0 = performance.now();
option.click();
const t = { top: null, all: null, list: null };
for (;;) {
  await new Promise((ok) => requestAnimationFrame(ok));
  if (performance.now() - t0 > 180000) throw new Error('not painted: ' + JSON.stringify(t));
  const top = document.querySelectorAll('[data-testid="folder-row"][data-level="1"]').length;
  const rows = document.querySelectorAll('[data-testid="folder-row"]').length;
  const items = document.querySelectorAll('[data-testid="list-row"]').length;
  const now = [];
  if (t.top === null && top >= TOP) now.push('top');
  if (t.all === null && rows >= TOTAL) now.push('all');
  if (t.list === null && items >= FIRST) now.push('list');
  if (now.length > 0) {
    await frames();
    for (const k of now) t[k] = performance.now() - t0;
  }
  if (t.top !== null && t.all !== null && t.list !== null) return t;
}
)js";

// Presses the toggle of every top-level folder that is open (`close` true) or closed (false);
// how many it pressed.
constexpr const char* kToggleAll = R"js(
const toggleAll = (close) => {
  const toggles = [...document.querySelectorAll(
      `[data-testid="folder-row"][data-level="1"] [data-testid="folder-toggle"][data-open="${close}"]`)];
  for (const t of toggles) t.click();
  return toggles.length;
};
)js";

class WorkspaceTreeBench : public EndToEnd {
 protected:
  json page(const std::string& script) { return run(std::string(kHelpers) + script); }
  ::testing::AssertionResult page_until(const std::string& condition,
                                        std::chrono::milliseconds timeout = 120s) {
    return wait_for("(() => { " + std::string(kHelpers) + " return " + condition + "; })()",
                    timeout);
  }

  // Switches to workspace `guid` without timing it, until `shown` holds.
  void switch_to(const std::string& guid, const std::string& shown) {
    page("openPicker(); return null;");
    ASSERT_TRUE(page_until("testid('workspace-option', " + json(guid).dump() + ") !== null"));
    page("testid('workspace-option', " + json(guid).dump() + ").click(); return null;");
    ASSERT_TRUE(page_until(shown));
  }

  json timed_switch(const std::string& guid, int top, int total = kFolders) {
    page("openPicker(); return null;");
    EXPECT_TRUE(page_until("testid('workspace-option', " + json(guid).dump() + ") !== null"));
    std::string script = kSwitchAndTime;
    const auto put = [&script](const std::string& key, const std::string& value) {
      script.replace(script.find(key), key.size(), value);
    };
    put("GUID", json(guid).dump());
    put("TOP", std::to_string(top));
    put("TOTAL", std::to_string(total));
    put("FIRST", std::to_string(kFirstPage));
    return page(script);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(WorkspaceTreeBench, ThousandFoldersTenThousandRecordings) {
  const std::string personal = "personal-" + std::to_string(demo_);
  backend_.add_library_recording(personal, R"({"topic":"Личная заметка"})");
  const std::string team_name = "Большая команда";
  const std::string team = backend_.add_organization(demo_, "team", {}, team_name);
  const std::string on_personal = "!activeIs(" + json(team_name).dump() +
                                  ") && document.body.innerText.includes('Личная заметка')";

  // Level by level; the folders of a level share out the folders of the level above in turn.
  std::vector<std::string> folders, above;
  for (int level = 0; level < static_cast<int>(std::size(kLevels)); ++level) {
    std::vector<std::string> here;
    for (int i = 0; i < kLevels[level]; ++i) {
      std::optional<std::string> parent;
      if (!above.empty()) parent = above[static_cast<std::size_t>(i) % above.size()];
      char name[48];
      std::snprintf(name, sizeof name, "Папка %d.%03d", level + 1, i + 1);
      here.push_back(backend_.add_folder(team, name, parent));
    }
    folders.insert(folders.end(), here.begin(), here.end());
    above = std::move(here);
  }
  for (int i = 0; i < kRecordings; ++i) {
    backend_.add_library_recording(
        team, json{{"topic", "Встреча " + std::to_string(i + 1)}, {"duration", 1800}}.dump(),
        folders[static_cast<std::size_t>(i) % folders.size()]);
  }
  // For comparison, a small workspace: no folders, one page of recordings.
  const std::string small_name = "Маленькая команда";
  const std::string small = backend_.add_organization(demo_, "team", {}, small_name);
  for (int i = 0; i < kFirstPage; ++i) {
    backend_.add_library_recording(small,
                                   json{{"topic", "Звонок " + std::to_string(i + 1)}}.dump());
  }
  std::printf("workspace: %d folders on %zu levels, %d recordings\n", kFolders, std::size(kLevels),
              kRecordings);

  std::vector<double> cold_top, cold_all, cold_list, warm_top, warm_all, warm_list, small_list,
      closed_top, closed_list;
  for (int run_no = 1; run_no <= g_runs; ++run_no) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    if (run_no == 1) {
      ASSERT_NO_FATAL_FAILURE(sign_in("bench-workspace-tree-"));
    }
    ASSERT_TRUE(page_until("present('[data-testid=\"workspace-picker\"]')"));
    // The workspace kept from the run before is the personal one; were it not, the team's
    // figures of this run would not start cold.
    ASSERT_TRUE(
        page_until("document.body.innerText.includes('Личная заметка') || "
                   "activeIs(" +
                   json(team_name).dump() + ")"));
    bool cold = true;
    if (page("return activeIs(" + json(team_name).dump() + ")").get<bool>()) {
      cold = false;
      ASSERT_NO_FATAL_FAILURE(switch_to(personal, on_personal));
    }

    const json first = timed_switch(team, kLevels[0]);
    ASSERT_TRUE(first.is_object()) << first.dump();
    const json rows =
        page("return document.querySelectorAll('[data-testid=\"folder-row\"]').length");
    if (run_no == 1) screenshot("bench-workspace-tree");
    ASSERT_NO_FATAL_FAILURE(switch_to(personal, on_personal));
    ASSERT_TRUE(page_until("!present('[data-testid=\"folder-row\"]')"));
    const json again = timed_switch(team, kLevels[0]);
    ASSERT_TRUE(again.is_object()) << again.dump();

    (cold ? cold_top : warm_top).push_back(first["top"].get<double>());
    (cold ? cold_all : warm_all).push_back(first["all"].get<double>());
    (cold ? cold_list : warm_list).push_back(first["list"].get<double>());
    warm_top.push_back(again["top"].get<double>());
    warm_all.push_back(again["all"].get<double>());
    warm_list.push_back(again["list"].get<double>());

    // The small workspace, first visit: what a switch costs without the big tree and list.
    ASSERT_NO_FATAL_FAILURE(switch_to(personal, on_personal));
    const json plain = timed_switch(small, 0, 0);
    ASSERT_TRUE(plain.is_object()) << plain.dump();
    small_list.push_back(plain["list"].get<double>());

    // Every top-level folder closed (the sidebar stores it): only the top level is painted.
    const std::string on_team = "activeIs(" + json(team_name).dump() + ")";
    const std::string all_rows = "folderRows() >= " + std::to_string(kFolders);
    const std::string top_rows_only = "folderRows() === " + std::to_string(kLevels[0]);
    ASSERT_NO_FATAL_FAILURE(switch_to(team, on_team));
    ASSERT_TRUE(page_until(all_rows));
    page(std::string(kToggleAll) + "return toggleAll(true);");
    ASSERT_TRUE(page_until(top_rows_only));
    ASSERT_NO_FATAL_FAILURE(switch_to(personal, on_personal));
    const json closed = timed_switch(team, kLevels[0], kLevels[0]);
    ASSERT_TRUE(closed.is_object()) << closed.dump();
    closed_top.push_back(closed["top"].get<double>());
    closed_list.push_back(closed["list"].get<double>());
    page(std::string(kToggleAll) + "return toggleAll(false);");
    ASSERT_TRUE(page_until(all_rows));
    std::printf(
        "run %d: %s switch: top level %.0f ms, all %s folder rows %.0f ms, first page %.0f ms; "
        "again: %.0f / %.0f / %.0f ms; small workspace, first page %.0f ms; again with the "
        "folders closed: top level %.0f ms, first page %.0f ms\n",
        run_no, cold ? "cold" : "warm (the team workspace was kept)", first["top"].get<double>(),
        rows.dump().c_str(), first["all"].get<double>(), first["list"].get<double>(),
        again["top"].get<double>(), again["all"].get<double>(), again["list"].get<double>(),
        plain["list"].get<double>(), closed["top"].get<double>(), closed["list"].get<double>());

    // Back on the personal workspace, so the next start begins there.
    ASSERT_NO_FATAL_FAILURE(switch_to(personal, on_personal));
  }
  if (!cold_top.empty()) {
    std::printf(
        "median of %zu cold switches: top level %.0f ms, all folders %.0f ms, first page "
        "%.0f ms\n",
        cold_top.size(), median(cold_top), median(cold_all), median(cold_list));
  }
  std::printf(
      "median of %zu warm switches: top level %.0f ms, all folders %.0f ms, first page "
      "%.0f ms\n",
      warm_top.size(), median(warm_top), median(warm_all), median(warm_list));
  std::printf(
      "median of %zu switches to the small workspace (no folders, %d recordings): first page "
      "%.0f ms\n",
      small_list.size(), kFirstPage, median(small_list));
  std::printf(
      "median of %zu warm switches with every folder closed: top level %.0f ms, first page "
      "%.0f ms\n",
      closed_top.size(), median(closed_top), median(closed_list));
}

}  // namespace
}  // namespace mk::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0)
      mk::testing::g_runs = std::max(1, std::atoi(argv[i + 1]));
  }
  return RUN_ALL_TESTS();
}

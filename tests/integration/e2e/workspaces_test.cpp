// Workspaces and folders end to end: the real program under a private Xvfb, D-Bus session and
// Secret Service, against the backend test server. The user switches from the personal
// workspace to a team workspace in the picker, makes a folder with the "+" and the folder dialog,
// and moves a recording into it from the bulk bar; the backend then holds the recording in that
// folder and the folder's row counts it. A second case accepts an invitation in the picker.
//
// Everything is waited for through the page and the backend's state, with generous overall
// limits; nothing depends on how fast the machine runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/e2e/signed_in.hpp"

namespace mk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// `testid(id, guid)` finds an element by its test id (and data-guid); `inside` presses an element
// within another; `openPicker` opens the workspace picker unless it is open; `rowOf` finds a list
// row by its recording; `counted` reads a folder row's count.
constexpr const char* kWorkspaceHelpers = R"js(
const testid = (id, guid) => document.querySelector(
    guid === undefined ? `[data-testid="${id}"]` : `[data-testid="${id}"][data-guid="${guid}"]`);
const inside = (outer, id) => {
  const el = outer?.querySelector(`[data-testid="${id}"]`);
  if (!el) throw new Error('not on the page: ' + id);
  el.click();
};
const openPicker = () => {
  if (!testid('workspace-panel')) press('[data-testid="workspace-picker"]');
};
const folderRow = (name) => [...document.querySelectorAll('[data-testid="folder-row"]')]
    .find((r) => r.innerText.includes(name)) ?? null;
const rowOf = (guid) => testid('list-row', guid);
const counted = (row, n) =>
    row?.querySelector('[data-testid="folder-count"]')?.textContent.trim() === String(n);
)js";

class WorkspacesEndToEnd : public EndToEnd {
 protected:
  json page(const std::string& script) { return run(std::string(kWorkspaceHelpers) + script); }
  ::testing::AssertionResult page_until(const std::string& condition,
                                        std::chrono::milliseconds timeout = 60s) {
    return wait_for(
        "(() => { " + std::string(kWorkspaceHelpers) + " return " + condition + "; })()", timeout);
  }

  // A POST to the backend test server as user `user_id` would send it, with a bearer token of
  // theirs: the status and the body.
  std::pair<int, std::string> post_as(std::int64_t user_id, const std::string& path) {
    const auto tokens = backend_.issue_tokens(user_id);
    httplib::Client client("127.0.0.1", backend_.port());
    client.set_bearer_token_auth(tokens.access_token);
    httplib::Result reply = client.Post(path, "", "application/json");
    if (!reply) return {0, "no answer: " + httplib::to_string(reply.error())};
    return {reply->status, reply->body};
  }
};

TEST_F(WorkspacesEndToEnd, SwitchToATeamMakeAFolderAndMoveARecordingIntoIt) {
  const std::string team = backend_.add_organization(demo_, "team", {}, "Отдел продаж");
  const std::string recording =
      backend_.add_library_recording(team, R"({"topic":"Созвон с клиентом","duration":1800})");
  backend_.add_library_recording("personal-" + std::to_string(demo_),
                                 R"({"topic":"Личная заметка","duration":600})");

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("workspaces-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));

  // The personal workspace first; the team one chosen in the picker.
  ASSERT_TRUE(page_until("document.body.innerText.includes('Личная заметка')"));
  ASSERT_TRUE(page_until("present('[data-testid=\"workspace-picker\"]')"));
  page("openPicker(); return null;");
  ASSERT_TRUE(page_until("testid('workspace-option', '" + team + "') !== null"));
  screenshot("workspaces-picker");
  page("testid('workspace-option', '" + team + "').click(); return null;");
  ASSERT_TRUE(page_until("rowOf('" + recording + "') !== null"));
  ASSERT_TRUE(
      page_until("need('[data-testid=\"workspace-picker\"]').innerText"
                 ".includes('Отдел продаж')"));
  EXPECT_EQ(page("return document.body.innerText.includes('Личная заметка')"), false);

  // A folder through the "+" and the folder dialog.
  ASSERT_TRUE(page_until("present('[data-testid=\"folder-new\"]')"));
  page("press('[data-testid=\"folder-new\"]'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"folder-name-input\"]')"));
  page("fill('[data-testid=\"folder-name-input\"]', 'Переговоры'); return null;");
  ASSERT_TRUE(page_until("!need('[data-testid=\"folder-dialog-submit\"]').disabled"));
  page("press('[data-testid=\"folder-dialog-submit\"]'); return null;");
  ASSERT_TRUE(page_until("folderRow('Переговоры') !== null"));
  ASSERT_TRUE(page_until("!present('[data-testid=\"folder-name-input\"]')"));
  const std::string folder = page("return folderRow('Переговоры').dataset.guid").get<std::string>();
  ASSERT_FALSE(folder.empty());
  screenshot("workspaces-folder-created");

  // The recording selected, "Переместить", the new folder picked.
  page("inside(rowOf('" + recording + "'), 'row-select'); return null;");
  ASSERT_TRUE(page_until("present('[data-testid=\"bulk-move\"]')"));
  page("press('[data-testid=\"bulk-move\"]'); return null;");
  ASSERT_TRUE(page_until("testid('move-target', '" + folder + "') !== null"));
  screenshot("workspaces-move-picker");
  page("testid('move-target', '" + folder + "').click(); return null;");

  // The folder's row counts the recording once the folders are read again.
  ASSERT_TRUE(page_until("counted(testid('folder-row', '" + folder + "'), 1)"));
  screenshot("workspaces-moved");

  // The backend holds the recording in that folder, and the folder counts it.
  FakeBackend::ListQuery in_folder;
  in_folder.folder_guid = folder;
  const auto [status, listed] = backend_.transcripts(demo_, team, in_folder);
  ASSERT_EQ(status, 200) << listed;
  const json items = json::parse(listed)["items"];
  ASSERT_EQ(items.size(), 1u) << listed;
  EXPECT_EQ(items[0]["conference"]["guid"], recording);
  EXPECT_EQ(items[0]["folder"]["guid"], folder);
  EXPECT_EQ(backend_.folder_of(recording), folder);
  const auto held = backend_.folder(folder);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(json::parse(*held)["name"], "Переговоры") << *held;
  EXPECT_EQ(json::parse(*held)["transcripts_count"], 1) << *held;

  // The folder as the list's scope shows the recording under the folder's title.
  page("testid('folder-row', '" + folder + "').click(); return null;");
  ASSERT_TRUE(
      page_until("need('[data-testid=\"list-title\"]').innerText.includes('Переговоры') && "
                 "rowOf('" +
                 recording + "') !== null"));
}

TEST_F(WorkspacesEndToEnd, AnInvitationAcceptedInThePickerBringsTheWorkspace) {
  // Another user's team workspace invites the demo user, as its owner does it.
  const std::int64_t owner = backend_.add_user("olga@example.com", "Ольга Смирнова");
  const std::string team = backend_.add_organization(owner, "team", {}, "Бухгалтерия");
  backend_.add_library_recording("personal-" + std::to_string(demo_),
                                 R"({"topic":"Личная заметка","duration":600})");
  const auto [invited, answer] =
      post_as(owner, "/organizations/" + team + "/invitations?email=demo%40example.com");
  ASSERT_GE(invited, 200) << answer;
  ASSERT_LT(invited, 300) << answer;

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(sign_in("invitation-"));
  ASSERT_TRUE(wait_for("present('.mk-sidebar')"));

  ASSERT_TRUE(page_until("present('[data-testid=\"workspace-picker\"]')"));
  page("openPicker(); return null;");
  ASSERT_TRUE(page_until("testid('invitation', '" + team + "') !== null"));
  EXPECT_EQ(page("return testid('invitation', '" + team + "').innerText.includes('Бухгалтерия')"),
            true);
  EXPECT_EQ(page("return testid('workspace-option', '" + team + "') !== null"), false);
  screenshot("invitation-waiting");
  page("inside(testid('invitation', '" + team + "'), 'invitation-accept'); return null;");

  // The invitation goes and the workspace comes, in the picker (opened again if it closed).
  ASSERT_TRUE(page_until("testid('invitation', '" + team + "') === null"));
  page("openPicker(); return null;");
  ASSERT_TRUE(page_until("testid('workspace-option', '" + team + "') !== null"));
  EXPECT_EQ(
      page("return testid('workspace-option', '" + team + "').innerText.includes('Бухгалтерия')"),
      true);
  screenshot("invitation-accepted");

  // The backend made the demo user a member, an editor, and holds no invitation any more.
  EXPECT_EQ(backend_.members(team), std::vector<std::int64_t>{demo_});
  EXPECT_EQ(backend_.role_of(team, demo_), "editor");
  EXPECT_TRUE(backend_.invitations(team).empty());
}

}  // namespace
}  // namespace mk::testing

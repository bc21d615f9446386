// The page's team-workspace commands (creation, renaming, invitations, members, usage) through
// their table rows, against the backend test server with several users in their roles: what the
// page receives, who may do what, and the argument refusals.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Adds signing in as other backend users, plus helpers that expect a command to succeed or fail
// and record the mismatch without stopping the test.
class OrganizationsCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  // Signs the client in as `user` (a user of the backend): every later command is theirs.
  void act_as(std::int64_t user) {
    // Tokens are issued once per user and cached, so switching back to a user reuses the same
    // pair.
    if (!pairs_.contains(user)) pairs_[user] = backend_.issue_tokens(user);
    tokens_->set_tokens(pairs_[user].access_token, pairs_[user].refresh_token);
  }
  std::int64_t add_user(const std::string& email, const std::string& name) {
    return backend_.add_user(email, name);
  }

  // The value of a command that must succeed.
  ordered_json ok(std::string_view command, const json& args) {
    // An answer is a value, an error or a refusal. The message shows the error's debug text or
    // says it was a refusal.
    Answer a = run(command, args);
    EXPECT_TRUE(a.is_value()) << command << " " << args.dump() << ": "
                              << (a.is_error() ? a.error().debug() : "a refusal");
    // On failure the helper returns a null json, so the test continues and its later checks fail
    // on that value.
    return a.is_value() ? a.value() : ordered_json();
  }
  // The page's error object of a command that must fail.
  json failed(std::string_view command, const json& args) {
    Answer a = run(command, args);
    EXPECT_TRUE(a.is_error()) << command << " " << args.dump();
    // The error's json form carries the code, kind and params that the page reads.
    return a.is_error() ? a.error().to_json() : json();
  }

  std::map<std::int64_t, testing::TokenPair> pairs_;
};

// ordered_json keeps insertion order, so the key list checks both which fields the page gets and
// their order.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(OrganizationsCommandsTest, CreateAndRename) {
  const ordered_json team = ok("organization_create", {{"name", "Отдел продаж"}});
  // The created team has 13 fields, its owner is the signed-in user, and its policy lets the owner
  // invite members but not leave.
  EXPECT_EQ(keys_of(team).size(), 13u);
  EXPECT_EQ(team["name"], "Отдел продаж");
  EXPECT_EQ(team["type"], "team");
  EXPECT_EQ(team["owner"]["id"], user_);
  EXPECT_EQ(team["owner"]["email"], "anna@example.com");
  EXPECT_EQ(team["policy"]["invite_members"], true);
  EXPECT_EQ(team["policy"]["leave"], false);
  const std::string guid = team["guid"];

  const ordered_json renamed =
      ok("organization_rename", {{"orgGuid", guid}, {"newName", "Sales & Co +1"}});
  EXPECT_EQ(renamed["name"], "Sales & Co +1");
  EXPECT_EQ(renamed["guid"], guid);
  EXPECT_EQ(ok("organization_get", {{"orgGuid", guid}}), renamed);

  // The list has one entry besides the team, and the renamed team is second, matching
  // organization_get exactly.
  const ordered_json list = ok("organizations_list", json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], renamed);

  // The backend's refusals, as the page's codes without parameters.
  const json empty = failed("organization_create", {{"name", ""}});
  EXPECT_EQ(empty["code"], "org.invalid_input");
  EXPECT_EQ(empty["params"], json::object());
  EXPECT_EQ(failed("organization_rename", {{"orgGuid", guid}, {"newName", "  "}})["code"],
            "org.invalid_input");
  // With the creation limit at 1, a further team is refused as org.create_limit of kind Api.
  backend_.set_creation_limit(1);
  const json limit = failed("organization_create", {{"name", "Second"}});
  EXPECT_EQ(limit["code"], "org.create_limit");
  EXPECT_EQ(limit["kind"], "Api");
  EXPECT_EQ(limit["params"], json::object());
  // An unknown guid on rename maps to org.not_found.
  EXPECT_EQ(failed("organization_rename", {{"orgGuid", "nope"}, {"newName", "X"}})["code"],
            "org.not_found");
}

// Who may do what in a team workspace: the owner everything, an admin all but touching other
// admins and the owner, an editor nothing of the management, a stranger not even see it.
TEST_F(OrganizationsCommandsTest, RolesDecideWhoMayDoWhat) {
  // Six new users besides the signed-in one, looked up by role name in the table.
  const auto owner = add_user("olga@example.com", "Olga");
  const auto admin = add_user("adam@example.com", "Adam");
  const auto admin2 = add_user("ada@example.com", "Ada");
  const auto editor = add_user("eve@example.com", "Eve");
  const auto editor2 = add_user("ed@example.com", "Ed");
  const auto stranger = add_user("sam@example.com", "Sam");
  const std::map<std::string, std::int64_t> people = {{"owner", owner},     {"admin", admin},
                                                      {"admin2", admin2},   {"editor", editor},
                                                      {"editor2", editor2}, {"stranger", stranger}};

  struct Row {
    const char* actor;
    const char* command;
    const char* target;  // the member removed, for "organization_member_remove"
    const char* code;    // "" : allowed
  };
  // An empty code means the call must succeed. A stranger always gets org.not_found rather than an
  // access error. The owner may not remove the owner, and an admin may remove only editors.
  const Row rows[] = {
      {"owner", "organization_rename", "", ""},
      {"admin", "organization_rename", "", ""},
      {"editor", "organization_rename", "", "not_enough_access_rights"},
      {"stranger", "organization_rename", "", "org.not_found"},
      {"owner", "organization_invite", "", ""},
      {"admin", "organization_invite", "", ""},
      {"editor", "organization_invite", "", "not_enough_access_rights"},
      {"owner", "organization_outgoing_invitations", "", ""},
      {"editor", "organization_outgoing_invitations", "", "not_enough_access_rights"},
      {"owner", "organization_invitation_revoke", "", ""},
      {"admin", "organization_invitation_revoke", "", ""},
      {"editor", "organization_invitation_revoke", "", "not_enough_access_rights"},
      {"owner", "organization_usage_last_month", "", ""},
      {"admin", "organization_usage_last_month", "", ""},
      {"editor", "organization_usage_last_month", "", "not_enough_access_rights"},
      {"stranger", "organization_usage_last_month", "", "org.not_found"},
      {"owner", "organization_member_remove", "admin", ""},
      {"owner", "organization_member_remove", "editor", ""},
      {"owner", "organization_member_remove", "owner", "not_enough_access_rights"},
      {"admin", "organization_member_remove", "editor", ""},
      {"admin", "organization_member_remove", "admin2", "not_enough_access_rights"},
      {"admin", "organization_member_remove", "admin", "not_enough_access_rights"},
      {"admin", "organization_member_remove", "owner", "not_enough_access_rights"},
      {"editor", "organization_member_remove", "editor2", "not_enough_access_rights"},
      {"editor", "organization_member_remove", "editor", "not_enough_access_rights"},
      {"stranger", "organization_member_remove", "editor", "org.not_found"},
      {"owner", "organization_member_remove", "stranger", "org.not_found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.actor, row.command, row.target));
    // A fresh workspace each time, so that no row depends on another's removal.
    const std::string team =
        backend_.add_organization(owner, "team", {admin, admin2, editor, editor2}, "Team");
    backend_.set_member_role(team, admin, "admin");
    backend_.set_member_role(team, admin2, "admin");
    backend_.invite(team, "new@example.com");
    json args = {{"orgGuid", team}};
    const std::string command = row.command;
    // Each command gets its own extra argument. For removals, userId is the target row's user.
    if (command == "organization_rename") args["newName"] = "Renamed";
    if (command == "organization_invite") args["email"] = "other@example.com";
    if (command == "organization_invitation_revoke") args["email"] = "new@example.com";
    if (command == "organization_member_remove") args["userId"] = people.at(row.target);

    act_as(people.at(row.actor));
    Answer a = run(command, args);
    if (std::string_view(row.code).empty()) {
      ASSERT_TRUE(a.is_value()) << (a.is_error() ? a.error().debug() : "a refusal");
    } else {
      ASSERT_TRUE(a.is_error());
      EXPECT_EQ(a.error().to_json()["code"], row.code);
      EXPECT_EQ(a.error().to_json()["params"], json::object());
    }
    // A successful removal answers null, and the target no longer appears among the backend's
    // members.
    if (command == "organization_member_remove" && a.is_value()) {
      EXPECT_EQ(a.value(), nullptr);
      const auto left = backend_.members(team);
      EXPECT_EQ(std::count(left.begin(), left.end(), people.at(row.target)), 0);
    }
  }

  // The rights the page shows follow the role.
  const std::string team = backend_.add_organization(owner, "team", {admin, editor}, "Team");
  backend_.set_member_role(team, admin, "admin");
  // The owner and the admin may change info, invite and manage folders, and the editor may not.
  // Everyone may view members, only the owner may delete, and only the owner may not leave.
  for (const auto& [who, may] : std::vector<std::pair<std::string, bool>>{
           {"owner", true}, {"admin", true}, {"editor", false}}) {
    SCOPED_TRACE(who);
    act_as(people.at(who));
    const ordered_json org = ok("organization_get", {{"orgGuid", team}});
    EXPECT_EQ(org["policy"]["change_organization_info"], may);
    EXPECT_EQ(org["policy"]["invite_members"], may);
    EXPECT_EQ(org["policy"]["manage_folders"], may);
    EXPECT_EQ(org["policy"]["view_members"], true);
    EXPECT_EQ(org["policy"]["delete"], who == "owner");
    EXPECT_EQ(org["policy"]["leave"], who != "owner");
  }
}

TEST_F(OrganizationsCommandsTest, InvitationsFromSendingToAcceptance) {
  // Bob's account address is mixed case, while the invitations use lower case; Bob still sees both
  // invitations.
  const auto bob = add_user("Bob+Work@Example.com", "Bob");
  const std::string team = ok("organization_create", {{"name", "Sales"}})["guid"];
  const std::string other = ok("organization_create", {{"name", "Support"}})["guid"];

  EXPECT_EQ(ok("organization_invite", {{"orgGuid", team}, {"email", "bob+work@example.com"}}),
            nullptr);
  EXPECT_EQ(ok("organization_invite", {{"orgGuid", other}, {"email", "bob+work@example.com"}}),
            nullptr);
  EXPECT_EQ(ok("organization_invite", {{"orgGuid", team}, {"email", "carl@example.com"}}), nullptr);
  // Outgoing invitations come in sending order with exactly three fields, and the invitation to
  // the other workspace is not listed here.
  const ordered_json sent = ok("organization_outgoing_invitations", {{"orgGuid", team}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(keys_of(sent[0]), (std::vector<std::string>{"email", "status", "created_at"}));
  EXPECT_EQ(sent[0]["email"], "bob+work@example.com");
  EXPECT_EQ(sent[0]["status"], "pending");
  EXPECT_EQ(sent[1]["email"], "carl@example.com");

  // What Bob sees: one invitation per workspace, with its owner.
  act_as(bob);
  const ordered_json received = ok("organization_invitations", json::object());
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(keys_of(received[0]),
            (std::vector<std::string>{"name", "guid", "type", "owner", "invite_token"}));
  EXPECT_EQ(received[0]["guid"], team);
  EXPECT_EQ(received[0]["name"], "Sales");
  EXPECT_EQ(received[0]["type"], "team");
  // The owner object is built from user_, so its id matches whatever id the backend gave Anna.
  EXPECT_EQ(received[0]["owner"],
            ordered_json::parse(fmt::format(
                R"({{"id":{},"full_name":"Anna","email":"anna@example.com"}})", user_)));

  // Accept joins the team, and decline drops the other invitation. Both answer null, and
  // afterwards no invitations remain.
  EXPECT_EQ(ok("organization_invitation_accept", {{"orgGuid", team}}), nullptr);
  EXPECT_EQ(ok("organization_invitation_decline", {{"orgGuid", other}}), nullptr);
  EXPECT_EQ(ok("organization_invitations", json::object()), ordered_json::array());
  const ordered_json bobs = ok("organizations_list", json::object());
  ASSERT_EQ(bobs.size(), 2u);
  EXPECT_EQ(bobs[1]["guid"], team);
  EXPECT_EQ(bobs[1]["policy"]["invite_members"], false) << "a new member is an editor";
  // Nothing left to answer.
  EXPECT_EQ(failed("organization_invitation_accept", {{"orgGuid", other}})["code"],
            "org.not_found");

  // Back as the owner: Bob is the second member, as an editor, and only Carl's invitation is still
  // pending.
  act_as(user_);
  const ordered_json members = ok("organization_members", {{"orgGuid", team}});
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]["user_id"], bob);
  EXPECT_EQ(members[1]["role"], "editor");
  const ordered_json left = ok("organization_outgoing_invitations", {{"orgGuid", team}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["email"], "carl@example.com");
  EXPECT_EQ(ok("organization_outgoing_invitations", {{"orgGuid", other}}), ordered_json::array());

  // Withdrawing: once, then there is nothing to withdraw.
  EXPECT_EQ(
      ok("organization_invitation_revoke", {{"orgGuid", team}, {"email", "carl@example.com"}}),
      nullptr);
  // A second revoke of the same address finds nothing and maps to org.not_found.
  EXPECT_EQ(failed("organization_invitation_revoke",
                   {{"orgGuid", team}, {"email", "carl@example.com"}})["code"],
            "org.not_found");
  EXPECT_TRUE(backend_.invitations(team).empty());

  // The workspace's limit of pending invitations; a bad address is the backend's to refuse.
  backend_.set_invitation_limit(1);
  ok("organization_invite", {{"orgGuid", team}, {"email", "d@example.com"}});
  EXPECT_EQ(failed("organization_invite", {{"orgGuid", team}, {"email", "e@example.com"}})["code"],
            "org.invite_limit");
  backend_.set_invitation_limit(std::nullopt);
  EXPECT_EQ(failed("organization_invite", {{"orgGuid", team}, {"email", "no address"}})["code"],
            "org.invalid_input");
  // A personal workspace takes no invitations.
  EXPECT_EQ(
      failed("organization_invite", {{"orgGuid", personal()}, {"email", "f@example.com"}})["code"],
      "not_enough_access_rights");
}

// Checks the exact text of the member list and of usage, removal by id, and how not-found, empty
// and malformed backend replies reach the page.
TEST_F(OrganizationsCommandsTest, MembersAndUsage) {
  const auto bob = add_user("bob@example.com", "Bob");
  const auto eve = add_user("eve@example.com", "Eve");
  const std::string team = backend_.add_organization(user_, "team", {bob, eve}, "Sales");
  backend_.set_member_role(team, bob, "admin");
  backend_.set_member_active(team, eve, false);
  backend_.set_usage(team, 5400, 12);

  // value_text is compared whole, so field order, members in owner-admin-editor order and the
  // inactive flag are all fixed.
  Answer members = run("organization_members", json{{"orgGuid", team}});
  ASSERT_TRUE(members.is_value());
  EXPECT_EQ(
      members.value_text(),
      fmt::format(
          R"([{{"user_id":{0},"full_name":"Anna","email":"anna@example.com","balance_seconds":0,)"
          R"("role":"owner","is_active":true,"created_at":"2026-01-01T00:00:00"}},)"
          R"({{"user_id":{1},"full_name":"Bob","email":"bob@example.com","balance_seconds":0,)"
          R"("role":"admin","is_active":true,"created_at":"2026-01-01T00:00:00"}},)"
          R"({{"user_id":{2},"full_name":"Eve","email":"eve@example.com","balance_seconds":0,)"
          R"("role":"editor","is_active":false,"created_at":"2026-01-01T00:00:00"}}])",
          user_, bob, eve));
  Answer usage = run("organization_usage_last_month", json{{"orgGuid", team}});
  ASSERT_TRUE(usage.is_value());
  // The numbers come straight from set_usage: 5400 seconds and 12 files.
  EXPECT_EQ(usage.value_text(), R"({"seconds":5400,"files_count":12})");

  // Removing Eve leaves two members, and removing her again maps to org.not_found.
  EXPECT_EQ(ok("organization_member_remove", {{"orgGuid", team}, {"userId", eve}}), nullptr);
  EXPECT_EQ(ok("organization_members", {{"orgGuid", team}}).size(), 2u);
  EXPECT_EQ(failed("organization_member_remove", {{"orgGuid", team}, {"userId", eve}})["code"],
            "org.not_found");
  // User id 0 is sent as it is; the backend knows no such member.
  backend_.reset_observations();
  EXPECT_EQ(failed("organization_member_remove", {{"orgGuid", team}, {"userId", 0}})["code"],
            "org.not_found");
  // The id 0 appears unchanged in the request path.
  EXPECT_EQ(backend_.requests().at(0).target, "/organizations/" + team + "/members/0");

  // The member list maps no business key: the page gets the status and the body.
  const json unknown = failed("organization_members", {{"orgGuid", "nope"}});
  // The status arrives as the string "404", and the body arrives verbatim.
  EXPECT_EQ(unknown["code"], "api.http_error");
  EXPECT_EQ(unknown["params"]["status"], "404");
  EXPECT_EQ(unknown["params"]["body"], R"({"detail":[{"key":"item_not_found"}]})");
  EXPECT_EQ(failed("organization_usage_last_month", {{"orgGuid", "nope"}})["code"],
            "org.not_found");

  // A usage of {} is two zeros; a member list that is an object fails whole.
  const std::string usage_path = "/organizations/" + team + "/metrics";
  // A single 200 reply with an empty object counts as usage with both numbers zero.
  backend_.fail_next(200, 1, usage_path, "{}");
  EXPECT_EQ(run("organization_usage_last_month", json{{"orgGuid", team}}).value_text(),
            R"({"seconds":0,"files_count":0})");
  // A member list that comes back as an object is not partly read; it fails as generic with a
  // parse message.
  backend_.fail_next(200, 1, "/organizations/" + team + "/members", R"({"user_id":1})");
  const json bad = failed("organization_members", {{"orgGuid", team}});
  EXPECT_EQ(bad["code"], "generic");
  EXPECT_EQ(bad["params"]["message"], "Parse organization members: error decoding response body");

  // An empty guid would name another endpoint: refused before anything is sent.
  backend_.reset_observations();
  // An empty guid is refused before any request, so the recorded requests stay empty.
  EXPECT_EQ(failed("organization_usage_last_month", {{"orgGuid", ""}})["code"],
            "api.invalid_identifier");
  EXPECT_TRUE(backend_.requests().empty());
}

// Wrong types, negative or fractional ids, nulls, missing keys and snake_case spellings are all
// refused. Each refusal names the offending argument, and nothing is sent.
TEST_F(OrganizationsCommandsTest, ArgumentRefusalsSendNothing) {
  struct Row {
    const char* command;
    const char* args;
    const char* key;  // the argument the refusal names
  };
  const Row rows[] = {
      {"organization_member_remove", R"({"orgGuid":"g","userId":-1})", "userId"},
      {"organization_member_remove", R"({"orgGuid":"g","userId":1.5})", "userId"},
      {"organization_member_remove", R"({"orgGuid":"g","userId":"3"})", "userId"},
      {"organization_member_remove", R"({"orgGuid":"g","userId":null})", "userId"},
      {"organization_member_remove", R"({"orgGuid":"g"})", "userId"},
      {"organization_member_remove", R"({"userId":3})", "orgGuid"},
      {"organization_create", R"({})", "name"},
      {"organization_create", R"({"name":null})", "name"},
      {"organization_create", R"({"name":["a"]})", "name"},
      {"organization_rename", R"({"orgGuid":"g","newName":5})", "newName"},
      {"organization_rename", R"({"orgGuid":"g","new_name":"x"})", "newName"},
      {"organization_invite", R"({"orgGuid":"g"})", "email"},
      {"organization_invite", R"({"orgGuid":7,"email":"a@x"})", "orgGuid"},
      {"organization_invitation_accept", R"({})", "orgGuid"},
      {"organization_invitation_decline", R"({"orgGuid":true})", "orgGuid"},
      {"organization_invitation_revoke", R"({"orgGuid":"g","email":null})", "email"},
      {"organization_outgoing_invitations", R"({"org_guid":"g"})", "orgGuid"},
      {"organization_members", R"({})", "orgGuid"},
      {"organization_usage_last_month", R"({"orgGuid":{}})", "orgGuid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.command, row.args));
    backend_.reset_observations();
    // The args are passed as raw JSON text, so malformed types reach the command's own argument
    // parsing.
    Answer a = run(row.command, row.args);
    ASSERT_TRUE(a.is_refusal());
    EXPECT_TRUE(a.refusal().text.starts_with(
        fmt::format("invalid args `{}` for command `{}`", row.key, row.command)))
        << a.refusal().text;
    EXPECT_TRUE(backend_.requests().empty());
  }
  // The largest user id is taken.
  const std::string team = backend_.add_organization(user_, "team", {}, "T");
  backend_.reset_observations();
  EXPECT_TRUE(run("organization_member_remove",
                  json::parse(R"({"orgGuid":")" + team + R"(","userId":18446744073709551615})"))
                  .is_error());
  EXPECT_EQ(backend_.requests().at(0).target,
            "/organizations/" + team + "/members/18446744073709551615");
}

TEST_F(OrganizationsCommandsTest, ExpiredTokenIsRefreshedOnceForEveryCommand) {
  const std::string team = backend_.add_organization(user_, "team", {}, "T");
  // One 498 per command triggers one refresh and a successful retry, so two commands make two
  // refreshes.
  backend_.fail_next(498, 1, "/organizations/" + team + "/members");
  EXPECT_EQ(ok("organization_members", {{"orgGuid", team}}).size(), 1u);
  backend_.fail_next(498, 1, "/organizations/invitations");
  EXPECT_EQ(ok("organization_invitations", json::object()), ordered_json::array());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 2u);
  // With two 498s in a row the client refreshes once more, then gives up on the second 498 with
  // auth.unauthorized, for three refreshes in total.
  backend_.fail_next(498, 2, "/organizations/" + team + "/metrics");
  EXPECT_EQ(failed("organization_usage_last_month", {{"orgGuid", team}})["code"],
            "auth.unauthorized");
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 3u);
}

}  // namespace
}  // namespace mk::commands

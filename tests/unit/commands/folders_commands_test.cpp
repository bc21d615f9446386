// The page's folder commands, through their table rows, against the backend test server: the
// argument refusals, the bodies the arguments make, what the page receives, and the tree as an
// owner, an admin and an editor of a team workspace change it.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/commands/backend_rig.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fixture over the backend rig; the helpers below turn an Answer into a value, an error code or
// the request bodies the backend recorded, so each test can check both what the page gets and what
// went over the wire.
class FoldersCommandsTest : public test_rig::BackendCommandsTest {
 protected:
  // The answer's value; fails the test on an error or a refusal.
  ordered_json value_of(const Answer& a) {
    // EXPECT rather than ASSERT so the helper can still return; the streamed text is the error's
    // debug form or the refusal text, so a failing call explains itself.
    EXPECT_TRUE(a.is_value()) << (a.is_error()     ? a.error().debug()
                                  : a.is_refusal() ? a.refusal().text
                                                   : "");
    // After a recorded failure a null value is returned and the test goes on to its later checks.
    return a.is_value() ? a.value() : ordered_json();
  }
  // The error code of an answer that must be an error.
  std::string code_of(const Answer& a) {
    // The value text is streamed when a success came back where an error was required.
    EXPECT_TRUE(a.is_error()) << (a.is_value() ? a.value_text() : "");
    // An empty code never equals an expected code, so the caller's EXPECT_EQ fails as well.
    return a.is_error() ? a.error().code() : "";
  }
  // Dumps the object to the JSON text that run also accepts as a plain string in the rows.
  std::string args(const json& object) { return object.dump(); }
  // The bodies of the requests with `method` seen since the last reset.
  std::vector<std::string> bodies(std::string_view method) const {
    // Requests are kept in arrival order and the list is cleared by reset_observations, so callers
    // reset before the run they check.
    std::vector<std::string> out;
    for (const auto& r : backend_.requests()) {
      // Only exact method matches count; a GET or DELETE sent during the same run is not returned.
      if (r.method == method) out.push_back(r.body);
    }
    return out;
  }
};

// ordered_json keeps keys in the order they were inserted, so this lists a reply's keys exactly as
// the command produced them.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Each row must be refused during argument checking, with the refusal naming the offending
// argument, and must send no request at all.
TEST_F(FoldersCommandsTest, ArgumentsThatAreMissingOrIllTypedSendNothing) {
  struct Row {
    const char* command;
    const char* args;
    const char* key;  // the argument named in the refusal
  };
  // Absent keys, null where a value is required and wrong JSON types are all refused;
  // folder_update needs setDescription, setIcon and moveParent as booleans (a missing or null
  // setIcon and the string "true" fail), folder_delete needs recursive as a boolean (1 fails), and
  // transcripts_move needs guids as an array of strings and folderGuid, when present, as a string
  // or null.
  const Row rows[] = {
      {"folders_list", "{}", "orgGuid"},
      {"folders_list", R"({"orgGuid":null})", "orgGuid"},
      {"folder_create", R"({"orgGuid":"o"})", "name"},
      {"folder_create", R"({"orgGuid":"o","name":"N","icon":7})", "icon"},
      {"folder_create", R"({"orgGuid":"o","name":"N","parentGuid":["p"]})", "parentGuid"},
      {"folder_update",
       R"({"orgGuid":"o","folderGuid":"f","setDescription":false,"moveParent":false})", "setIcon"},
      {"folder_update",
       R"({"orgGuid":"o","folderGuid":"f","setDescription":false,"setIcon":null,)"
       R"("moveParent":false})",
       "setIcon"},
      {"folder_update",
       R"({"orgGuid":"o","folderGuid":"f","setDescription":false,"setIcon":false,)"
       R"("moveParent":"true"})",
       "moveParent"},
      {"folder_update",
       R"({"orgGuid":"o","setDescription":false,"setIcon":false,)"
       R"("moveParent":false})",
       "folderGuid"},
      {"folder_delete", R"({"orgGuid":"o","folderGuid":"f"})", "recursive"},
      {"folder_delete", R"({"orgGuid":"o","folderGuid":"f","recursive":1})", "recursive"},
      {"transcripts_move", R"({"orgGuid":"o"})", "guids"},
      {"transcripts_move", R"({"orgGuid":"o","guids":["a",1]})", "guids"},
      {"transcripts_move", R"({"orgGuid":"o","guids":"a"})", "guids"},
      {"transcripts_move", R"({"orgGuid":"o","guids":[],"folderGuid":5})", "folderGuid"},
  };
  for (const auto& row : rows) {
    // Each failure is tagged with the command and arguments of its row.
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    // Clears the request log so the emptiness check below sees only this row's traffic.
    backend_.reset_observations();
    Answer a = run(row.command, row.args);
    // ASSERT, so refusal() is never read from an answer of another kind.
    ASSERT_TRUE(a.is_refusal()) << (a.is_error() ? a.error().debug() : "");
    // starts_with, because the refusal text may carry more detail after this prefix.
    EXPECT_TRUE(a.refusal().text.starts_with(
        fmt::format("invalid args `{}` for command `{}`", row.key, row.command)))
        << a.refusal().text;
    EXPECT_TRUE(backend_.requests().empty());
  }
}

// Checks the exact body text: optional fields that are absent or null are left out on create, and
// on update description, icon and parent go out only when their set or move flag is true, and then
// even as null.
TEST_F(FoldersCommandsTest, ArgumentsMakeTheBodiesOfTheParts) {
  const std::string org = personal();
  // Real folders, so the folderGuid and parentGuid in the rows resolve and every call returns a
  // value.
  const std::string f = backend_.add_folder(org, "F");
  const std::string p = backend_.add_folder(org, "P");
  struct Row {
    const char* command;
    json extra;  // besides orgGuid (and folderGuid for an update)
    std::string body;
  };
  // Traces: the first update row gives all three values but all flags are false, so the body is
  // "{}"; setDescription true with no description sends "description":null, which clears it. Keys
  // go out as name, description, icon, parent_guid, with parentGuid renamed. transcripts_move
  // renames guids to conference_guids, keeps order and duplicates ("b","a","b"), and sends an
  // absent folderGuid as folder_guid null.
  const Row rows[] = {
      {"folder_create", {{"name", "N"}}, R"({"name":"N"})"},
      {"folder_create",
       {{"name", "N"}, {"description", nullptr}, {"icon", nullptr}, {"parentGuid", nullptr}},
       R"({"name":"N"})"},
      {"folder_create",
       {{"name", "N"}, {"description", "d"}, {"icon", "legal"}, {"parentGuid", p}},
       R"({"name":"N","description":"d","icon":"legal","parent_guid":")" + p + R"("})"},
      {"folder_update",
       {{"description", "ignored"},
        {"setDescription", false},
        {"icon", "team"},
        {"setIcon", false},
        {"parentGuid", p},
        {"moveParent", false}},
       "{}"},
      {"folder_update",
       {{"setDescription", true}, {"setIcon", false}, {"moveParent", false}},
       R"({"description":null})"},
      {"folder_update",
       {{"setDescription", false}, {"icon", nullptr}, {"setIcon", true}, {"moveParent", false}},
       R"({"icon":null})"},
      {"folder_update",
       {{"setDescription", false}, {"setIcon", false}, {"moveParent", true}},
       R"({"parent_guid":null})"},
      {"folder_update",
       {{"name", "Renamed"}, {"setDescription", false}, {"setIcon", true}, {"moveParent", false}},
       R"({"name":"Renamed","icon":null})"},
      {"folder_update",
       {{"name", "A"},
        {"description", ""},
        {"setDescription", true},
        {"icon", "team"},
        {"setIcon", true},
        {"parentGuid", p},
        {"moveParent", true}},
       R"({"name":"A","description":"","icon":"team","parent_guid":")" + p + R"("})"},
      {"transcripts_move",
       {{"guids", json::array()}},
       R"({"conference_guids":[],"folder_guid":null})"},
      {"transcripts_move",
       {{"guids", {"b", "a", "b"}}, {"folderGuid", f}},
       R"({"conference_guids":["b","a","b"],"folder_guid":")" + f + R"("})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.extra.dump());
    // Copies the row's arguments and adds the ids, which differ per run and so cannot be written
    // into the table.
    json a = row.extra;
    a["orgGuid"] = org;
    // An update needs a target; f is a real folder so the PATCH succeeds.
    if (std::string_view(row.command) == "folder_update") a["folderGuid"] = f;
    backend_.reset_observations();
    Answer answer = run(row.command, a);
    ASSERT_TRUE(answer.is_value()) << (answer.is_error() ? answer.error().debug() : "");
    // Create is matched by POST; both update and move are matched by PATCH.
    const auto sent = bodies(std::string_view(row.command) == "folder_create" ? "POST" : "PATCH");
    // Exactly one body of that method per row.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], row.body);
  }

  // An empty name is sent as it is; the backend refuses it.
  backend_.reset_observations();
  // An empty name is a valid string argument, so argument checking lets it through.
  Answer blank = run("folder_update", args({{"orgGuid", org},
                                            {"folderGuid", f},
                                            {"name", ""},
                                            {"setDescription", false},
                                            {"setIcon", false},
                                            {"moveParent", false}}));
  // The backend's refusal comes back as the generic HTTP error code.
  EXPECT_EQ(code_of(blank), "api.http_error");
  // The body still went out with the empty name.
  EXPECT_EQ(bodies("PATCH"), (std::vector<std::string>{R"({"name":""})"}));
}

// Checks replies as the page receives them: key order, the nested policy, depth, counts and the
// backend's own error codes.
TEST_F(FoldersCommandsTest, TheTreeAsThePageReceivesIt) {
  const std::string org = personal();
  // The ten icons, in the backend's order.
  const ordered_json icons = value_of(run("folder_icons", "{}"));
  EXPECT_EQ(icons.dump(),
            R"(["folder","team","interview","research","sales","support","product","legal",)"
            R"("finance","marketing"])");

  // A fresh personal workspace has no folders, so the list is an empty array.
  EXPECT_EQ(value_of(run("folders_list", args({{"orgGuid", org}}))).dump(), "[]");

  // Cyrillic names and descriptions pass through unchanged.
  const ordered_json top = value_of(
      run("folder_create",
          args({{"orgGuid", org}, {"name", "Продажи"}, {"icon", "sales"}, {"description", "d"}})));
  // The exact order matters, since ordered_json keeps the order in which the reply was built.
  EXPECT_EQ(keys_of(top),
            (std::vector<std::string>{"guid", "name", "description", "icon", "parent_guid", "depth",
                                      "transcripts_count", "subfolders_count", "created_at",
                                      "updated_at", "policy"}));
  EXPECT_EQ(keys_of(top["policy"]),
            (std::vector<std::string>{"rename", "move", "delete", "delete_recursive"}));
  // The guid is read by implicit conversion; it is a string in the reply.
  const std::string top_guid = top["guid"];
  const ordered_json sub = value_of(
      run("folder_create", args({{"orgGuid", org}, {"name", "Архив"}, {"parentGuid", top_guid}})));
  const std::string sub_guid = sub["guid"];
  // A folder under a top-level one gets depth 1, and with no icon given, its icon is null.
  EXPECT_EQ(sub["parent_guid"], top_guid);
  EXPECT_EQ(sub["depth"], 1);
  EXPECT_EQ(sub["icon"], nullptr);

  // Two levels at most; moving a folder under itself is refused by the backend's key.
  EXPECT_EQ(code_of(run("folder_create",
                        args({{"orgGuid", org}, {"name", "Deep"}, {"parentGuid", sub_guid}}))),
            "folder_depth_exceeded");
  // Moving top under its own subfolder is the loop case.
  Answer loop = run("folder_update", args({{"orgGuid", org},
                                           {"folderGuid", top_guid},
                                           {"parentGuid", sub_guid},
                                           {"moveParent", true},
                                           {"setDescription", false},
                                           {"setIcon", false}}));
  ASSERT_TRUE(loop.is_error());
  // The HTTP status is carried in params as the string "400", not as a number.
  EXPECT_EQ(loop.error().to_json()["params"]["status"], "400");

  // A recording filed in the subfolder counts there, and the list names the folder as the tree.
  backend_.add_library_recording(org, R"({"guid":"c-1","topic":"Звонок"})", sub_guid);
  // The list puts the parent before its child.
  const ordered_json list = value_of(run("folders_list", args({{"orgGuid", org}})));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["guid"], top_guid);
  // subfolders_count counts the one child; transcripts_count of top stays 0 although its subfolder
  // holds c-1, so a count does not include recordings in subfolders.
  EXPECT_EQ(list[0]["subfolders_count"], 1);
  EXPECT_EQ(list[0]["transcripts_count"], 0);
  EXPECT_EQ(list[1]["transcripts_count"], 1);
  // The list entry must equal the create reply apart from the count, so the list and create share
  // one shape.
  EXPECT_EQ(list[1], [&] {
    ordered_json want = sub;
    want["transcripts_count"] = 1;
    return want;
  }());

  // Renaming, clearing the icon and moving to the top level come back as the folder now is.
  const ordered_json changed = value_of(run("folder_update", args({{"orgGuid", org},
                                                                   {"folderGuid", sub_guid},
                                                                   {"name", "Старое"},
                                                                   {"icon", "legal"},
                                                                   {"setIcon", true},
                                                                   {"setDescription", false},
                                                                   {"moveParent", true}})));
  // The update reply reflects the rename and the icon that setIcon applied.
  EXPECT_EQ(changed["name"], "Старое");
  EXPECT_EQ(changed["icon"], "legal");
  // moveParent true with no parentGuid moves the folder to the top level, so its depth drops from
  // 1 to 0.
  EXPECT_EQ(changed["parent_guid"], nullptr);
  EXPECT_EQ(changed["depth"], 0);
  // Filtering the conferences list by the moved folder still finds its recording.
  const ordered_json items = value_of(
      run("conferences_list",
          args({{"orgGuid", org}, {"page", 1}, {"pageSize", 20}, {"folderGuid", sub_guid}})));
  ASSERT_EQ(items["items"].size(), 1u);
  // Each item carries a short folder summary of guid, name and icon, already showing the new name
  // and icon; the doubled braces are literal braces in fmt.
  EXPECT_EQ(items["items"][0]["folder"].dump(),
            fmt::format(R"({{"guid":"{}","name":"Старое","icon":"legal"}})", sub_guid));

  // Unknown folders map to the folder code.
  EXPECT_EQ(code_of(run("folder_delete",
                        args({{"orgGuid", org}, {"folderGuid", "nope"}, {"recursive", false}}))),
            "folder_not_found");
  // A move into an unknown folder maps to the same code as a delete of one.
  EXPECT_EQ(code_of(run("transcripts_move",
                        args({{"orgGuid", org}, {"guids", {"c-1"}}, {"folderGuid", "nope"}}))),
            "folder_not_found");
}

// user_ joins a team owned by another user; until set_member_role below, it gets the editor
// behaviour checked first.
TEST_F(FoldersCommandsTest, MovingRecordingsByRole) {
  const auto boss = backend_.add_user("boss@x", "Boss");
  const std::string team = backend_.add_organization(boss, "team", {user_}, "Sales");
  // std::nullopt leaves the folder at the top level; "support" is its icon.
  const std::string folder = backend_.add_folder(team, "Calls", std::nullopt, "support");
  // user_id set to the test user makes this recording the editor's own; theirs has no owner given.
  const std::string mine = backend_.add_library_recording(
      team, fmt::format(R"({{"topic":"mine","user_id":{}}})", user_));
  const std::string theirs = backend_.add_library_recording(team, R"({"topic":"theirs"})");
  // A null target moves the recordings out of any folder.
  const auto move = [&](json guids, json target) {
    return run("transcripts_move",
               args({{"orgGuid", team}, {"guids", std::move(guids)}, {"folderGuid", target}}));
  };

  // An editor: the tree is read-only, and only its own recordings move.
  const ordered_json seen = value_of(run("folders_list", args({{"orgGuid", team}})));
  // The editor can still list the folder.
  ASSERT_EQ(seen.size(), 1u);
  // Every policy flag is false for this role.
  EXPECT_EQ(seen[0]["policy"].dump(),
            R"({"rename":false,"move":false,"delete":false,"delete_recursive":false})");
  EXPECT_EQ(code_of(run("folder_create", args({{"orgGuid", team}, {"name", "X"}}))),
            "not_enough_access_rights");
  EXPECT_EQ(code_of(run("folder_delete",
                        args({{"orgGuid", team}, {"folderGuid", folder}, {"recursive", true}}))),
            "not_enough_access_rights");
  // A partly refused move is still a value: moved lists what moved, and skipped gives a reason for
  // each other guid in the order given, with the unknown "ghost" as item_not_found.
  EXPECT_EQ(value_of(move({mine, theirs, "ghost"}, folder)).dump(),
            fmt::format(R"({{"moved":["{}"],"skipped":[{{"guid":"{}",)"
                        R"("reason":"not_enough_access_rights"}},{{"guid":"ghost",)"
                        R"("reason":"item_not_found"}}]}})",
                        mine, theirs));
  // Only the editor's own recording was filed.
  EXPECT_EQ(backend_.folder_of(mine), folder);
  EXPECT_EQ(backend_.folder_of(theirs), std::nullopt);

  // An admin: everything moves, the tree may change.
  backend_.set_member_role(team, user_, "admin");
  EXPECT_EQ(value_of(move({theirs}, folder)).dump(),
            fmt::format(R"({{"moved":["{}"],"skipped":[]}})", theirs));
  // Both recordings are now counted in the folder.
  EXPECT_EQ(value_of(run("folders_list", args({{"orgGuid", team}})))[0]["transcripts_count"], 2);
  // An empty guid list is accepted and moves nothing.
  EXPECT_EQ(value_of(move(json::array(), nullptr)).dump(), R"({"moved":[],"skipped":[]})");
  // A null target takes the recording out of its folder.
  EXPECT_EQ(value_of(move({mine}, nullptr)).dump(),
            fmt::format(R"({{"moved":["{}"],"skipped":[]}})", mine));
  EXPECT_EQ(backend_.folder_of(mine), std::nullopt);

  // Someone else's workspace: neither its folders nor its recordings.
  const auto other = backend_.add_organization(boss, "team", {}, "Closed");
  // A workspace of the same owner in which user_ is not a member.
  const std::string closed = backend_.add_folder(other, "Secret");
  const auto move_there = [&](json target) {
    return run("transcripts_move",
               args({{"orgGuid", other}, {"guids", {mine}}, {"folderGuid", target}}));
  };
  // The list, a move into its folder and a move to the root are all answered as not found (404)
  // rather than with an access code.
  for (const Answer& a :
       {run("folders_list", args({{"orgGuid", other}})), move_there(closed), move_there(nullptr)}) {
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.error().code(), "api.http_error");
    EXPECT_EQ(a.error().to_json()["params"]["status"], "404");
  }
  // A folder of another workspace is no folder here.
  EXPECT_EQ(code_of(move({mine}, closed)), "folder_not_found");
  EXPECT_EQ(backend_.folder_of(mine), std::nullopt);
}

// Deleting without recursion lifts the contents one level; with recursion it removes them; a
// recording still processing blocks the delete.
TEST_F(FoldersCommandsTest, DeletingKeepsOrDropsTheContents) {
  const std::string org = personal();
  struct Tree {
    std::string top, sub, in_top, in_sub;
  };
  // Each call builds a fresh tree with new guids, because every delete consumes the one before.
  const auto seed = [&] {
    Tree t;
    t.top = backend_.add_folder(org, "Top");
    t.sub = backend_.add_folder(org, "Sub", t.top);
    t.in_top = backend_.add_library_recording(org, R"({"topic":"a"})", t.top);
    t.in_sub = backend_.add_library_recording(org, R"({"topic":"b"})", t.sub);
    return t;
  };
  // Resets the request log so the delete is the first request seen.
  const auto remove = [&](const std::string& folder, bool recursive) {
    backend_.reset_observations();
    return run("folder_delete",
               args({{"orgGuid", org}, {"folderGuid", folder}, {"recursive", recursive}}));
  };

  // Not recursive: its recordings go to the root, its subfolder to the top level.
  const Tree kept = seed();
  Answer a = remove(kept.top, false);
  ASSERT_TRUE(a.is_value());
  // A successful delete answers with null.
  EXPECT_EQ(a.value(), nullptr);
  ASSERT_EQ(backend_.requests().size(), 1u);
  // The recursive flag goes in the query string, not in a body.
  EXPECT_EQ(backend_.requests()[0].target,
            fmt::format("/organizations/{}/folders/{}?recursive=false", org, kept.top));
  // folder() is empty once the folder is gone.
  EXPECT_FALSE(backend_.folder(kept.top));
  // The subfolder moved to the top level.
  EXPECT_EQ(json::parse(*backend_.folder(kept.sub))["parent_guid"], nullptr);
  // The top folder's recording is unfiled but still exists.
  EXPECT_EQ(backend_.folder_of(kept.in_top), std::nullopt);
  EXPECT_TRUE(backend_.library_recording(kept.in_top));
  // The subfolder keeps its own recording.
  EXPECT_EQ(backend_.folder_of(kept.in_sub), kept.sub);

  // Recursive: the subfolder and every recording below go too.
  const Tree gone = seed();
  // This time the subfolder and both recordings must go.
  ASSERT_TRUE(remove(gone.top, true).is_value());
  EXPECT_FALSE(backend_.folder(gone.top));
  EXPECT_FALSE(backend_.folder(gone.sub));
  EXPECT_FALSE(backend_.library_recording(gone.in_top));
  EXPECT_FALSE(backend_.library_recording(gone.in_sub));
  // The recording of the earlier tree is untouched.
  EXPECT_TRUE(backend_.library_recording(kept.in_sub));

  // A recording still processing below holds the folder either way.
  const Tree busy = seed();
  // A second, unprocessed recording in the subfolder.
  backend_.add_library_recording(org, R"({"topic":"c","is_processed":false})", busy.sub);
  // Refused for a recursive delete of the top and for a plain delete of the subfolder itself.
  EXPECT_EQ(code_of(remove(busy.top, true)), "folder_contains_processing_conferences");
  EXPECT_EQ(code_of(remove(busy.sub, false)), "folder_contains_processing_conferences");
  // The refused delete left the tree in place.
  EXPECT_TRUE(backend_.folder(busy.top));
  // A plain delete of top succeeds because the busy recording sits in the subfolder, which is only
  // moved up, not removed.
  EXPECT_TRUE(remove(busy.top, false).is_value());
}

// Covers replies that do not decode, the resend after an expired token, and backend keys that the
// folder commands do not map.
TEST_F(FoldersCommandsTest, ReplyErrorsAndTheRefresh) {
  const std::string org = personal();
  // The next matching reply is a 200 carrying only a guid, which is not a whole folder, so
  // decoding fails.
  backend_.fail_next(200, 1, "/organizations/", R"({"guid":"g"})");
  Answer created = run("folder_create", args({{"orgGuid", org}, {"name", "N"}}));
  ASSERT_TRUE(created.is_error());
  // The decoding failure becomes a generic Internal error, with the message repeated in params.
  EXPECT_EQ(created.error().to_json().dump(),
            R"({"code":"generic","kind":"Internal","message":"Parse created folder: error )"
            R"(decoding response body","params":{"message":"Parse created folder: error )"
            R"(decoding response body"}})");

  // A skipped entry without a reason does not decode as a move result.
  backend_.fail_next(200, 1, "/organizations/", R"({"moved":["a"],"skipped":[{"guid":"b"}]})");
  EXPECT_EQ(run("transcripts_move", args({{"orgGuid", org}, {"guids", {"a"}}})).error().message(),
            "Parse move result: error decoding response body");

  // An expired token: one refresh, the same request again.
  backend_.expire_access_token(pair_.access_token);
  backend_.reset_observations();
  const ordered_json made = value_of(run("folder_create", args({{"orgGuid", org}, {"name", "N"}})));
  EXPECT_EQ(made["name"], "N");
  // Exactly one refresh, not a loop.
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  // The POSTs in order: the first create, the refresh carrying the refresh token, then the same
  // create body again.
  EXPECT_EQ(bodies("POST"),
            (std::vector<std::string>{R"({"name":"N"})",
                                      "{\"refresh_token\":\"" + pair_.refresh_token + "\"}",
                                      R"({"name":"N"})"}));

  // A business key of another area passes as the generic error with its status and body.
  backend_.fail_next(409, 1, "/organizations/", R"({"detail":[{"key":"org_invite_limit"}]})");
  Answer other = run("folder_icons", "{}");
  ASSERT_TRUE(other.is_error());
  // The raw body is passed through unchanged in params.
  EXPECT_EQ(other.error().to_json()["params"]["body"],
            R"({"detail":[{"key":"org_invite_limit"}]})");
}

}  // namespace
}  // namespace mk::commands

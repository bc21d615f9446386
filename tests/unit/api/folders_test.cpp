// The folder calls against the backend test server: what each sends (verb, path, query, body to
// the byte), the folder area's error mapper, the replies that do not read, and the one refresh.
#include "api/folders.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "error_cases.hpp"

namespace mk::api::folders {
namespace {

using models::FolderCreateRequest;
using models::FolderPatchRequest;
using models::text_change;

using namespace error_cases;  // NOLINT: the cases read as the backend writes them

// Only an api.http_error whose body's first text key is in the folder table is turned into that
// table's code, whatever the status; item_not_found becomes folder_not_found and seat_required
// becomes subscription.seat_required. Matching is case-sensitive, and every other error, including
// other codes with a known key in their body, comes back unchanged.
TEST(FolderErrors, OnlyTheTablesKeysOfAnHttpErrorAreMapped) {
  // Builds the same one-key detail body as error_cases::key.
  auto key = [](const char* k) { return R"({"detail":[{"key":")" + std::string(k) + R"("}]})"; };
  // The first item has no key and the second a null key, so the mapper has to skip both to reach
  // item_not_found in the third.
  const std::string later = R"({"detail":[{"msg":"x"},{"key":null},{"key":"item_not_found"}]})";
  const std::string validation = R"({"detail":[{"type":"missing","loc":["body","name"]}]})";
  struct Row {
    const char* name;
    AppError in;
    AppError out;
  };
  const Row rows[] = {
      {"depth (400)", http("400", key("folder_depth_exceeded")), code("folder_depth_exceeded")},
      {"subtree (400)", http("400", key("folder_subtree_too_large")),
       code("folder_subtree_too_large")},
      {"processing (409)", http("409", key("folder_contains_processing_conferences")),
       code("folder_contains_processing_conferences")},
      {"rights (403)", http("403", key("not_enough_access_rights")),
       code("not_enough_access_rights")},
      {"seat, whatever the status (200)", http("200", key("seat_required")),
       code("subscription.seat_required")},
      {"not found (404)", http("404", key("item_not_found")), code("folder_not_found")},
      {"first text key after keyless items", http("404", later), code("folder_not_found")},
      {"letter case differs", http("404", key("Item_Not_Found")),
       http("404", key("Item_Not_Found"))},
      {"the code is no key", http("400", key("folder_not_found")),
       http("400", key("folder_not_found"))},
      {"another key", http("400", key("invalid_input_data")),
       http("400", key("invalid_input_data"))},
      {"no key at all", http("422", validation), http("422", validation)},
      {"not JSON", http("502", "<html>bad gateway</html>"),
       http("502", "<html>bad gateway</html>")},
      {"empty body", http("500", ""), http("500", "")},
      {"no body parameter", code("api.http_error"), code("api.http_error")},
      {"another code with a known body",
       AppError::api(ApiErrorCode("org.not_found").with_param("body", key("item_not_found"))),
       AppError::api(ApiErrorCode("org.not_found").with_param("body", key("item_not_found")))},
      {"access expired", code("conferences.access_expired"), code("conferences.access_expired")},
      {"unauthorized", AppError::unauthorized(), AppError::unauthorized()},
      {"rate limited", AppError::rate_limited(30), AppError::rate_limited(30)},
      {"network", AppError::network(NetworkErrorKind::NoConnection),
       AppError::network(NetworkErrorKind::NoConnection)},
      {"internal", AppError::internal("Parse folders: x"), AppError::internal("Parse folders: x")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(map_folder_error(row.in), row.out);
  }
}

class FoldersTest : public BackendFixture {
 protected:
  // Each test signs in a new user and works in that user's personal workspace, named "personal-"
  // and the user id.
  void SetUp() override {
    user_ = sign_in();
    c_ = client();
    org_ = "personal-" + std::to_string(user_);
  }

  // The one request the backend saw since the last reset: "METHOD target body".
  std::string seen() const {
    // Expects exactly one request since the last reset; on a mismatch it still returns the last
    // one so the comparison shows what was sent.
    const auto all = backend_.requests();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return "";
    return all.back().method + " " + all.back().target + " " + all.back().body;
  }

  std::int64_t user_ = 0;
  std::shared_ptr<ApiClient> c_;
  std::string org_;
};

// Each row expects "METHOD target body"; a call without a body leaves a trailing space, as in "GET
// ... ".
TEST_F(FoldersTest, EachCallSendsItsRequestToTheByte) {
  const std::string top = backend_.add_folder(org_, "Top");
  struct Row {
    const char* name;
    std::function<bool(const ApiClient&)> call;  // true when it succeeded
    std::string want;
  };
  const std::string folders = "/organizations/" + org_ + "/folders";
  const Row rows[] = {
      {"list", [&](const ApiClient& c) { return list_folders(c, org_).ok(); },
       "GET " + folders + " "},
      {"icons", [](const ApiClient& c) { return folder_icons(c).ok(); },
       "GET /organizations/folders/icons "},
      {"create with a name only",
       [&](const ApiClient& c) { return create_folder(c, org_, {.name = "A"}).ok(); },
       "POST " + folders + R"( {"name":"A"})"},
      {"create in full",
       [&](const ApiClient& c) {
         return create_folder(c, org_,
                              {.name = "Б", .description = "", .icon = "team", .parent_guid = top})
             .ok();
       },
       "POST " + folders + R"( {"name":"Б","description":"","icon":"team","parent_guid":")" + top +
           R"("})"},
      {"change nothing", [&](const ApiClient& c) { return update_folder(c, org_, top, {}).ok(); },
       "PATCH " + folders + "/" + top + " {}"},
      {"rename and clear the description",
       [&](const ApiClient& c) {
         return update_folder(c, org_, top,
                              {.name = "T2", .description = text_change(true, std::nullopt)})
             .ok();
       },
       "PATCH " + folders + "/" + top + R"( {"name":"T2","description":null})"},
      {"move nothing to the top level",
       [&](const ApiClient& c) { return move_transcripts(c, org_, {}, std::nullopt).ok(); },
       "PATCH /organizations/" + org_ + R"(/transcripts/folder {"conference_guids":[],)" +
           R"("folder_guid":null})"},
      {"move into a folder",
       [&](const ApiClient& c) {
         return move_transcripts(c, org_, {"x", "y"}, top).ok();
       },
       "PATCH /organizations/" + org_ + R"(/transcripts/folder {"conference_guids":["x","y"],)" +
           R"("folder_guid":")" + top + R"("})"},
      {"delete, not recursive",
       [&](const ApiClient& c) { return delete_folder(c, org_, top, false).ok(); },
       "DELETE " + folders + "/" + top + "?recursive=false "},
  };
  // Observations are reset before each row so seen() holds only that row's request; the
  // non-recursive delete of top runs last.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.reset_observations();
    EXPECT_TRUE(row.call(*c_));
    EXPECT_EQ(seen(), row.want);
  }
  // The recursive flag as "true".
  const std::string other = backend_.add_folder(org_, "Other");
  // A second folder, since top was already deleted in the last row.
  backend_.reset_observations();
  ASSERT_TRUE(delete_folder(*c_, org_, other, true).ok());
  EXPECT_EQ(seen(), "DELETE " + folders + "/" + other + "?recursive=true ");
}

// The list keeps the backend's order and every field, including counts and rights, and the icon
// list comes back in the server's order.
TEST_F(FoldersTest, RepliesComeBackAsTheBackendSentThem) {
  const std::string top = backend_.add_folder(org_, "Продажи", std::nullopt, "sales");
  backend_.add_folder(org_, "Архив", top);
  auto list = list_folders(*c_, org_);
  ASSERT_TRUE(list.ok()) << list.error().debug();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].guid, top);
  EXPECT_EQ((*list)[0].icon, "sales");
  EXPECT_EQ((*list)[0].subfolders_count, 1);
  EXPECT_TRUE((*list)[0].policy.delete_recursive);
  EXPECT_EQ((*list)[1].parent_guid, top);
  EXPECT_EQ((*list)[1].depth, 1);

  auto icons = folder_icons(*c_);
  ASSERT_TRUE(icons.ok());
  EXPECT_EQ(*icons,
            (std::vector<std::string>{"folder", "team", "interview", "research", "sales", "support",
                                      "product", "legal", "finance", "marketing"}));

  // Replies the backend test server cannot make, answered as they stand.
  backend_.fail_next(200, 1, "/organizations/", "[]");
  auto none = list_folders(*c_, org_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  backend_.fail_next(200, 1, "/organizations/", R"({"skipped":null})");
  auto moved = move_transcripts(*c_, org_, {"a"}, std::nullopt);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->moved.empty());
  EXPECT_TRUE(moved->skipped.empty());
  // A delete never reads its reply: any 2xx body, or none, is success.
  for (const char* body : {"not json", "", "null"}) {
    SCOPED_TRACE(body);
    backend_.fail_next(200, 1, "/organizations/", body);
    EXPECT_TRUE(delete_folder(*c_, org_, top, false).ok());
  }
  // The injected answers took the deletes, so the folder is still there on the test server.
  EXPECT_TRUE(backend_.folder(top).has_value());
}

// Each body is a 200 reply that does not read; the result is a "generic" error with the call's own
// "Parse ...: error decoding response body" text, and the business key in the keyed body is never
// mapped.
TEST_F(FoldersTest, RepliesThatDoNotReadAreInternalAndNotMapped) {
  // Each body carries a business key of the folder table, so a mapped parse error would show.
  const std::string keyed = R"({"detail":[{"key":"item_not_found"}],"guid":"g"})";
  struct Row {
    const char* name;
    std::string body;
    std::function<AppError(const ApiClient&)> call;
    const char* message;
  };
  const Row rows[] = {
      {"list as an object", keyed,
       [&](const ApiClient& c) { return list_folders(c, org_).error(); },
       "Parse folders: error decoding response body"},
      {"list with a folder without name", R"([{"guid":"a","name":"A"},{"guid":"b"}])",
       [&](const ApiClient& c) { return list_folders(c, org_).error(); },
       "Parse folders: error decoding response body"},
      {"list null", "null", [&](const ApiClient& c) { return list_folders(c, org_).error(); },
       "Parse folders: error decoding response body"},
      {"icons with a null", R"(["folder",null])",
       [](const ApiClient& c) { return folder_icons(c).error(); },
       "Parse folder icons: error decoding response body"},
      {"created folder null", "null",
       [&](const ApiClient& c) { return create_folder(c, org_, {.name = "A"}).error(); },
       "Parse created folder: error decoding response body"},
      {"created folder without name", keyed,
       [&](const ApiClient& c) { return create_folder(c, org_, {.name = "A"}).error(); },
       "Parse created folder: error decoding response body"},
      {"updated folder cut short", R"({"guid":"g","name":"N")",
       [&](const ApiClient& c) { return update_folder(c, org_, "g", {}).error(); },
       "Parse updated folder: error decoding response body"},
      {"move result with a skipped entry without reason", R"({"skipped":[{"guid":"a"}]})",
       [&](const ApiClient& c) { return move_transcripts(c, org_, {"a"}, std::nullopt).error(); },
       "Parse move result: error decoding response body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.fail_next(200, 1, "/organizations/", row.body);
    const AppError e = row.call(*c_);
    EXPECT_EQ(e.code(), "generic");
    EXPECT_EQ(e.message(), row.message);
  }
}

// Errors from the send reach map_folder_error: a table key becomes its code, an unkeyed body stays
// the http error, and a 429 comes back as rate_limited(30).
TEST_F(FoldersTest, ErrorsOfTheSendGoThroughTheMapper) {
  const std::string body = R"({"detail":[{"key":"folder_depth_exceeded"}]})";
  backend_.fail_next(400, 1, "/organizations/", body);
  EXPECT_EQ(create_folder(*c_, org_, {.name = "A"}).error(), code("folder_depth_exceeded"));

  backend_.fail_next(500, 1, "/organizations/", "oops");
  EXPECT_EQ(folder_icons(*c_).error(), http("500", "oops"));

  backend_.fail_next(429, 1, "/organizations/");
  EXPECT_EQ(delete_folder(*c_, org_, "f", true).error(), AppError::rate_limited(30));

  // The test server's own refusals, by key.
  EXPECT_EQ(update_folder(*c_, org_, "nope", {}).error(), code("folder_not_found"));
  EXPECT_EQ(move_transcripts(*c_, org_, {"a"}, "nope").error(), code("folder_not_found"));
  // Another user's workspace answers 404 without a table key, so it stays api.http_error with
  // status "404".
  const auto stranger = list_folders(*c_, "personal-999").error();
  EXPECT_EQ(stranger.code(), "api.http_error");
  EXPECT_EQ(stranger.api_code().params().at("status"), "404");
}

// One 498 costs one refresh and an identical resend; two 498 in a row give unauthorized after a
// single refresh and two sent requests.
TEST_F(FoldersTest, A498IsRefreshedOnceAndTheSameRequestSentAgain) {
  const std::string top = backend_.add_folder(org_, "Top");
  backend_.reset_observations();
  backend_.fail_next(498, 1, "/organizations/");
  auto changed = update_folder(*c_, org_, top, {.icon = text_change(true, "team")});
  ASSERT_TRUE(changed.ok()) << changed.error().debug();
  EXPECT_EQ(changed->icon, "team");
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  const auto patches = targets("PATCH", "/organizations/" + org_ + "/folders/" + top);
  ASSERT_EQ(patches.size(), 2u);
  // The injected 498 answers before the body is read; the resend carries it whole.
  EXPECT_EQ(backend_.requests().back().body, R"({"icon":"team"})");

  // A second 498 ends it, without another refresh.
  backend_.reset_observations();
  backend_.fail_next(498, 2, "/organizations/");
  EXPECT_EQ(move_transcripts(*c_, org_, {}, std::nullopt).error(), AppError::unauthorized());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(backend_.count("/organizations/" + org_ + "/transcripts/folder"), 2u);
}

// Each guid becomes one percent-encoded path segment, "a/../b" as a%2F..%2Fb and "ж" as its UTF-8
// bytes %D0%B6. Empty, ".", "..", or containing a control character, it is refused with
// api.invalid_identifier and nothing is sent; an empty target marks those rows.
TEST_F(FoldersTest, GuidsAreOneEncodedPathSegmentEach) {
  struct Row {
    const char* name;
    std::string org;
    std::string folder;
    std::string target;  // of the DELETE, "" when nothing may be sent
  };
  const Row rows[] = {
      {"UUIDs unchanged", "0b6f0c1e-8a4e-4d8b-9a52-3c1f6f0e2a11", "f_1.x~",
       "/organizations/0b6f0c1e-8a4e-4d8b-9a52-3c1f6f0e2a11/folders/f_1.x~?recursive=true"},
      {"separators encoded", "a/../b", "f?recursive=false#x",
       "/organizations/a%2F..%2Fb/folders/f%3Frecursive%3Dfalse%23x?recursive=true"},
      {"an empty workspace", "", "f", ""},
      {"an empty folder: the workspace itself", "a", "", ""},
      {"a parent folder: the workspace itself", "a", "..", ""},
      {"the same folder", "a", ".", ""},
      {"a space and a non-ASCII letter", "a b", "ж",
       "/organizations/a%20b/folders/%D0%B6?recursive=true"},
      {"a control character in the workspace", "a\nb", "f", ""},
      {"a control character in the folder", "a", "f\x7f", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    backend_.reset_observations();
    const auto deleted = delete_folder(*c_, row.org, row.folder, true);
    // Either refused before sending or answered 404 by the server, so failure alone tells the rows
    // apart from nothing.
    ASSERT_FALSE(deleted.ok());  // none of these folders exists
    const auto all = backend_.requests();
    if (row.target.empty()) {
      EXPECT_EQ(deleted.error().api_code().code(), "api.invalid_identifier");
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].target, row.target);
  }

  // The list and the move take the workspace the same way.
  backend_.reset_observations();
  EXPECT_FALSE(list_folders(*c_, "x#y").ok());
  EXPECT_EQ(move_transcripts(*c_, "", {}, std::nullopt).error().api_code().code(),
            "api.invalid_identifier");
  EXPECT_EQ(create_folder(*c_, "\t", {.name = "A"}).error().api_code().code(),
            "api.invalid_identifier");
  std::vector<std::string> seen;
  for (const auto& r : backend_.requests()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /organizations/x%23y/folders"}));
}

}  // namespace
}  // namespace mk::api::folders

// The processing orders and the workspace and recording look-ups against the backend test server.
#include "api/orders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/conferences.hpp"
#include "api/organizations.hpp"
#include "api/upload.hpp"
#include "backend_fixture.hpp"

namespace mk::api {
namespace {

using nlohmann::json;

class OrdersTest : public BackendFixture {
 protected:
  // Signs in before building the client and keeps the returned user id in user_, which personal()
  // turns into the personal workspace guid.
  void SetUp() override {
    user_ = sign_in();
    c_ = client();
  }
  // Sends the draft as chunk 1 of 1, with a body and filename derived from the id. ASSERT_TRUE in
  // this void helper stops only the helper, so the test goes on after a failed upload.
  void upload(const std::string& id) {
    ASSERT_TRUE(upload_chunk(*c_, "bytes of " + id, 1, 1, id, id + ".mp3", cancel_).ok());
  }
  // Builds the order file for a draft: language "ru", two speakers, denoiser 1, the id as
  // identifier and the id plus ".mp3" as filename. Without a session the create body has no
  // recording_session_id key at all, as the expected JSON for "d-2" shows.
  models::OrderFile file(const std::string& id, std::optional<std::string> session = {}) {
    return models::OrderFile{"ru", 2, 1, id + ".mp3", id, std::move(session)};
  }
  // An uploaded draft's order, created and attached.
  std::string order_for(const std::string& id, std::optional<std::string> session = {}) {
    // The upload must come first: create_order refuses a file the backend has not received, with
    // business key file_not_uploaded.
    upload(id);
    auto code = create_order(*c_, models::CreateOrderRequest{{file(id, std::move(session))}});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function; a failed
    // create returns an empty code, and the caller's next call with it fails too.
    EXPECT_TRUE(code.ok()) << code.error().debug();
    return code.ok() ? *code : std::string();
  }
  // Example: user id 5 gives "personal-5", the guid the workspace list reports for the user's own
  // workspace.
  std::string personal() const { return "personal-" + std::to_string(user_); }

  std::int64_t user_ = 0;
  std::shared_ptr<ApiClient> c_;
  rt::CancellationToken cancel_;
};

// Two files go out in one body in the caller's order, and the backend records a single order for
// the whole request.
TEST_F(OrdersTest, CreateSendsTheFilesInOrderAndNeedsThemUploaded) {
  upload("d-1");
  upload("d-2");
  auto code = create_order(*c_, models::CreateOrderRequest{{file("d-1", "rs-9"), file("d-2")}});
  ASSERT_TRUE(code.ok()) << code.error().debug();
  EXPECT_EQ(backend_.orders(), std::vector<std::string>{*code});
  EXPECT_EQ(backend_.create_requests().back(),
            R"({"files":[{"language":"ru","speakers_count":2,"denoiser":1,"filename":"d-1.mp3",)"
            R"("identifier":"d-1","recording_session_id":"rs-9"},{"language":"ru",)"
            R"("speakers_count":2,"denoiser":1,"filename":"d-2.mp3","identifier":"d-2"}]})");

  // "never-sent" was never uploaded, so the backend rejects the order; the error's "body" param
  // holds the backend's reply, read here for its first business key.
  auto missing = create_order(*c_, models::CreateOrderRequest{{file("never-sent")}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(first_business_key(missing.error().api_code().params().at("body")),
            "file_not_uploaded");
}

// attach_order returns the billing source of the order's first file: a file tied to a recording
// session gets the source set on the test server, and a plain upload gets "upload".
TEST_F(OrdersTest, AttachNamesTheFirstFilesBillingSource) {
  backend_.set_session_billing_source("subscription");
  EXPECT_EQ(attach_order(*c_, order_for("with-session", "rs-1")).value(), "subscription");
  EXPECT_EQ(attach_order(*c_, order_for("plain")).value(), "upload");

  struct Row {
    const char* reply;
    std::optional<std::string> source;
  };
  // A missing or empty files list, a first file without the key, and a null value all read as no
  // source rather than as an error; unknown keys at any level are ignored.
  const Row rows[] = {
      {"{}", std::nullopt},
      {R"({"files":[]})", std::nullopt},
      {R"({"files":[{},{"billing_source":"x"}]})", std::nullopt},  // only the first file counts
      {R"({"files":[{"billing_source":null}]})", std::nullopt},
      {R"({"files":[{"billing_source":"b","extra":1}],"more":[]})", "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    // The next request to the attach route is answered with 200 and this body, so the code "any"
    // is never looked up.
    backend_.fail_next(200, 1, "/conference_order/attach", row.reply);
    auto r = attach_order(*c_, "any");
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*r, row.source);
  }
  backend_.fail_next(200, 1, "/conference_order/attach", "[]]");
  auto bad = attach_order(*c_, "any");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("Parse attach: ")) << bad.error().text();
}

TEST_F(OrdersTest, ProcessAddsTheFolderOnlyWhenGivenAndEncodesEveryId) {
  const std::string code = order_for("d-1");
  struct Row {
    std::optional<std::string> folder;
    std::string query_tail;
  };
  // Without a folder the query ends at organization_guid. With one, folder_guid goes last,
  // percent-encoded with the slash as %2F and the space as %20, not a plus.
  const Row rows[] = {
      {std::nullopt, ""},
      {"f/1 2", "&folder_guid=f%2F1%202"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(process_order(*c_, code, personal(), row.folder).ok());
    EXPECT_EQ(targets("POST", "/conference_order/process").back(),
              "/conference_order/process?order_code=" + code + "&organization_guid=" + personal() +
                  row.query_tail);
  }
  EXPECT_EQ(backend_.process_calls(code), 2);
  // An empty folder is no folder id at all: refused, nothing sent.
  EXPECT_TRUE(
      is_api_code(process_order(*c_, code, personal(), "").error(), "api.invalid_identifier"));
  EXPECT_EQ(backend_.process_calls(code), 2);

  // Reserved characters in an order code stay inside their value.
  auto odd = process_order(*c_, "a&b=c d", personal(), std::nullopt);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(targets("POST", "/conference_order/process").back(),
            "/conference_order/process?order_code=a%26b%3Dc%20d&organization_guid=" + personal());
  // A control byte in the code is refused unsent: the process targets stay at three, two from the
  // rows and one for the odd code.
  EXPECT_FALSE(process_order(*c_, "bad\x01", personal(), std::nullopt).ok());
  EXPECT_EQ(targets("POST", "/conference_order/process").size(), 3u);

  // A workspace the user does not belong to is not found.
  const std::string foreign = backend_.add_organization(backend_.add_user("b@x", "B"));
  auto refused = process_order(*c_, code, foreign, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(first_business_key(refused.error().api_code().params().at("body")), "item_not_found");

  // Any 2xx will do, whatever its body.
  backend_.fail_next(200, 1, "/conference_order/process", "not json");
  EXPECT_TRUE(process_order(*c_, code, personal(), std::nullopt).ok());
}

// After processing, the first status read shows the file unprocessed and the second shows it
// processed. The order goes from created to paid with a recording guid, then to completed, and the
// listed recording's status moves from 1 to 2 along with it.
TEST_F(OrdersTest, StatusFollowsTheOrderToItsRecording) {
  backend_.set_reads_until_processed(2);
  const std::string code = order_for("d-7");
  auto before = get_order_processing_status(*c_, code);
  ASSERT_TRUE(before.ok()) << before.error().debug();
  ASSERT_EQ(before->files.size(), 1u);
  EXPECT_FALSE(before->files[0].conference_guid.has_value());
  EXPECT_EQ(before->order_status, "created");

  ASSERT_TRUE(process_order(*c_, code, personal(), std::nullopt).ok());
  auto first = get_order_processing_status(*c_, code);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->files[0].is_processed);
  ASSERT_TRUE(first->files[0].conference_guid.has_value());
  EXPECT_EQ(first->order_status, "paid");
  // Processing created one recording in the personal workspace, named after the file and linked to
  // the draft id and to the signed-in user.
  auto page = get_conferences(*c_, personal(), {});
  ASSERT_TRUE(page.ok()) << page.error().debug();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].draft_id, "d-7");
  EXPECT_EQ(page->items[0].topic, "d-7.mp3");
  EXPECT_EQ(page->items[0].status, 1);
  EXPECT_EQ(page->items[0].user.id, user_);
  EXPECT_EQ(page->items[0].conference.guid, *first->files[0].conference_guid);

  auto second = get_order_processing_status(*c_, code);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->files[0].is_processed);
  EXPECT_EQ(second->order_status, "completed");
  EXPECT_EQ(get_conferences(*c_, personal(), {})->items[0].status, 2);
  auto full = get_conference(*c_, *first->files[0].conference_guid);
  ASSERT_TRUE(full.ok()) << full.error().debug();
  EXPECT_EQ(full->topic, "d-7.mp3");

  auto order = get_order(*c_, code);
  ASSERT_TRUE(order.ok()) << order.error().debug();
  EXPECT_EQ(order->order_code, code);
  ASSERT_TRUE(order->files.has_value());
  EXPECT_EQ(order->files->at(0).filename, "d-7.mp3");

  backend_.decline_order(code, "no_speech");
  backend_.set_order_status(code, "denied");
  auto declined = get_order_processing_status(*c_, code);
  ASSERT_TRUE(declined.ok());
  EXPECT_EQ(declined->files[0].declining_reason_code, "no_speech");
  EXPECT_EQ(declined->order_status, "denied");

  backend_.forget_order(code);
  auto gone = get_order_processing_status(*c_, code);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().api_code().params().at("status"), "404");
  EXPECT_EQ(first_business_key(gone.error().api_code().params().at("body")), "item_not_found");

  // is_processed must be a boolean, so null fails the read; the code "x" is never looked up
  // because the reply is forced.
  backend_.fail_next(200, 1, "/conference_order/status", R"({"files":[{"is_processed":null}]})");
  auto unreadable = get_order_processing_status(*c_, "x");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().text().starts_with("Parse order status: "));
}

// A 200 reply without a usable order_code, whether it is missing, null or not JSON, becomes an
// Internal error, never a success with an empty code.
TEST_F(OrdersTest, CreateReplyWithoutACodeIsAParseError) {
  for (const char* reply : {"{}", R"({"order_code":null})", "not json"}) {
    SCOPED_TRACE(reply);
    backend_.fail_next(200, 1, "/conference_order/create", reply);
    auto r = create_order(*c_, models::CreateOrderRequest{{file("x")}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(r.error().text().starts_with("Parse error: ")) << r.error().text();
  }
}

// A 498 triggers one token refresh and one repeat of the request. A second 498 comes back as
// unauthorized with no further refresh, and a 401 comes back at once with no refresh and no
// repeat.
TEST_F(OrdersTest, An498IsRefreshedOnceAndA401Never) {
  const std::string code = order_for("d-1");
  // Clears the counts left by order_for's upload and create, so the counts below cover only the
  // status calls.
  backend_.reset_observations();
  backend_.fail_next(498, 1, "/conference_order/status");
  EXPECT_TRUE(get_order_processing_status(*c_, code).ok());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(backend_.count("/conference_order/status"), 2u);

  backend_.reset_observations();
  backend_.fail_next(498, 2, "/conference_order/status");
  auto twice = get_order_processing_status(*c_, code);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(is_unauthorized(twice.error()));
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);

  backend_.reset_observations();
  backend_.fail_next(401, 1, "/conference_order/status");
  auto refused = get_order_processing_status(*c_, code);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_unauthorized(refused.error()));
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 0u);
  EXPECT_EQ(backend_.count("/conference_order/status"), 1u);
}

// The list holds the personal workspace first and then the shared one the user was added to;
// another user's workspace without them is left out.
TEST_F(OrdersTest, WorkspacesAndTheirRecordingsPageNewestFirst) {
  const auto other = backend_.add_user("b@x", "B");
  const std::string shared = backend_.add_organization(other, "organization", {user_});
  backend_.add_organization(other);  // not the user's
  auto orgs = get_organizations(*c_);
  ASSERT_TRUE(orgs.ok()) << orgs.error().debug();
  ASSERT_EQ(orgs->size(), 2u);
  EXPECT_EQ((*orgs)[0].guid, personal());
  EXPECT_EQ((*orgs)[0].type, "personal");
  EXPECT_EQ((*orgs)[0].owner->id, static_cast<std::uint64_t>(user_));
  EXPECT_EQ((*orgs)[1].guid, shared);
  EXPECT_EQ((*orgs)[1].owner->id, static_cast<std::uint64_t>(other));

  for (int i = 1; i <= 3; ++i) {
    backend_.add_conference(shared, json{{"id", i},
                                         {"creation_date", "2026-01-0" + std::to_string(i)},
                                         {"topic", "t" + std::to_string(i)},
                                         {"status", 2},
                                         {"conference", {{"guid", "c" + std::to_string(i)}}}}
                                        .dump());
  }
  ConferencesQuery q;
  q.page_size = 2;
  // Page size 2 over three recordings: page 1 holds ids 3 and 2, the last added first, and page 2
  // holds the remaining "c1".
  auto first = get_conferences(*c_, shared, q);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].id, 3);
  EXPECT_EQ(first->items[1].id, 2);
  q.page = 2;
  auto second = get_conferences(*c_, shared, q);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].conference.guid, "c1");
  // The backend filters by search and folder (none of these match); a folder wins over root_only.
  q.search = "a b";
  q.folder_guid = "f/1";
  q.root_only = true;
  auto filtered = get_conferences(*c_, shared, q);
  ASSERT_TRUE(filtered.ok());
  EXPECT_TRUE(filtered->items.empty());
  // q.page is still 2 from the previous call. The search's space goes as %20, the folder's slash
  // as %2F, and root_only adds no parameter.
  EXPECT_EQ(targets("GET", "/organizations/" + shared + "/transcripts").back(),
            "/organizations/" + shared +
                "/transcripts?page=2&page_size=2&search=a%20b&folder_guid=f%2F1");

  // An empty query asks for page 1 of 20. A guid with slashes is encoded into one path segment
  // rather than walking the path.
  auto odd = get_conferences(*c_, "x/../y", {});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(backend_.requests().back().target,
            "/organizations/x%2F..%2Fy/transcripts?page=1&page_size=20");
}

}  // namespace
}  // namespace mk::api

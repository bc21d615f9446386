// The desktop program's own backend calls against the backend test server: the release notes
// (sent once, every status its own error) and the feedback message (the shared send with its
// token refresh, and the business error of a failed delivery).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/feedback.hpp"
#include "api/release_notes.hpp"
#include "backend_fixture.hpp"

namespace mk::api {
namespace {

using Desktop = BackendFixture;

TEST_F(Desktop, ReleaseNotesBodies) {
  struct Row {
    std::string_view name;
    std::string body;
    std::size_t count;  // entries read
    std::string error;  // opening of the Internal error's text; empty: read
  };
  const Row rows[] = {
      {"empty list", "[]", 0, ""},
      {"unknown keys dropped", R"([{"version":"1","pub_date":"d","notes":"n","x":{"y":[1]}}])", 1,
       ""},
      {"missing pub_date", R"([{"version":"1","notes":"n"}])", 0,
       "parse release-notes: missing field `pub_date`"},
      {"null pub_date", R"([{"version":"1","pub_date":null,"notes":"n"}])", 0,
       "parse release-notes: invalid type: null"},
      {"a key twice", R"([{"version":"1","version":"2","pub_date":"d","notes":"n"}])", 0,
       "parse release-notes: duplicate field `version`"},
      {"text after the list", R"([] [])", 0, "parse release-notes: "},
      {"not a list", R"({"items":[]})", 0, "parse release-notes: "},
  };
  auto c = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // Served as it stands (the route would read and rewrite it).
    backend_.fail_next(200, 1, "/desktop/v1/release-notes", row.body);
    auto notes = release_notes(*c, "ru", 0, 20);
    if (row.error.empty()) {
      ASSERT_TRUE(notes.ok()) << notes.error().message();
      EXPECT_EQ(notes->size(), row.count);
    } else {
      ASSERT_FALSE(notes.ok());
      EXPECT_EQ(notes.error().kind(), AppError::Kind::Internal);
      EXPECT_TRUE(notes.error().message().starts_with(row.error)) << notes.error().message();
    }
  }
  backend_.set_release_notes(R"([{"version":"1","pub_date":"d","notes":"n","x":1}])");
  auto one = release_notes(*c, "en", 0, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(json::to_json_text(*one), R"([{"version":"1","pub_date":"d","notes":"n"}])");
}

TEST_F(Desktop, ReleaseNotesStatusesAreNotMappedNorRefreshed) {
  sign_in();
  auto c = client();
  for (int status : {404, 401, 498, 500}) {
    SCOPED_TRACE(status);
    backend_.reset_observations();
    backend_.fail_next(status, 1, "/desktop/v1/release-notes", R"({"detail":"x"})");
    auto notes = release_notes(*c, "ru", 0, 20);
    ASSERT_FALSE(notes.ok());
    EXPECT_EQ(notes.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(notes.error().message().rfind("release-notes HTTP ", 0), 0u);
    EXPECT_EQ(backend_.count("/desktop/v1/release-notes"), 1u);
    EXPECT_EQ(backend_.count("/oauth/refresh_token"), 0u);
  }
  backend_.fail_next(404, 1, "/desktop/v1/release-notes");
  EXPECT_EQ(release_notes(*c, "ru", 0, 20).error().message(), "release-notes HTTP 404 Not Found");
  // Nothing of it in the request log.
  EXPECT_EQ(log_.count_containing("release-notes"), 0u);
}

TEST_F(Desktop, ReleaseNotesWithoutNetworkAreNetworkOther) {
  // A refused connection.
  ApiClientOptions refused = options();
  {
    testing::FakeBackend closed;
    refused.base_url = closed.url();
  }
  auto notes = release_notes(*client(refused), "ru", 0, 20);
  ASSERT_FALSE(notes.ok());
  EXPECT_EQ(notes.error().code(), "network.other");

  // A time-out: no answer comes within the client's whole-request limit (the request is held
  // until the test lets it go).
  ApiClientOptions slow = options();
  slow.total_timeout = std::chrono::milliseconds(300);
  backend_.hold_requests("/desktop/v1/release-notes");
  auto timed_out = release_notes(*client(slow), "ru", 0, 20);
  backend_.release_held();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code(), "network.other");
}

// The answer came: a body that breaks off after a 2xx head is notes that could not be read.
TEST_F(Desktop, ReleaseNotesWhoseBodyFailsAfterTheHeadAreAParseError) {
  backend_.drop_next(1);
  auto cut = release_notes(*client(), "ru", 0, 20);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), AppError::internal("parse release-notes: error reading response body"));
}

TEST_F(Desktop, FeedbackIsRefreshedOnceOn498) {
  const auto user = backend_.add_user("anna@example.com", "Anna");
  const auto pair = backend_.issue_tokens(user);
  tokens_->set_tokens(pair.access_token, pair.refresh_token);
  backend_.expire_access_token(pair.access_token);
  feedback::FeedbackRequest body;
  body.text = "hello";
  auto sent = feedback::send_feedback(*client(), body);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(backend_.count("/feedback"), 2u);
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  const auto posts = targets("POST", "/feedback");
  ASSERT_EQ(posts.size(), 2u);
  // The same bytes both times, keys in their order.
  for (const auto& seen : backend_.requests()) {
    if (seen.path != "/feedback") continue;
    EXPECT_EQ(seen.body,
              R"({"text":"hello","logs":null,"client":{"app_version":"0.13.0","os":"linux"}})");
  }
}

TEST(FeedbackErrorMapping, OnlyTheDeliveryKeyIsMapped) {
  auto http_error = [](std::string body) {
    return AppError::api(ApiErrorCode("api.http_error")
                             .with_param("status", "422")
                             .with_param("body", std::move(body)));
  };
  struct Row {
    std::string_view name;
    AppError error;
    std::string code;  // of the answer
  };
  const Row rows[] = {
      {"delivery failed", http_error(R"({"detail":[{"key":"feedback_delivery_failed"}]})"),
       "feedback.delivery_failed"},
      {"another key", http_error(R"({"detail":[{"key":"other"}]})"), "api.http_error"},
      {"delivery key second",
       http_error(R"({"detail":[{"key":"a"},{"key":"feedback_delivery_failed"}]})"),
       "api.http_error"},
      {"not JSON", http_error("oops"), "api.http_error"},
      {"no body parameter", AppError::api(ApiErrorCode("api.http_error")), "api.http_error"},
      {"another code",
       AppError::api(ApiErrorCode("x.y").with_param(
           "body", R"({"detail":[{"key":"feedback_delivery_failed"}]})")),
       "x.y"},
      {"unauthorized", AppError::unauthorized(), "auth.unauthorized"},
      {"network", AppError::network(NetworkErrorKind::NoConnection), "network.no_connection"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    const AppError mapped = feedback::map_feedback_error(row.error);
    EXPECT_EQ(mapped.code(), row.code);
    if (row.code == "feedback.delivery_failed") {
      EXPECT_TRUE(mapped.api_code().params().empty());
    } else {
      EXPECT_EQ(mapped, row.error);
    }
  }
}

}  // namespace
}  // namespace mk::api

// The backend recording sessions: the sorting of their failures, and start, heartbeat and stop
// against the backend test server.
#include "api/recording_sessions.hpp"

#include <gtest/gtest.h>

#include "backend_fixture.hpp"

namespace mk::api {
namespace {

namespace rs = recording_sessions;

AppError http_error(std::string status, std::optional<std::string> body) {
  ApiErrorCode code("api.http_error");
  code.with_param("status", std::move(status));
  if (body) code.with_param("body", std::move(*body));
  return AppError::api(std::move(code));
}

TEST(ClassifySessionErrorTest, SortsEveryKindOfFailure) {
  struct Row {
    const char* name;
    AppError error;
    rs::SessionApiError kind;
  };
  const Row rows[] = {
      {"unauthorized", AppError::unauthorized(), rs::Unauthorized{}},
      {"network", AppError::network(NetworkErrorKind::ConnectTimeout), rs::Network{}},
      {"rate limited", AppError::rate_limited(30), rs::RateLimited{}},
      {"internal", AppError::internal("x"), rs::Other{}},
      {"another api code, whatever its params",
       AppError::api(ApiErrorCode("conferences.access_expired").with_param("status", "404")),
       rs::Other{}},
      {"already active",
       http_error("409", R"({"detail":[{"key":"recording_session_already_active",)"
                         R"("props":{"session_id":"rs-1"}}]})"),
       rs::AlreadyActive{"rs-1"}},
      {"already active, numeric id",
       http_error("409", R"({"detail":[{"key":"recording_session_already_active",)"
                         R"("props":{"session_id":42}}]})"),
       rs::AlreadyActive{""}},
      {"already active, props not an object",
       http_error("409", R"({"detail":[{"key":"recording_session_already_active","props":[1]}]})"),
       rs::AlreadyActive{""}},
      {"key wins over a 404",
       http_error("404", R"({"detail":[{"key":"recording_session_already_active"}]})"),
       rs::AlreadyActive{""}},
      {"not active", http_error("409", R"({"detail":[{"key":"recording_session_not_active"}]})"),
       rs::NotActive{}},
      {"first keyed detail counts",
       http_error("400", R"({"detail":[{"msg":"x"},{"key":"recording_session_not_found"},)"
                         R"({"key":"seat_required"}]})"),
       rs::NotFound{}},
      {"seat", http_error("403", R"({"detail":[{"key":"seat_required"}]})"),
       rs::Gated{"seat_required"}},
      {"subscription",
       http_error("403", R"({"detail":[{"key":"organization_subscription_required"}]})"),
       rs::Gated{"organization_subscription_required"}},
      {"unknown key on a 404", http_error("404", R"({"detail":[{"key":"other"}]})"), rs::Other{}},
      {"404 with a body that is not JSON", http_error("404", "<html>"), rs::HttpNotFound{}},
      {"404 with a detail text", http_error("404", R"({"detail":"Not Found"})"),
       rs::HttpNotFound{}},
      {"404 with no keyed detail", http_error("404", R"({"detail":[{"key":1},"x"]})"),
       rs::HttpNotFound{}},
      {"404 without a body", http_error("404", std::nullopt), rs::HttpNotFound{}},
      {"status 4040", http_error("4040", "{}"), rs::HttpNotFound{}},
      {"status too short", http_error("40", "{}"), rs::Other{}},
      {"500", http_error("500", "{}"), rs::Other{}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(rs::classify_session_error(row.error), row.kind) << row.name;
  }
}

class RecordingSessionsTest : public BackendFixture {
 protected:
  void SetUp() override {
    sign_in();
    c_ = client();
  }
  rs::SessionApiError kind_of(const Status& s) {
    EXPECT_FALSE(s.ok());
    return s.ok() ? rs::SessionApiError{rs::Other{}} : rs::classify_session_error(s.error());
  }

  std::shared_ptr<ApiClient> c_;
};

TEST_F(RecordingSessionsTest, OneActiveSessionPerUserFromStartToStop) {
  auto started = recording_session_start(*c_, "org-1", "rec-1");
  ASSERT_TRUE(started.ok()) << started.error().debug();
  EXPECT_FALSE(started->started_at.empty());
  const std::string id = started->session_id;
  EXPECT_EQ(backend_.sessions_started(), std::vector<std::string>{id});
  EXPECT_EQ(backend_.requests().back().body,
            R"({"client_recording_id":"rec-1","organization_guid":"org-1"})");

  auto again = recording_session_start(*c_, "org-1", "rec-2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(rs::classify_session_error(again.error()), rs::SessionApiError{rs::AlreadyActive{id}});

  ASSERT_TRUE(recording_session_heartbeat(*c_, id).ok());
  EXPECT_EQ(backend_.session_heartbeats(id), 1);
  ASSERT_TRUE(recording_session_stop(*c_, id).ok());
  EXPECT_FALSE(backend_.session_active(id));
  EXPECT_EQ(kind_of(recording_session_stop(*c_, id)), rs::SessionApiError{rs::NotActive{}});
  EXPECT_EQ(backend_.session_stops(id), 2);
  EXPECT_EQ(kind_of(recording_session_stop(*c_, "rs-unknown")),
            rs::SessionApiError{rs::NotFound{}});

  auto next = recording_session_start(*c_, "org-1", "rec-3");
  ASSERT_TRUE(next.ok());
  backend_.end_session(next->session_id);
  EXPECT_EQ(kind_of(recording_session_heartbeat(*c_, next->session_id)),
            rs::SessionApiError{rs::NotFound{}});
}

TEST_F(RecordingSessionsTest, SessionIdsAreEncodedAndControlCharactersRefused) {
  EXPECT_FALSE(recording_session_stop(*c_, "a/b?c&d").ok());
  EXPECT_FALSE(recording_session_heartbeat(*c_, "a/b?c&d").ok());
  EXPECT_EQ(targets("POST", "/recording_session/stop"),
            std::vector<std::string>{"/recording_session/stop?session_id=a%2Fb%3Fc%26d"});
  EXPECT_EQ(targets("POST", "/recording_session/heartbeat"),
            std::vector<std::string>{"/recording_session/heartbeat?session_id=a%2Fb%3Fc%26d"});
  const auto before = backend_.requests().size();
  for (const char* id : {"a\nb", "a\x7f"}) {
    auto stop = recording_session_stop(*c_, id);
    ASSERT_FALSE(stop.ok());
    EXPECT_TRUE(is_api_code(stop.error(), "api.invalid_identifier"));
    EXPECT_FALSE(recording_session_heartbeat(*c_, id).ok());
  }
  EXPECT_EQ(backend_.requests().size(), before);
}

TEST_F(RecordingSessionsTest, StartFailuresAndUnreadableReplies) {
  backend_.fail_next_session_starts(1, 403, "seat_required");
  auto gated = recording_session_start(*c_, "org-1", "rec-1");
  ASSERT_FALSE(gated.ok());
  EXPECT_EQ(rs::classify_session_error(gated.error()),
            rs::SessionApiError{rs::Gated{"seat_required"}});

  backend_.fail_next(200, 1, "/recording_session/start", R"({"session_id":"rs-1"})");
  auto unreadable = recording_session_start(*c_, "org-1", "rec-1");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(
      unreadable.error().text().starts_with("Parse session start: missing field "
                                            "`started_at`"))
      << unreadable.error().text();

  // A 498 is refreshed once and the start sent again.
  backend_.reset_observations();
  backend_.fail_next(498, 1, "/recording_session/start");
  EXPECT_TRUE(recording_session_start(*c_, "org-1", "rec-1").ok());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  EXPECT_EQ(backend_.count("/recording_session/start"), 2u);
}

}  // namespace
}  // namespace mk::api

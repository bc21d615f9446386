// The version policy against the backend test server: the answer, its absence, the failures,
// and the one quiet request it sends.
#include "api/update.hpp"

#include <gtest/gtest.h>

#include "backend_fixture.hpp"

namespace mk::api {
namespace {

using models::VersionPolicyResponse;

// The fixture adds nothing to BackendFixture, so each test works through its backend server,
// client factory, options, request targets and captured log.
class VersionPolicyTest : public BackendFixture {};

TEST_F(VersionPolicyTest, ReadsTheAnswerOnceWithEncodedQueryAndNoLogLine) {
  sign_in();
  // The body carries an extra key, and the comparison below names only four fields, so keys the
  // model does not know are dropped on read.
  backend_.set_version_policy(
      R"({"latest_version":"0.14.0","min_version":"0.12.0","notes":"n","pub_date":"2026-01-02",)"
      R"("extra":{"x":1}})");
  auto c = client();
  // The version text holds &, =, a space and #; the expected target shows them as %26, %3D, %20
  // and %23, so none of them can end the parameter, start another or begin a fragment.
  auto policy = get_version_policy(*c, "linux", "0.13.0&x=1 #");
  ASSERT_TRUE(policy.ok()) << policy.error().debug();
  ASSERT_TRUE(policy->has_value());
  EXPECT_EQ(**policy, (VersionPolicyResponse{.latest_version = "0.14.0",
                                             .min_version = "0.12.0",
                                             .notes = "n",
                                             .pub_date = "2026-01-02"}));
  EXPECT_EQ(targets("GET", "/desktop/v1/version-policy"),
            std::vector<std::string>{
                "/desktop/v1/version-policy?platform=linux&version=0.13.0%26x%3D1%20%23"});
  const auto requests = backend_.requests();
  // A single recorded request shows the read is neither retried nor preceded by another call.
  ASSERT_EQ(requests.size(), 1u);
  // The access token goes along when one is stored.
  EXPECT_TRUE(requests[0].headers.count("Authorization") == 1);
  // A successful read writes no log line that names the endpoint.
  EXPECT_TRUE(log_.messages_containing("version-policy").empty());
}

TEST_F(VersionPolicyTest, NotesMissingOrNullAreEmptyAndPubDateOptional) {
  auto c = client();
  for (const char* body : {R"({"latest_version":"1.0.0","min_version":"0.1.0"})",
                           R"({"latest_version":"1.0.0","min_version":"0.1.0","notes":null,)"
                           R"("pub_date":null})"}) {
    SCOPED_TRACE(body);
    // Each body replaces the stored policy, so both rows go through the same client and endpoint.
    backend_.set_version_policy(std::string(body));
    auto policy = get_version_policy(*c, "linux", "0.13.0");
    ASSERT_TRUE(policy.ok() && policy->has_value());
    EXPECT_EQ((*policy)->notes, "");
    EXPECT_EQ((*policy)->pub_date, std::nullopt);
  }
}

TEST_F(VersionPolicyTest, AbsenceAndFailures) {
  auto c = client();
  // 404: no policy, no error.
  auto none = get_version_policy(*c, "linux", "0.13.0");
  // The outer result is ok and the inner optional is empty, which keeps absence apart from the
  // failures below.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  struct Row {
    const char* what;
    std::optional<std::string> body;
    int fail_status;  // 0: no fault
    std::string error_starts;
  };
  // For the 500 and 498 rows the stored body is valid, so only the injected status can make those
  // reads fail.
  const Row rows[] = {
      {"500", R"({"latest_version":"1.0.0","min_version":"0.1.0"})", 500,
       "version-policy HTTP 500 Internal Server Error"},
      // Sent once: a 498 is not refreshed, only reported.
      {"498", R"({"latest_version":"1.0.0","min_version":"0.1.0"})", 498,
       "version-policy HTTP 498 <unknown status code>"},
      {"no latest_version", R"({"min_version":"0.1.0"})", 0,
       "parse version-policy: missing field `latest_version`"},
      {"latest_version null", R"({"latest_version":null,"min_version":"0.1.0"})", 0,
       "parse version-policy: invalid type: null"},
      {"key twice", R"({"latest_version":"1.0.0","latest_version":"1.0.1","min_version":"0"})", 0,
       "parse version-policy: duplicate field `latest_version`"},
      {"not JSON", "<html>", 0, "parse version-policy: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    backend_.set_version_policy(r.body);
    if (r.fail_status != 0) backend_.fail_next(r.fail_status, 1, "/desktop/v1/version-policy");
    backend_.reset_observations();
    // Counting after the reset and comparing with before + 1 shows that each failure, the 498
    // included, costs exactly one request.
    const std::size_t before = backend_.count("/desktop/v1/version-policy");
    auto failed = get_version_policy(*c, "linux", "0.13.0");
    ASSERT_FALSE(failed.ok());
    // Status faults and parse faults alike come back as Internal errors; only the prefix of the
    // text differs from row to row.
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Internal);
    EXPECT_TRUE(failed.error().text().starts_with(r.error_starts)) << failed.error().text();
    EXPECT_EQ(backend_.count("/desktop/v1/version-policy"), before + 1);
  }
}

// The answer came: a body that breaks off after a 2xx head is a failed read of it.
TEST_F(VersionPolicyTest, ABodyThatFailsAfterTheHeadIsAFailedRead) {
  backend_.set_version_policy(R"({"latest_version":"1.0.0","min_version":"0.1.0"})");
  backend_.drop_next(1);
  auto failed = get_version_policy(*client(), "linux", "0.13.0");
  ASSERT_FALSE(failed.ok());
  // The head has already arrived, so the failure is an Internal read-body error and not the
  // network error of the next test.
  EXPECT_EQ(failed.error(), AppError::internal("read body: error reading response body"));
}

TEST_F(VersionPolicyTest, NoAnswerIsANetworkError) {
  // The discard port on loopback: nobody listens there.
  ApiClientOptions o = options();
  o.base_url = "http://127.0.0.1:9";
  auto c = client(std::move(o));
  auto failed = get_version_policy(*c, "linux", "0.13.0");
  ASSERT_FALSE(failed.ok());
  // With no connection at all, the error is a network error of kind Other, not an Internal one.
  EXPECT_EQ(failed.error(), AppError::network(NetworkErrorKind::Other));
}

}  // namespace
}  // namespace mk::api

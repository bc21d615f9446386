// The transcript calls of the backend client: the character cut of speaker names, and the grouped
// reads of the assistant tools against the backend test server (each read keeps its own result,
// one refresh serves a group that meets an expired token together, the surface header).
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/transcripts.hpp"
#include "backend_fixture.hpp"
#include "core/json.hpp"
#include "fake_backend/fake_backend.hpp"
#include "fake_backend/transcript_gen.hpp"

namespace mk::api {
namespace {

TEST(TruncateChars, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"\xD0\x90\xD0\x91\xD0\x92", 2, "\xD0\x90\xD0\x91"},
      {"a\xF0\x9F\x98\x80z", 2, "a\xF0\x9F\x98\x80"},
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.count), c.want) << c.text << " " << c.count;
  }
}

class GroupedReadsTest : public BackendFixture {
 protected:
  void SetUp() override {
    user_ = sign_in();
    backend_.add_conference("personal-" + std::to_string(user_),
                            R"({"conference":{"guid":"c1","topic":"Weekly"},"status":2})");
    backend_.set_transcript("c1", testing::make_speeches_json(std::chrono::minutes(10), 3),
                            testing::make_speakers_json(3));
  }

  std::int64_t user_ = 0;
};

TEST_F(GroupedReadsTest, EachReadKeepsItsOwnResult) {
  auto c = client();
  TranscriptReads all = read_transcript_group(*c, "c1");
  ASSERT_TRUE(all.conference.ok()) << all.conference.error().debug();
  EXPECT_EQ(all.conference->guid, "c1");
  ASSERT_TRUE(all.speeches.ok());
  EXPECT_GT(all.speeches->size(), 10u);
  ASSERT_TRUE(all.speakers.ok());
  EXPECT_EQ(all.speakers->size(), 3u);

  // A speeches reply that is not an array fails that read alone.
  backend_.fail_next(200, 1, "/transcript/c1/speeches", R"({"items":[]})");
  TranscriptReads one_failed = read_transcript_group(*c, "c1");
  ASSERT_FALSE(one_failed.speeches.ok());
  EXPECT_EQ(one_failed.speeches.error().message(), "Parse error: error decoding response body");
  EXPECT_TRUE(one_failed.conference.ok());
  ASSERT_TRUE(one_failed.speakers.ok());
  EXPECT_EQ(json::to_json_text(one_failed.speakers.value()),
            json::to_json_text(all.speakers.value()));

  // A recording whose access has ended: that read ends with its own error.
  backend_.fail_next(403, 1, "/get-conference",
                     testing::detail_body("conference_access_expired",
                                          R"({"access_until":"2026-01-01","days":30})"));
  ConferenceDetailsReads details = read_conference_details(*c, "c1");
  ASSERT_FALSE(details.conference.ok());
  EXPECT_EQ(details.conference.error().code(), "conferences.access_expired");
  ASSERT_TRUE(details.speakers.ok());
  EXPECT_EQ(details.speakers->size(), 3u);

  // An unknown recording: every read fails on its own.
  TranscriptReads unknown = read_transcript_group(*c, "nope");
  EXPECT_FALSE(unknown.conference.ok());
  EXPECT_FALSE(unknown.speeches.ok());
  EXPECT_FALSE(unknown.speakers.ok());
}

TEST_F(GroupedReadsTest, AnExpiredTokenMetTogetherIsRefreshedOnce) {
  const auto stale = tokens_->get_access_token();
  ASSERT_TRUE(stale.has_value());
  backend_.expire_access_token(*stale);
  // The refresh waits until all three reads have been refused, so each meets the 498.
  backend_.hold_requests("/oauth/refresh_token");
  // The held refresh must not run into the pool's time-out on a loaded machine.
  ApiClientOptions o = options();
  o.total_timeout = std::chrono::minutes(10);
  auto c = client(o);
  std::optional<TranscriptReads> all;
  std::thread reader([&] { all.emplace(read_transcript_group(*c, "c1")); });
  // Failures below still release and join the reader.
  EXPECT_TRUE(backend_.wait_held(1, std::chrono::seconds(60)));
  for (const char* path :
       {"/get-conference", "/transcript/c1/speeches", "/transcript/c1/speakers"}) {
    // The bound only ends a broken run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (backend_.count(path) < 1 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(backend_.count(path), 1u) << path;
  }
  backend_.release_held();
  reader.join();

  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->conference.ok());
  EXPECT_TRUE(all->speeches.ok());
  EXPECT_TRUE(all->speakers.ok());
  EXPECT_EQ(backend_.count("/oauth/refresh_token"), 1u);
  for (const char* path :
       {"/get-conference", "/transcript/c1/speeches", "/transcript/c1/speakers"}) {
    EXPECT_EQ(backend_.count(path), 2u) << path;
  }
}

TEST_F(GroupedReadsTest, TheAssistantsCopyMarksItsRequests) {
  auto page = client();
  auto mcp = page->with_surface("mcp");
  ConferenceDetailsReads details = read_conference_details(*mcp, "c1");
  ASSERT_TRUE(details.conference.ok());
  ASSERT_TRUE(details.speakers.ok());
  ASSERT_TRUE(get_speeches(*page, "c1").ok());

  std::size_t marked = 0;
  for (const auto& r : backend_.requests()) {
    const std::string type = r.headers.find("X-Client-Type")->second;
    const std::string agent = r.headers.find("User-Agent")->second;
    if (r.path == "/transcript/c1/speeches") {
      EXPECT_EQ(type, "desktop");
      EXPECT_EQ(agent.find(" mcp"), std::string::npos);
    } else {
      EXPECT_EQ(type, "desktop-mcp") << r.path;
      EXPECT_TRUE(agent.ends_with(" mcp")) << agent;
      ++marked;
    }
  }
  EXPECT_EQ(marked, 2u);
}

}  // namespace
}  // namespace mk::api

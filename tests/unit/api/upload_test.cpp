// The resumable chunk upload against the backend test server over loopback.
#include "api/upload.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "backend_fixture.hpp"

namespace mk::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The chunk POST and the presence GET share this path; targets() tells them apart by method.
constexpr std::string_view kPath = "/conference_order/upload_file";

// Deterministic filler: byte i is seed + (i*7) % 26, so with seed 'a' bytes 0 to 4 read a, h, o,
// v, c, and distinct seeds give chunks whose concatenation can be checked.
std::string chunk_bytes(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7) % 26);
  return out;
}

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0 from the value-initialised sockaddr_in, so bind lets the kernel pick a free
  // loopback port; getsockname reads that port back and close leaves nothing listening on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class UploadTest : public BackendFixture {
 protected:
  // Sends a 4096-byte chunk, by default chunk 1 of 1 for draft-1 named rec.mp3, with the fixture's
  // shared cancellation token.
  Result<models::ChunkResponse> send(const ApiClient& c, std::uint32_t n = 1,
                                     std::uint32_t total = 1, std::string id = "draft-1",
                                     std::string name = "rec.mp3") {
    return upload_chunk(c, chunk_bytes(4096), n, total, id, name, cancel_);
  }
  std::size_t posts() const { return targets("POST", kPath).size(); }

  // Shared by every send; one test cancels it from the clock hook to stop a call in the middle of
  // a pause.
  rt::CancellationToken cancel_;
};

TEST(ChunkCountTest, CountsWholeAndPartChunks) {
  // Zero bytes make zero chunks, and one byte past kChunkSize starts a second chunk, so the count
  // rounds up.
  EXPECT_EQ(chunk_count(0), 0u);
  EXPECT_EQ(chunk_count(1), 1u);
  EXPECT_EQ(chunk_count(kChunkSize), 1u);
  EXPECT_EQ(chunk_count(kChunkSize + 1), 2u);
  EXPECT_EQ(chunk_count(432ull * 1024 * 1024), 432u);
}

TEST(ChunkFormTest, OnePartWithTheNameUnencodedAndABoundaryNotInTheBytes) {
  // Bytes that hold what a boundary of ours starts with.
  const std::string bytes = "--mk-chunk-\r\n\0\xff tail" + std::string(3, '\0');
  const ChunkForm form = build_chunk_form(bytes, "my talk ü.mp3");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(form.content_type.starts_with(prefix));
  const std::string boundary = form.content_type.substr(prefix.size());
  EXPECT_EQ(bytes.find(boundary), std::string::npos);
  // The form holds one part named file with the filename kept as raw UTF-8, then the bytes, a CRLF
  // and the closing delimiter ending in --.
  EXPECT_EQ(form.body, "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"my talk ü.mp3\"\r\n\r\n" +
                           bytes + "\r\n--" + boundary + "--\r\n");
  // A quote or a line break cannot end the part header early.
  const ChunkForm odd = build_chunk_form("x", "a\"b\r\nc");
  // The quote becomes %22, and CR and LF become %0D and %0A, so the filename stays inside its
  // quotes on one header line.
  EXPECT_NE(odd.body.find("filename=\"a%22b%0D%0Ac\"\r\n"), std::string::npos);
  // Each form gets its own boundary.
  EXPECT_NE(build_chunk_form("x", "a").content_type, build_chunk_form("x", "a").content_type);
}

TEST_F(UploadTest, PresenceCountsOnlyA200) {
  sign_in();
  auto c = client();
  // Chunk 1 of 2 under held is stored first, so the held row answers 200 whatever status absent
  // chunks get.
  ASSERT_TRUE(send(*c, 1, 2, "held").ok());
  struct Row {
    int missing_status;
    std::string id;
    std::optional<bool> present;  // none: an error
  };
  // set_missing_chunk_status picks what the server sends for an absent chunk: only a real 200
  // counts as present, 404 and any other 2xx count as absent, and any other status is an error.
  const Row rows[] = {
      {404, "held", true},    // held: 200
      {404, "other", false},  // 404: absent
      {204, "other", false},  // a 2xx that is not the expected answer proves nothing
      {500, "other", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.missing_status);
    backend_.set_missing_chunk_status(row.missing_status);
    auto r = check_chunk(*c, 1, row.id);
    if (row.present) {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ(*r, *row.present);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is_api_code(r.error(), "api.http_error"));
      EXPECT_EQ(r.error().api_code().params().at("status"), "500");
    }
  }
}

TEST_F(UploadTest, ChunksArriveUnderEncodedNamesAndIdentifiers) {
  sign_in();
  auto c = client();
  // The identifier holds /, ?, &, = and #, and the name holds a space and ü; the targets below
  // expect each of them percent-encoded, with ü written as its UTF-8 bytes %C3%BC.
  const std::string id = "draft/1?x=y&z#";
  const std::string name = "my talk ü.mp3";
  const std::string first = chunk_bytes(kChunkSize, 'a');
  const std::string last = chunk_bytes(1000, 'k');
  ASSERT_TRUE(upload_chunk(*c, first, 1, 2, id, name, cancel_).ok());
  auto reply = upload_chunk(*c, last, 2, 2, id, name, cancel_);
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  EXPECT_EQ(reply->chunk_number, 2);
  EXPECT_EQ(reply->total_chunks, 2);
  // The assembled file equals the first chunk followed by the last, in chunk-number order.
  EXPECT_EQ(backend_.assembled(id), first + last);
  // The POST carries total, number, identifier and filename in that order; the presence GET below
  // carries only number and identifier.
  EXPECT_EQ(targets("POST", kPath).front(),
            "/conference_order/upload_file?resumableTotalChunks=2&resumableChunkNumber=1"
            "&resumableIdentifier=draft%2F1%3Fx%3Dy%26z%23"
            "&resumableFilename=my%20talk%20%C3%BC.mp3");
  auto held = check_chunk(*c, 2, id);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(*held);
  EXPECT_EQ(targets("GET", kPath).back(),
            "/conference_order/upload_file?resumableChunkNumber=2"
            "&resumableIdentifier=draft%2F1%3Fx%3Dy%26z%23");
  // Chunk posts are recorded without their bodies.
  for (const auto& r : backend_.requests()) EXPECT_TRUE(r.body.empty()) << r.target;
}

TEST_F(UploadTest, IdentifiersWithControlCharactersAreRefusedUnsent) {
  sign_in();
  auto c = client();
  // A newline here and, below, a NUL (kept by the explicit length 6) are both refused with
  // api.invalid_identifier before any request is made.
  auto sent = send(*c, 1, 1, "draft\n1");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(is_api_code(sent.error(), "api.invalid_identifier"));
  auto checked = check_chunk(*c, 1, std::string("draft\0", 6));
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(is_api_code(checked.error(), "api.invalid_identifier"));
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(UploadTest, ExpiredTokenIsRefreshedTwiceAtMost) {
  struct Row {
    int answers_498;
    bool ok;
  };
  // With two 498s the third POST succeeds; with three, the third POST's 498 ends as unauthorized.
  // Either way the client refreshes exactly twice and posts three times, with no pause.
  for (const Row row : {Row{2, true}, Row{3, false}}) {
    SCOPED_TRACE(row.answers_498);
    sign_in();
    auto c = client();
    backend_.reset_observations();
    log_.clear();
    backend_.fail_next(498, row.answers_498, std::string(kPath));
    auto r = send(*c);
    EXPECT_EQ(r.ok(), row.ok);
    if (!row.ok) {
      EXPECT_TRUE(is_unauthorized(r.error()));
    }
    EXPECT_EQ(backend_.count("/oauth/refresh_token"), 2u);
    EXPECT_EQ(posts(), 3u);
    EXPECT_EQ(log_.count_exact("chunk 1/1: access token expired, refreshing"), 2u);
    EXPECT_TRUE(clock_.pauses().empty());
    backend_.fail_next(0, 0);
  }
}

TEST_F(UploadTest, ErrorAnswersAreResentAfterOneAndTwoSeconds) {
  struct Row {
    int status;
    int answers;
    std::optional<std::string> code;  // none: delivered
  };
  // In every row the chunk is posted three times, with pauses of 1 s and then 2 s that cannot be
  // cancelled, and no token refresh, even for 401; two 500s let the third attempt deliver.
  const Row rows[] = {
      {401, 3, "auth.unauthorized"},
      {500, 2, std::nullopt},
      {500, 3, "api.http_error"},
      {429, 3, "api.http_error"},  // its Retry-After is not read
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.status << " x" << row.answers);
    sign_in();
    auto c = client();
    PauseClock clock;
    auto o = options();
    o.clock = &clock;
    auto timed = client(o);
    backend_.reset_observations();
    backend_.fail_next(row.status, row.answers, std::string(kPath), R"({"detail":"busy"})");
    auto r = send(*timed);
    EXPECT_EQ(r.ok(), !row.code.has_value());
    if (row.code) {
      EXPECT_EQ(r.error().code(), *row.code);
      // A 401 ends as auth.unauthorized, and the test checks no status or body params for it.
      if (row.status != 401) {
        EXPECT_EQ(r.error().api_code().params().at("status"), std::to_string(row.status));
        EXPECT_EQ(r.error().api_code().params().at("body"), R"({"detail":"busy"})");
      }
    }
    const std::vector<PauseClock::Pause> want = {{milliseconds(1000), false},
                                                 {milliseconds(2000), false}};
    EXPECT_EQ(clock.pauses(), want);
    EXPECT_EQ(posts(), 3u);
    EXPECT_EQ(backend_.count("/oauth/refresh_token"), 0u);
    backend_.fail_next(0, 0);
  }
}

TEST_F(UploadTest, NetworkDownPausesUntilTwoMinutesHavePassed) {
  sign_in();
  auto o = options();
  o.base_url = "http://127.0.0.1:" + std::to_string(closed_port());
  auto c = client(o);
  auto r = send(*c, 3, 7);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_network(r.error()));
  EXPECT_EQ(r.error().network_kind(), NetworkErrorKind::Other);
  // Pauses double from 2 s and stop growing at 15 s: 119 s have passed after ten pauses and 134 s
  // after eleven, and the twelfth attempt is the last.
  const std::vector<double> want = {2, 4, 8, 15, 15, 15, 15, 15, 15, 15, 15};
  EXPECT_EQ(clock_.seconds(), want);
  // Network pauses can be cut short by cancellation, unlike the 1 s and 2 s pauses after error
  // answers.
  for (const auto& p : clock_.pauses()) EXPECT_TRUE(p.cancellable);
  EXPECT_EQ(log_.count_prefix("chunk 3/7: network error (attempt 1), retry in 2s: "), 1u);
  EXPECT_EQ(log_.count_prefix("chunk 3/7: network error (attempt 11), retry in 15s: "), 1u);
  EXPECT_EQ(log_.count_prefix("chunk 3/7: network still down after 12 attempts — giving up: "), 1u);
}

TEST_F(UploadTest, CancellingDuringANetworkPauseEndsTheCall) {
  sign_in();
  auto o = options();
  o.base_url = "http://127.0.0.1:" + std::to_string(closed_port());
  auto c = client(o);
  // The hook runs before each cancellable pause with its count n; cancelling at the second one
  // still leaves that pause recorded and ends the call as cancelled.
  clock_.before_cancellable([&](std::size_t n) {
    if (n == 2) cancel_.cancel();
  });
  auto r = send(*c);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_cancelled(r.error()));
  EXPECT_EQ(clock_.seconds(), (std::vector<double>{2, 4}));
  EXPECT_EQ(log_.count_containing("network error (attempt"), 2u);
}

TEST_F(UploadTest, AChunkWhoseAnswerWasLostIsNotSentAgain) {
  sign_in();
  auto c = client();
  // The server keeps the chunk but its answer never arrives; the call still succeeds with one
  // POST, one receipt and no pause.
  backend_.lose_next_chunk_answers(1);
  auto r = send(*c, 2, 5);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->chunk_number, 2);
  EXPECT_EQ(r->total_chunks, 5);
  EXPECT_EQ(backend_.chunk_receipts("draft-1", 2), 1);
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(clock_.pauses().empty());
}

TEST_F(UploadTest, AChunkCutMidBodyIsSentAgainAfterAPause) {
  sign_in();
  auto c = client();
  // The first POST is cut after 4096 bytes; the cut copy is not counted as a receipt, and after
  // one 2 s pause the whole chunk is stored once.
  backend_.cut_next_chunk_bodies(1, 4096);
  auto r = upload_chunk(*c, chunk_bytes(kChunkSize), 1, 1, "draft-1", "rec.mp3", cancel_);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(backend_.chunk_receipts("draft-1", 1), 1);
  EXPECT_EQ(backend_.assembled("draft-1"), chunk_bytes(kChunkSize));
  EXPECT_EQ(clock_.seconds(), (std::vector<double>{2}));
  EXPECT_EQ(log_.count_prefix("chunk 1/1: network error (attempt 1), retry in 2s: "), 1u);
}

TEST_F(UploadTest, FaultsOnAWholeChunkAreAnsweredAfterItsBody) {
  sign_in();
  struct Row {
    const char* name;
    std::function<void()> inject;
    std::vector<PauseClock::Pause> pauses;
  };
  // A 503 or 429 on a full chunk gets a 1 s pause that cannot be cancelled, while a dropped answer
  // takes the 2 s cancellable network pause; each row uses its own name as identifier, so receipts
  // are counted per row.
  const Row rows[] = {
      {"503",
       [&] { backend_.fail_next(503, 1, std::string(kPath)); },
       {{milliseconds(1000), false}}},
      {"429",
       [&] { backend_.fail_next(429, 1, std::string(kPath)); },
       {{milliseconds(1000), false}}},
      {"dropped answer", [&] { backend_.drop_next(1); }, {{milliseconds(2000), true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PauseClock clock;
    auto o = options();
    o.clock = &clock;
    auto c = client(o);
    row.inject();
    auto r = upload_chunk(*c, chunk_bytes(kChunkSize), 1, 1, row.name, "rec.mp3", cancel_);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(clock.pauses(), row.pauses);
    EXPECT_EQ(backend_.chunk_receipts(row.name, 1), 1);
  }
}

TEST_F(UploadTest, AnUnreadableAnswerFailsWithoutRetry) {
  sign_in();
  auto c = client();
  // A 200 whose body lacks total_chunks is a parse failure: it is Internal, costs one POST and
  // gets no pause.
  backend_.fail_next(200, 1, std::string(kPath), R"({"chunk_number": 1})");
  auto r = send(*c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(r.error().text().starts_with("Parse error: missing field `total_chunks`"))
      << r.error().text();
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(clock_.pauses().empty());
}

TEST_F(UploadTest, AStalledRequestFailsAndIsSentAgain) {
  sign_in();
  auto o = options();
  o.chunk_stall_timeout = milliseconds(300);
  auto c = client(o);
  // The first request is held; after 300 ms without progress it fails as a network error, pauses 2
  // s and is sent again, and release_stalls frees the held request once send has returned.
  backend_.stall_next(1);
  auto r = send(*c);
  backend_.release_stalls();
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(clock_.seconds(), (std::vector<double>{2}));
  EXPECT_EQ(backend_.chunk_receipts("draft-1", 1), 1);
}

TEST_F(UploadTest, ASlowLinkIsNotCutByATotalLimit) {
  sign_in();
  auto o = options();
  o.total_timeout = milliseconds(200);  // every other request's limit
  o.chunk_stall_timeout = seconds(30);  // bytes keep moving, so this never fires
  auto c = client(o);
  // The rate limit keeps the chunk on the wire for a while, so success without a pause shows that
  // chunk posts are bounded by the stall limit, not by total_timeout.
  backend_.set_upload_rate(2 * 1024 * 1024);
  auto r = upload_chunk(*c, chunk_bytes(kChunkSize), 1, 1, "slow", "rec.mp3", cancel_);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_TRUE(clock_.pauses().empty());
  EXPECT_EQ(backend_.chunk_receipts("slow", 1), 1);
}

}  // namespace
}  // namespace mk::api

// The local MCP endpoint's HTTP reader: heads and bodies as they arrive (whole, byte by byte,
// pipelined), header values kept as sent, the framing rules that keep one request from being
// read as two, and every bound.
#include "mcp/http.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mk::mcp::http {
namespace {

using Step = RequestReader::Step;

// What a reader made of its bytes: each request's method, path, headers and body, then the
// status it failed with (0 when it did not).
struct Outcome {
  // Fields copied from the head when its body is ready; headers keep the order they were sent in,
  // so tests can pick one by position, with Host first.
  struct Request {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keep_alive = false;
  };
  std::vector<Request> requests;
  int failure = 0;
};

// Drives the reader the way a connection would. It advances until the reader fails, finishes a
// body or asks for more, and it feeds only on NeedMore. When every byte is fed and more is still
// wanted, it returns, so a request cut short adds no entry and leaves failure at 0.
Outcome read_all(std::string_view bytes, bool byte_by_byte, Limits limits = {}) {
  RequestReader reader(limits);
  Outcome outcome;
  std::size_t fed = 0;
  auto feed = [&] {
    // Feeds one byte at a time, or everything not yet fed. For example, with 10 bytes and 4
    // already fed, the whole call feeds 6.
    const std::size_t n = byte_by_byte ? 1 : bytes.size() - fed;
    reader.feed(bytes.substr(fed, n));
    fed += n;
  };
  while (true) {
    // HeadReady has no branch, so the loop simply advances again and the reader goes on into the
    // body.
    const Step step = reader.advance();
    if (step == Step::Failed) {
      outcome.failure = reader.failure_status();
      return outcome;
    }
    if (step == Step::BodyReady) {
      // Takes the head before next(), since next() starts the following request and the head then
      // belongs to it.
      const Head& head = reader.head();
      outcome.requests.push_back({head.request.method, head.request.path, reader.take_body(),
                                  head.request.headers, head.keep_alive});
      // Bytes already fed past this body stay in the reader and become the next request, which is
      // how pipelined rows give two entries.
      reader.next();
      continue;
    }
    if (step == Step::NeedMore) {
      // A row ends here only once all its bytes are fed, so the tail of the input is never
      // dropped.
      if (fed == bytes.size()) return outcome;
      feed();
    }
  }
}

// The Content-Length of 5 matches "hello" exactly, with nothing left after the body.
constexpr const char* kPost =
    "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 5\r\n\r\nhello";

TEST(HttpReader, ReadsRequestsWholeOrByteByByte) {
  struct Row {
    const char* name;
    std::string bytes;
    // The number of bodies also fixes how many requests must be read.
    std::vector<std::string> bodies;  // one per request read
    std::string path;                 // of the first request
  };
  const std::vector<Row> rows = {
      {"length", kPost, {"hello"}, "/mcp"},
      {"no body", "GET /mcp HTTP/1.1\r\nHost: h\r\n\r\n", {""}, "/mcp"},
      {"bare line feeds", "POST /mcp HTTP/1.1\nHost: h\nContent-Length: 2\n\nhi", {"hi"}, "/mcp"},
      {"blank lines before the request line", std::string("\r\n\r\n") + kPost, {"hello"}, "/mcp"},
      {"query left out of the path", "GET /mcp/a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", {""}, "/mcp/a"},
      {"absolute form", "GET http://127.0.0.1:9/mcp?x HTTP/1.1\r\nHost: h\r\n\r\n", {""}, "/mcp"},
      {"percent-encoded path left as sent",
       "GET /%6Dcp HTTP/1.1\r\nHost: h\r\n\r\n",
       {""},
       "/%6Dcp"},
      {"chunked, with an extension and a trailer",
       "POST /mcp HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n",
       {"abc0123456789"},
       "/mcp"},
      {"two pipelined",
       std::string(kPost) + "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       {"hello", ""},
       "/mcp"},
  };
  for (const auto& row : rows) {
    // Each row runs twice, whole and split into single bytes, so a result cannot depend on where
    // reads happen to break.
    for (const bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", row.name, byte_by_byte ? ", byte by byte" : ""));
      const Outcome outcome = read_all(row.bytes, byte_by_byte);
      EXPECT_EQ(outcome.failure, 0);
      ASSERT_EQ(outcome.requests.size(), row.bodies.size());
      for (std::size_t i = 0; i < row.bodies.size(); ++i) {
        EXPECT_EQ(outcome.requests[i].body, row.bodies[i]);
      }
      // Only the first request's path is checked, even when two are pipelined.
      EXPECT_EQ(outcome.requests[0].path, row.path);
    }
  }
}

TEST(HttpReader, HeaderValuesAreKeptAsSentWithoutTheirOuterWhiteSpace) {
  // The Authorization value has two spaces and a tab before it and a space and a tab after it;
  // only those go, while the percent signs and the plus stay undecoded.
  const Outcome outcome = read_all(
      "POST /mcp HTTP/1.1\r\nHost: h\r\nAuthorization:  \tBearer %6D%6B+x \t\r\n"
      "X-Byte: caf\xC3\xA9\r\nContent-Length: 0\r\n\r\n",
      false);
  ASSERT_EQ(outcome.requests.size(), 1u);
  const auto& headers = outcome.requests[0].headers;
  // Host, Authorization, X-Byte and Content-Length, in the order they were sent.
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"Authorization", "Bearer %6D%6B+x"}));
  // Bytes above ASCII in a value are kept unchanged.
  EXPECT_EQ(headers[2].second, "caf\xC3\xA9");
}

TEST(HttpReader, KeepAliveFollowsTheVersionAndConnection) {
  struct Row {
    const char* request;
    bool keep_alive;
  };
  // HTTP/1.1 keeps the connection unless a close token appears, in any case and anywhere in a
  // list; HTTP/1.0 closes unless keep-alive is asked for.
  const Row rows[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: te, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    const Outcome outcome = read_all(row.request, false);
    ASSERT_EQ(outcome.requests.size(), 1u);
    EXPECT_EQ(outcome.requests[0].keep_alive, row.keep_alive);
  }
}

TEST(HttpReader, RefusesWhatIsNoRequestOrCouldBeReadTwoWays) {
  struct Row {
    const char* name;
    std::string bytes;
    int status;
  };
  // Rows that should have a valid Host get one, so the only fault in each row is the one its name
  // gives.
  const std::string host = "Host: h\r\n";
  // A version other than 1.x gives 505, a coding before chunked gives 501, an unknown Expect gives
  // 417, and any other fault gives 400.
  const std::vector<Row> rows = {
      {"no request line", "\r\n\r\nnonsense\r\n\r\n", 400},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"control byte in the target", "GET /\x01 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"another version", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"no version", "GET /\r\n" + host + "\r\n", 400},
      {"lone carriage return", "GET / HTTP/1.1\r\n\rHost: h\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\n" + host + "Authorization : x\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\n" + host + "X-A: a\x7F\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"two different lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +3\r\n\r\nabc", 400},
      {"chunked not last",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"a coding before chunked",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"another expectation", "POST / HTTP/1.1\r\n" + host + "Expect: 200-ok\r\n\r\n", 417},
      {"chunk size not hex",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk size too long",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n00000000000000001\r\n",
       400},
      {"chunk without its line end",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400},
  };
  for (const auto& row : rows) {
    for (const bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", row.name, byte_by_byte ? ", byte by byte" : ""));
      // The failure status must be the same whether the bytes come whole or one at a time.
      EXPECT_EQ(read_all(row.bytes, byte_by_byte).failure, row.status);
    }
  }
}

TEST(HttpReader, EveryPartIsBounded) {
  // Small limits keep the rows short while still going past each bound.
  const Limits limits{.max_head_bytes = 256, .max_headers = 4, .max_body_bytes = 100};
  struct Row {
    const char* name;
    std::string bytes;
    int status;
  };
  // Heads and trailers past a bound fail with 431, bodies with 413. Two 0x40 chunks make 128 bytes
  // against 100, so the second size line fails before its data arrives. Trailers count against the
  // head limit: 30 + 2 + 300 bytes is more than 256. A length too large for any integer is still
  // 413, not 400.
  const std::vector<Row> rows = {
      {"a head that never ends", "GET / HTTP/1.1\r\nX-A: " + std::string(300, 'a'), 431},
      {"a long head", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(300, 'a') + "\r\n\r\n",
       431},
      {"endless blank lines", std::string(300, '\n'), 431},
      {"too many headers", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n\r\n",
       431},
      {"a length past the body limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n",
       413},
      {"a length past every number",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"chunks past the body limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
           std::string(64, 'a') + "\r\n40\r\n",
       413},
      {"endless trailers",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
           std::string(30, 'X') + ": " + std::string(300, 'x') + "\r\n",
       431},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // These rows are fed whole only.
    EXPECT_EQ(read_all(row.bytes, false, limits).failure, row.status);
  }
  // At the limits exactly, everything is read.
  const Outcome at_limit =
      read_all("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
               false, limits);
  ASSERT_EQ(at_limit.requests.size(), 1u);
  EXPECT_EQ(at_limit.requests[0].body.size(), 100u);
}

// A head is given before its body has come, so that the endpoint can refuse first.
TEST(HttpReader, TheHeadComesBeforeItsBody) {
  RequestReader reader;
  reader.feed("POST /mcp HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The head is given with none of its body fed, so the endpoint can refuse before reading it.
  ASSERT_EQ(reader.advance(), Step::HeadReady);
  EXPECT_TRUE(reader.head().expects_continue);
  EXPECT_TRUE(reader.head().has_body());
  EXPECT_TRUE(reader.reading_body());
  // The 4 body bytes have not come yet.
  EXPECT_EQ(reader.advance(), Step::NeedMore);
  reader.feed("ab");
  EXPECT_EQ(reader.advance(), Step::NeedMore);
  // "cd" completes the body; "GET" stays buffered as the start of the next request.
  reader.feed("cdGET");
  ASSERT_EQ(reader.advance(), Step::BodyReady);
  EXPECT_EQ(reader.take_body(), "abcd");
  reader.next();
  // The reader is not idle, because the buffered "GET" has begun a request even though it is not
  // yet whole.
  EXPECT_FALSE(reader.idle());  // the next request has begun
  EXPECT_EQ(reader.advance(), Step::NeedMore);
}

TEST(HttpReader, RepliesSayHowTheConnectionGoesOn) {
  // text_response supplies the status, the plain-text content type and the body; Allow is added
  // after those headers.
  Response refused = text_response(405, "Method Not Allowed");
  refused.headers.emplace_back("Allow", "POST");
  // With the connection kept, the reply says Keep-Alive with the given 15 as its timeout;
  // Content-Length 18 is the length of "Method Not Allowed".
  EXPECT_EQ(write_response(refused, true, 15),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 18\r\nAllow: POST\r\nKeep-Alive: timeout=15\r\n\r\n"
            "Method Not Allowed");
  // When the connection is not kept, Connection: close takes the place of Keep-Alive, and an empty
  // body still states Content-Length 0.
  EXPECT_EQ(write_response(Response{.status = 401}, false, 15),
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace mk::mcp::http

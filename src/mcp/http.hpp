// mcp/http.hpp: HTTP/1.1 requests as the local MCP endpoint reads them, and its replies.
//
// `RequestReader` takes a connection's bytes as they arrive and gives its requests one at a time:
// the head as soon as it is complete, so that the endpoint can refuse a request before its body
// is read, then the body (by Content-Length or chunked). Every part is bounded: the head, the
// number of headers, a chunk's size line, the trailers and the body. Header values are kept as
// the client sent them: only the white space around them is removed, nothing is decoded.
//
//   RequestReader reader;
//   reader.feed(bytes);
//   switch (reader.advance()) { case Step::HeadReady: ...; case Step::BodyReady: ...; }
//
// Nothing here does I/O or keeps time; one reader per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/protocol.hpp"

namespace mk::mcp::http {

struct Limits {
  std::size_t max_head_bytes = 16 * 1024;  // request line and headers, blank lines before them
  std::size_t max_headers = 100;
  std::size_t max_body_bytes = std::size_t{1} << 20;
};

enum class Framing : std::uint8_t { Invalid = 0, None, Length, Chunked };

// A request's head, as read.
struct Head {
  RequestHead request;  // method, path (without the query), headers in arrival order
  int minor_version = 1;
  bool keep_alive = true;         // HTTP/1.1 without "close"; HTTP/1.0 with "keep-alive"
  bool expects_continue = false;  // "Expect: 100-continue"
  Framing framing = Framing::None;
  std::uint64_t content_length = 0;  // Framing::Length; saturates at the largest value

  // True when a body follows the head.
  bool has_body() const {
    return framing == Framing::Chunked || (framing == Framing::Length && content_length > 0);
  }
};

// A reply; the status line, Content-Length and Connection are the writer's.
struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers, such as Allow
  bool close = false;                                        // the connection ends after this reply
};

// ASCII letters compared without case, as HTTP compares field names and tokens.
bool iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs around it.
std::string_view trim_ows(std::string_view text);

// A reply with a plain-text body (none when `text` is empty).
Response text_response(int status, std::string_view text = {});

// "HTTP/1.1 200 OK\r\n" ... up to and with the blank line; then the body. "Connection: close"
// when the connection ends after it, else "Keep-Alive: timeout={idle_secs}".
std::string write_response(const Response& response, bool keep_alive, int idle_secs);
// The interim reply that asks a waiting client for its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class RequestReader {
 public:
  enum class Step : std::uint8_t {
    Invalid = 0,
    NeedMore,   // nothing complete yet: feed more bytes
    HeadReady,  // `head()` holds the next request's head; call `advance` again for its body
    BodyReady,  // the body is complete: `take_body`, answer, then `next`
    Failed,     // the bytes are no HTTP request: answer `failure_status` and close
  };

  explicit RequestReader(Limits limits = {}) : limits_(limits) {}

  // Adds bytes received from the peer.
  void feed(std::string_view bytes) { in_.append(bytes); }
  Step advance();

  const Head& head() const { return head_; }
  std::string take_body() { return std::move(body_); }
  // 400, 413, 417, 431, 501 or 505 after Step::Failed.
  int failure_status() const { return failure_status_; }
  // Ready for the next request of the connection; bytes already received for it are kept.
  void next();

  // True while no byte of a request has arrived since the last `next` (or ever).
  bool idle() const { return phase_ == Phase::Head && pos_ == in_.size(); }
  // True between a head and the end of its body.
  bool reading_body() const { return phase_ == Phase::Body; }
  // Bytes received and not yet taken.
  std::size_t buffered() const { return in_.size() - pos_; }

 private:
  enum class Phase : std::uint8_t { Head, Body, Done, Failed };
  enum class ChunkPart : std::uint8_t { Size, Data, DataEnd, Trailer };

  Step fail(int status);
  Step read_head();
  Step read_body();
  Step read_chunks();
  // The next line of `in_` from `pos_` (without its end), or false when it is not complete.
  bool take_line(std::string_view& line, std::size_t max_bytes, bool& too_long);

  Limits limits_;
  std::string in_;
  std::size_t pos_ = 0;   // bytes of `in_` taken by the request being read
  std::size_t scan_ = 0;  // where the search for the end of the head goes on
  Phase phase_ = Phase::Head;
  Head head_;
  std::string body_;
  ChunkPart chunk_part_ = ChunkPart::Size;
  std::uint64_t chunk_left_ = 0;
  std::size_t trailer_bytes_ = 0;
  int failure_status_ = 0;
};

}  // namespace mk::mcp::http

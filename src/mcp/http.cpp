/*
 * Reads HTTP/1.x requests step by step from a connection's buffer and writes responses.
 * RequestReader keeps the bytes in in_. pos_ marks the first byte not yet taken, and scan_ marks
 * where the search for the head's end resumes. `advance` runs the current phase: Head parses the
 * request line and fields, Body reads by Content-Length or chunks, and Done and Failed are final.
 * After a body, `next` resets the per-request state so the same buffer serves the next request on
 * the connection. `read_fields` checks each field, then decides the framing and keep-alive. Every
 * refusal records the status to answer with. `write_response` always writes a Content-Length, then
 * either a Keep-Alive timeout or "Connection: close".
 */
#include "mcp/http.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

namespace mk::mcp::http {
namespace {

constexpr int kBadRequest = 400;
constexpr int kTooLarge = 413;
constexpr int kExpectationFailed = 417;
constexpr int kHeadTooLarge = 431;
constexpr int kNotImplemented = 501;
constexpr int kVersionNotSupported = 505;

// Room kept in a connection's buffer between requests; a big body's is given back.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// A chunk's size line: 16 hex digits and an extension nobody sends this long.
constexpr std::size_t kMaxChunkLineBytes = 1024;
constexpr std::size_t kMaxChunkSizeDigits = 16;

struct Reason {
  int status;
  std::string_view text;
};
// Searched linearly by `reason_of`. Any status not listed is written with the text "Unknown".
constexpr std::array<Reason, 20> kReasons = {{
    {100, "Continue"},
    {200, "OK"},
    {202, "Accepted"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
}};

std::string_view reason_of(int status) {
  for (const auto& r : kReasons) {
    if (r.status == status) return r.text;
  }
  return "Unknown";
}

// These are the characters allowed in a field name or method: ASCII letters, digits and the listed
// symbols. Bytes above 127 match none of them.
bool is_tchar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

// Visible ASCII, spaces, tabs and bytes above 127; no other control character.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `each` with every item of a comma-separated list, trimmed; empty items are passed over.
template <class F>
void for_each_item(std::string_view list, F&& each) {
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = trim_ows(list.substr(0, comma));
    if (!item.empty()) each(item);
    if (comma == std::string_view::npos) return;
    // Skipping past the comma also handles a trailing comma: the empty last item is passed over
    // and the loop returns.
    list.remove_prefix(comma + 1);
  }
}

// The path of a request target: origin form up to its query; the absolute form's path.
std::string path_of(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && (iequals(target.substr(0, scheme_end), "http") ||
                                               iequals(target.substr(0, scheme_end), "https"))) {
    target.remove_prefix(scheme_end + 3);
    const auto slash = target.find_first_of("/?");
    target = slash == std::string_view::npos || target[slash] == '?' ? std::string_view("/")
                                                                     : target.substr(slash);
  }
  // For the origin form, "/mcp/tools?x=1" becomes "/mcp/tools"; the query is dropped.
  return std::string(target.substr(0, target.find('?')));
}

// 1*DIGIT, saturating at the largest value; false for anything else.
bool parse_length(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The guard checks whether value*10+digit would pass UINT64_MAX. A 30-digit length thus
    // becomes UINT64_MAX instead of wrapping to a small number, and is later refused as too large.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  out = value;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = lower_ascii(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Fills everything of `head` but the request line's parts; 0 or the status of the fault.
int read_fields(std::string_view block, Head& head, std::size_t max_headers) {
  bool has_length = false;
  bool has_transfer_coding = false;
  std::string codings;
  int hosts = 0;
  bool connection_close = false;
  bool connection_keep_alive = false;
  while (!block.empty()) {
    const auto end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    // A bare LF ends a line too, as well as CRLF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The empty line ends the head block; anything after it is not part of the fields.
    if (line.empty()) break;
    // A folded line continues the one before: refused, as nobody needs it.
    if (is_ows(line.front())) return kBadRequest;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return kBadRequest;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return kBadRequest;
    // The count is checked before adding, so exactly `max_headers` fields pass and one more gives
    // 431.
    if (head.request.headers.size() == max_headers) return kHeadTooLarge;
    head.request.headers.emplace_back(std::string(name), std::string(value));

    if (iequals(name, "Content-Length")) {
      std::uint64_t length = 0;
      // Repeating Content-Length is allowed only with the same value: "5" then "5" passes, "5"
      // then "6" is 400. A length that is not all digits is 400 as well.
      if (!parse_length(value, length) || (has_length && length != head.content_length)) {
        return kBadRequest;
      }
      has_length = true;
      head.content_length = length;
    } else if (iequals(name, "Transfer-Encoding")) {
      has_transfer_coding = true;
      if (!codings.empty()) codings += ',';
      // Several Transfer-Encoding fields are joined into one list, so "gzip" then "chunked" is
      // judged like "gzip, chunked".
      codings += value;
    } else if (iequals(name, "Host")) {
      ++hosts;
    } else if (iequals(name, "Connection")) {
      for_each_item(value, [&](std::string_view option) {
        if (iequals(option, "close")) connection_close = true;
        if (iequals(option, "keep-alive")) connection_keep_alive = true;
      });
    } else if (iequals(name, "Expect")) {
      if (!iequals(value, "100-continue")) return kExpectationFailed;
      // In HTTP/1.0 the expectation is accepted but no interim 100 is asked for.
      head.expects_continue = head.minor_version == 1;
    }
  }

  // One Host, always in HTTP/1.1: a request that names two hosts is refused whatever its token.
  if (hosts > 1 || (hosts == 0 && head.minor_version == 1)) return kBadRequest;
  // "close" wins over everything. HTTP/1.1 stays open by default, and HTTP/1.0 stays open only
  // when it sends "keep-alive".
  head.keep_alive = !connection_close && (head.minor_version == 1 || connection_keep_alive);

  // A length beside a coding is how requests are smuggled past a reader that trusts the other.
  if (has_transfer_coding) {
    if (has_length || head.minor_version == 0) return kBadRequest;
    std::vector<std::string_view> items;
    for_each_item(codings, [&](std::string_view item) { items.push_back(item); });
    // Chunked must come last and alone: "chunked" is read, "gzip, chunked" is 501, and "chunked,
    // gzip" or a list of empty items is 400.
    if (items.empty() || !iequals(items.back(), "chunked")) return kBadRequest;
    if (items.size() > 1) return kNotImplemented;
    head.framing = Framing::Chunked;
  } else if (has_length) {
    head.framing = Framing::Length;
  } else {
    // Without a length or a coding, the request is taken to have no body.
    head.framing = Framing::None;
  }
  return 0;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Only ASCII letters fold; bytes above 127 must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

Response text_response(int status, std::string_view text) {
  Response response{.status = status};
  // An empty text gives no Content-Type and an empty body, written as "Content-Length: 0".
  if (!text.empty()) {
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::string(text);
  }
  return response;
}

std::string write_response(const Response& response, bool keep_alive, int idle_secs) {
  std::string out;
  // 160 bytes cover the status line and the fixed fields around the content type and body.
  out.reserve(160 + response.content_type.size() + response.body.size());
  auto to = std::back_inserter(out);
  fmt::format_to(to, "HTTP/1.1 {} {}\r\n", response.status, reason_of(response.status));
  if (!response.content_type.empty())
    fmt::format_to(to, "Content-Type: {}\r\n", response.content_type);
  // The length is always sent, even 0, so a client on a kept connection knows where this response
  // ends.
  fmt::format_to(to, "Content-Length: {}\r\n", response.body.size());
  for (const auto& [name, value] : response.headers) fmt::format_to(to, "{}: {}\r\n", name, value);
  // `response.close` ends the connection even when the request allowed keep-alive.
  if (keep_alive && !response.close) {
    fmt::format_to(to, "Keep-Alive: timeout={}\r\n\r\n", idle_secs);
  } else {
    out += "Connection: close\r\n\r\n";
  }
  out += response.body;
  return out;
}

RequestReader::Step RequestReader::fail(int status) {
  // Failed is final: `advance` keeps returning Failed and `next` does nothing, so the caller
  // answers with failure_status_ and closes.
  phase_ = Phase::Failed;
  failure_status_ = status;
  return Step::Failed;
}

RequestReader::Step RequestReader::advance() {
  Step step = Step::NeedMore;
  switch (phase_) {
    case Phase::Head:
      step = read_head();
      break;
    case Phase::Body:
      // The Body phase is reached only with a body. Lengths go to `read_body` and chunks to
      // `read_chunks`.
      step = head_.framing == Framing::Chunked ? read_chunks() : read_body();
      break;
    case Phase::Done:
      return Step::BodyReady;
    case Phase::Failed:
      return Step::Failed;
  }
  // Taken bytes are dropped once they are half the buffer: each byte is moved a bounded number
  // of times however many requests come in one read.
  if (pos_ > 0 && (pos_ == in_.size() || pos_ * 2 >= in_.size())) {
    in_.erase(0, pos_);
    // scan_ can lag behind pos_. min keeps the subtraction from wrapping below zero.
    scan_ -= std::min(scan_, pos_);
    pos_ = 0;
  }
  return step;
}

void RequestReader::next() {
  if (phase_ == Phase::Failed) return;
  // The head search of the next request starts at its first unread byte, not where the last one
  // stopped.
  scan_ = pos_;
  // A buffer grown past 64 KiB by a big body is reallocated smaller, but only when the bytes
  // already waiting fit in 64 KiB.
  if (in_.capacity() > kKeptBufferBytes && in_.size() - pos_ <= kKeptBufferBytes) {
    in_.erase(0, pos_);
    in_.shrink_to_fit();
    pos_ = 0;
    scan_ = 0;
  }
  phase_ = Phase::Head;
  head_ = Head{};
  body_ = std::string();
  chunk_part_ = ChunkPart::Size;
  chunk_left_ = 0;
  trailer_bytes_ = 0;
}

bool RequestReader::take_line(std::string_view& line, std::size_t max_bytes, bool& too_long) {
  const auto end = in_.find('\n', pos_);
  if (end == std::string::npos) {
    // With no LF yet, the line counts as too long once more than max_bytes + 1 bytes wait; the
    // extra byte leaves room for a CR before the LF.
    too_long = in_.size() - pos_ > max_bytes + 1;
    return false;
  }
  line = std::string_view(in_).substr(pos_, end - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A complete line over the limit is still taken past, and the caller decides what to do with it.
  too_long = line.size() > max_bytes;
  pos_ = end + 1;
  return true;
}

RequestReader::Step RequestReader::read_head() {
  // Blank lines before a request line are passed over; they still count against the limit.
  std::size_t start = pos_;
  // Leading CRLFs are skipped. A CR followed by anything but LF fails at once, while a CR that is
  // the last byte waits for more.
  while (start < in_.size() && (in_[start] == '\n' || in_[start] == '\r')) {
    if (in_[start] == '\r' && start + 1 < in_.size() && in_[start + 1] != '\n') {
      return fail(kBadRequest);
    }
    ++start;
  }

  std::size_t end = std::string::npos;
  // Resuming at scan_ avoids rescanning bytes already searched on an earlier call.
  std::size_t i = std::max(scan_, start);
  for (; i < in_.size(); ++i) {
    if (in_[i] != '\n') continue;
    if (i + 1 >= in_.size()) break;  // the end may be cut: look here again when more arrives
    // Both LF LF and LF CR LF end the head, matching the bare-LF lines `read_fields` accepts.
    if (in_[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (in_[i + 1] == '\r') {
      if (i + 2 >= in_.size()) break;
      if (in_[i + 2] == '\n') {
        end = i + 3;
        break;
      }
    }
  }
  if (end == std::string::npos) {
    // scan_ is left at the LF whose next bytes were missing, or at the end, so the next call looks
    // there first.
    scan_ = i;
    // The limit counts from pos_, so the skipped blank lines count against it too.
    if (in_.size() - pos_ > limits_.max_head_bytes) return fail(kHeadTooLarge);
    return Step::NeedMore;
  }
  if (end - pos_ > limits_.max_head_bytes) return fail(kHeadTooLarge);

  std::string_view block = std::string_view(in_).substr(start, end - start);
  const auto line_end = block.find('\n');
  std::string_view request_line = block.substr(0, line_end);
  block.remove_prefix(line_end + 1);
  if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);

  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  // The request line needs exactly two spaces: method, target, version, with nothing empty and no
  // extra space.
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      request_line.find(' ', second_space + 1) != std::string_view::npos) {
    return fail(kBadRequest);
  }
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target =
      request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);
  const bool visible_target =
      !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7F;
      });
  if (!is_token(method) || !visible_target) return fail(kBadRequest);
  if (version == "HTTP/1.1") {
    head_.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head_.minor_version = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.') {
    return fail(kVersionNotSupported);
  } else {
    return fail(kBadRequest);
  }
  head_.request.method = std::string(method);
  head_.request.path = path_of(target);

  if (const int status = read_fields(block, head_, limits_.max_headers); status != 0) {
    return fail(status);
  }
  pos_ = end;
  scan_ = end;
  // A head whose `has_body()` is false goes straight to Done, though this step still reports
  // HeadReady.
  phase_ = head_.has_body() ? Phase::Body : Phase::Done;
  return Step::HeadReady;
}

RequestReader::Step RequestReader::read_body() {
  // The length is checked before any byte is taken, so an oversized body is refused without
  // reading it.
  if (head_.content_length > limits_.max_body_bytes) return fail(kTooLarge);
  const auto wanted = static_cast<std::size_t>(head_.content_length) - body_.size();
  const std::size_t take = std::min(wanted, in_.size() - pos_);
  body_.append(in_, pos_, take);
  pos_ += take;
  // A partial body waits for more bytes. Any bytes past the length stay in in_ for the next
  // request.
  if (body_.size() < head_.content_length) return Step::NeedMore;
  phase_ = Phase::Done;
  return Step::BodyReady;
}

RequestReader::Step RequestReader::read_chunks() {
  while (true) {
    std::string_view line;
    bool too_long = false;
    switch (chunk_part_) {
      case ChunkPart::Size: {
        if (!take_line(line, kMaxChunkLineBytes, too_long)) {
          // No LF after more than 1025 pending bytes means the size line is too long, and the
          // request gets 400.
          return too_long ? fail(kBadRequest) : Step::NeedMore;
        }
        if (too_long) return fail(kBadRequest);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        while (digits < line.size() && hex_value(line[digits]) >= 0) {
          // A 17th hex digit fails, so the 16 digits read at most never overflow 64 bits.
          if (digits == kMaxChunkSizeDigits) return fail(kBadRequest);
          size = size * 16 + static_cast<std::uint64_t>(hex_value(line[digits]));
          ++digits;
        }
        const std::string_view rest = trim_ows(line.substr(digits));
        // After the digits only optional whitespace and an extension starting with ';' may follow.
        // "1a ;x" passes, "1a x" does not.
        if (digits == 0 || (!rest.empty() && rest.front() != ';') || !is_field_value(rest)) {
          return fail(kBadRequest);
        }
        // body_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 1 MiB and
        // 1,048,000 bytes read, a chunk of 1000 exceeds the 576 left and gets 413.
        if (size > limits_.max_body_bytes - body_.size()) return fail(kTooLarge);
        chunk_left_ = size;
        // A zero-size chunk ends the data; trailer lines and a blank line follow.
        chunk_part_ = size == 0 ? ChunkPart::Trailer : ChunkPart::Data;
        break;
      }
      case ChunkPart::Data: {
        const std::size_t take = std::min(static_cast<std::size_t>(chunk_left_), in_.size() - pos_);
        body_.append(in_, pos_, take);
        pos_ += take;
        chunk_left_ -= take;
        if (chunk_left_ > 0) return Step::NeedMore;
        chunk_part_ = ChunkPart::DataEnd;
        break;
      }
      case ChunkPart::DataEnd:
        // With a limit of 0, only an empty line (LF or CRLF) may follow the data. A second pending
        // byte without an LF already fails.
        if (!take_line(line, 0, too_long)) return too_long ? fail(kBadRequest) : Step::NeedMore;
        if (!line.empty()) return fail(kBadRequest);
        chunk_part_ = ChunkPart::Size;
        break;
      case ChunkPart::Trailer: {
        const std::size_t before = pos_;
        const bool complete = take_line(line, limits_.max_head_bytes, too_long);
        // Only complete lines are counted, and all trailer lines together are held to the head's
        // byte limit.
        trailer_bytes_ += complete ? pos_ - before : 0;
        if (too_long || trailer_bytes_ > limits_.max_head_bytes) return fail(kHeadTooLarge);
        if (!complete) return Step::NeedMore;
        // Trailer fields are read past and not used.
        if (!line.empty()) {
          if (!is_field_value(line)) return fail(kBadRequest);
          break;
        }
        // The blank line after the trailers ends the message.
        phase_ = Phase::Done;
        return Step::BodyReady;
      }
    }
  }
}

}  // namespace mk::mcp::http

// api/http.hpp: the HTTP client under the backend client, a thin owner of libcurl.
//
// An `HttpPool` executes one request at a time per calling thread and keeps connections for
// reuse: every idle connection stays with its libcurl handle in a list per origin (at most
// `max_idle_per_host`, closed after `idle_timeout`). libcurl cannot share one connection cache
// between threads, so handles are pooled instead; TLS sessions are shared through a share handle.
// For every request the pool asks the proxy choice (`SystemProxy::route`) which proxy to use and,
// when a new connection is needed, resolves the host it connects to through the caching resolver
// and hands the addresses to libcurl (`CURLOPT_RESOLVE`), so the connect time-out starts after
// name resolution. libcurl never reads the proxy environment variables itself.
//
//   HttpRequest req{.method = "GET", .url = "https://api.example.com/health"};
//   HttpResult r = pool->execute(std::move(req));        // blocks
//   if (r.ok()) use(r.response().status);
//
// A body collected into memory is capped: a 2xx body at `max_body_bytes` (the request's, else the
// pool's), any other at `max_error_body_bytes`; a longer one fails the transfer ("response too
// large") and nothing of it is kept. A streamed body (`on_body`) is its reader's to bound. Paths
// go out as given: libcurl never removes "." and ".." segments.
//
// `execute` blocks its thread (a pool thread, never the main thread or a runtime worker); any
// number of threads may execute on one pool at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/dns.hpp"
#include "api/proxy.hpp"
#include "core/error.hpp"
#include "rt/cancel.hpp"
#include "rt/clock.hpp"

namespace mk::api {

// The most bytes of a body that is not 2xx (an error record or a proxy's error page) held in
// memory. The page is shown far less of it.
inline constexpr std::size_t kErrorBodyMaxBytes = std::size_t{64} << 10;
// The most bytes of a 2xx body held in memory unless a request says otherwise: room for a long
// recordings page, a report or a chat history many times over.
inline constexpr std::size_t kRecordBodyMaxBytes = std::size_t{8} << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without case), if any.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// The Content-Length header as a whole decimal number; nothing when missing or not one.
std::optional<std::uint64_t> content_length(const HeaderList& headers);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // a pool default of the same name is then not added
  std::optional<std::string> body;  // sent as is; set Content-Type in `headers`
  // Instead of `body`: these pieces one after another, read where they lie (never joined into
  // one copy). The caller keeps them alive until the request is done.
  std::vector<std::string_view> body_pieces;
  // Replaces the pool's total time-out for this request (0: none).
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the pool's stall limit for this request: the longest time no byte moves in either
  // direction (0: none).
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::optional<rt::CancellationToken> cancel;
  // Streamed reads: each piece of the body as it arrives instead of collecting it; returning
  // false stops the transfer (reported as cancelled).
  std::function<bool(std::string_view)> on_body;
  // Called once with the status and headers of the final response as soon as its head has ended
  // (before any of its body, and also when it has none); returning false stops the transfer
  // (reported as cancelled).
  std::function<bool(long status, const HeaderList& headers)> on_head;
  // With `on_body`: only a 2xx body is streamed; the body of any other status is collected into
  // `HttpResponse::body` as usual, so the status check can read the backend's error.
  bool stream_2xx_only = false;
  // Replaces the pool's cap of a 2xx body collected into `HttpResponse::body`.
  std::optional<std::size_t> max_body_bytes;
  // A 2xx answer ends at its head: the response is its status and headers, its body neither read
  // nor waited for (the connection is then closed, unless the head announced no body). Any other
  // answer is read as usual.
  bool head_only = false;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the final response, names as received
  std::string body;    // empty when the request streamed it (`on_body`)

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// A request that got no response. The flags follow the HTTP client's view: `connecting` when it
// failed before the request could be sent (name resolution, TCP, proxy tunnel, TLS), `timed_out`
// when a time-out ended it, `request` when sending the request failed.
struct TransportError {
  std::string what;                 // the error's own text
  std::vector<std::string> causes;  // nearest first
  bool timed_out = false;
  bool connecting = false;
  bool request = false;
  bool cancelled = false;  // the caller's token or reader stopped it
  bool build = false;      // the request could not be built (its URL does not parse)
  // The body was longer than its cap (`body_bytes` of it seen or announced); nothing is kept.
  bool too_large = false;
  std::uint64_t body_bytes = 0;
  // The status of the response whose head had arrived when the transfer failed (its body was
  // being read); 0 when it failed before any head.
  long head_status = 0;

  // A 2xx head had arrived: the failure cut the body short, not the request.
  bool after_success_head() const { return head_status >= 200 && head_status <= 299; }

  // "what <- cause <- cause".
  std::string chain() const;
  // Network with its kind (ConnectTimeout, NoConnection, Timeout, Other), `cancelled`, or
  // Internal "response too large".
  AppError to_app_error() const;
};

class [[nodiscard]] HttpResult {
 public:
  HttpResult(HttpResponse r) : v_(std::move(r)) {}    // NOLINT: implicit on purpose
  HttpResult(TransportError e) : v_(std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  HttpResponse& response() & { return std::get<0>(v_); }
  HttpResponse&& response() && { return std::get<0>(std::move(v_)); }
  const HttpResponse& response() const& { return std::get<0>(v_); }
  const TransportError& error() const { return std::get<1>(v_); }

 private:
  std::variant<HttpResponse, TransportError> v_;
};

struct HttpPoolOptions {
  std::chrono::milliseconds total_timeout{0};  // whole request; 0: none
  std::chrono::milliseconds read_timeout{0};   // longest time no byte moves either way; 0: none
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_idle_per_host = 8;
  std::chrono::milliseconds idle_timeout{20000};
  std::size_t max_body_bytes = kRecordBodyMaxBytes;  // a 2xx body held in memory
  std::size_t max_error_body_bytes = kErrorBodyMaxBytes;
  std::chrono::seconds tcp_keepalive{15};
  std::string user_agent;
  HeaderList default_headers;                 // added when the request has no such header
  std::shared_ptr<CachingResolver> resolver;  // required
  std::shared_ptr<SystemProxy> proxy;         // required
  const rt::Clock* clock = nullptr;           // monotonic instants for `route`; null: system
  // Tests only: the certificate authorities to trust (a PEM file) instead of the system's.
  std::string ca_file;
};

class HttpPool {
 public:
  // Nothing when libcurl cannot be started (its TLS facility, for instance).
  static std::shared_ptr<HttpPool> create(HttpPoolOptions options);
  ~HttpPool();

  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // The request is read, never copied: a big body goes out from where it lies.
  HttpResult execute(const HttpRequest& request);

  // Handles with an idle connection, over all origins.
  std::size_t idle_handles() const;

 private:
  struct Handle;
  struct Share;
  explicit HttpPool(HttpPoolOptions options, std::unique_ptr<Share> share);

  std::unique_ptr<Handle> acquire(const std::string& origin);
  void release(std::unique_ptr<Handle> handle);

  const HttpPoolOptions options_;
  std::unique_ptr<Share> share_;
  mutable std::mutex mu_;
  // Most recently used last.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Handle>>> idle_;  // guarded by mu_
};

}  // namespace mk::api
